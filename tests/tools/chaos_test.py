#!/usr/bin/env python3
"""A randomised state-machine test of kestrelctl: random sequences of commands on a private
machine folder, with random interruptions, fault switches and hostile files, and after every
step the invariants that a user who trusts the card with data relies on:

- memory and flash hold exactly what the commands that reported success wrote (a reference
  model); an interrupted command leaves only what it promises (a self-test always puts
  everything back; a flash write stopped by SIGINT, SIGTERM or SIGHUP leaves the old or the
  new region, whole);
- no command runs past its limit;
- every failure has a message on standard error (and an error object with --json);
- nothing outside the machine folder changes but the outputs the test asked for, which are
  whole or as they were.

Every run prints its seed; `--seed N` replays it. `--minutes M` runs sequences until M minutes
have passed. Each kind of hostility is a class that can be switched on or off
(`--classes signals,-fifos` or KESTREL_CHAOS_CLASSES); `--list-classes` names them.

Environment: KESTRELCTL, the program under test.
"""
import argparse
import dataclasses
import fcntl
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tomllib

KESTRELCTL = os.environ.get("KESTRELCTL", "")

# name: (on by default, what it does). The classes off by default are faults that the current
# kestrelctl still has; each is switched on once its fix is in.
CLASSES = {
    "stop-signals": (True, "SIGINT, SIGTERM or SIGHUP (once or twice) at a random moment"),
    "kill": (True, "SIGKILL at a random moment"),
    "fatal-signals": (True, "SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM at a random moment (the "
                            "default action ends the program, as kill -9 does)"),
    "stop-cont": (True, "SIGSTOP or SIGTSTP, then SIGCONT: the command must end as without it"),
    "closed-pipe": (True, "standard output a pipe that the reader closes early (not for the "
                          "flash commands)"),
    "closed-pipe-flash": (True, "the same for `flash write` and `flash read`: SIGPIPE must "
                                 "not end a transfer"),
    "closed-stdin": (True, "standard input closed"),
    "closed-stdio": (True, "standard output or error closed (a daemon's or cron's start)"),
    "selftest-pause": (True, "interrupt the self-test exactly in its memory or flash phase "
                             "(KESTREL_SELFTEST_PAUSE)"),
    "memory-faults": (True, "stuck bits, failing transitions, coupling, an open address line"),
    "card-faults": (True, "driver start-up faults, register faults, missing resources, "
                          "another device ID, no card"),
    "flash-faults": (True, "write-protected, absent, failing program bits, busy reads"),
    "flash-busy": (True, "a flash that stays busy (each flash command waits 10 s)"),
    "battery": (True, "a dead or weak battery"),
    "power-off-refused": (True, "power_off_refused = true: `machine power-off` must refuse"),
    "protection": (True, "block protection bits (BP, TB, SEC) in the flash's status"),
    "protection-cmp": (True, "block protection through the status register's CMP bit"),
    "symlinks": (True, "symbolic links in the machine folder, to files outside it"),
    "fifos": (True, "FIFOs in the machine folder in place of its files"),
    "foreign-modes": (True, "state files writable by others or owned by another user"),
    "write-in-selftest": (True, "a `write` while a self-test holds the memory"),
    "flash-in-selftest": (True, "a `flash write` while a self-test holds the flash"),
    "selftest-lossy-memory": (True, "self-tests on a memory with failing transitions or "
                                    "coupling, which cannot take back what the test wrote: "
                                    "the machine must stay usable afterwards"),
    "held-lock": (True, "machine.lock held by another process: every command ends within "
                         "the lock limit (KESTREL_LOCK_LIMIT_MS) with a message"),
    "output-modes": (True, "an output file of another user already there with mode 0666 (as "
                            "root): the new one must not "
                            "take it"),
    "write-past-end": (True, "a `write` whose bytes run past the memory's end: refused before "
                              "anything is written"),
    "zero-cycles": (True, "`selftest --cycles 0`: refused, not run without end"),
}
# The lock limit of the held-lock class, in seconds.
HELD_LOCK_LIMIT = 4.0

MEMORY_SIZES = (256, 1024, 4096, 8192)
FLASH_SIZE = 1 << 20
SECTOR = 0x10000
ROUND_TRIP = 0x80000  # where the self-test's flash round trip starts
DEVICE_ID = 0x9C3E
COMMAND_LIMIT = float(os.environ.get("KESTREL_CHAOS_COMMAND_LIMIT", "120"))
INSTANT_FLASH = {"page_program_us": 0, "erase_4k_us": 0, "erase_32k_us": 0, "erase_64k_us": 0,
                 "chip_erase_us": 0, "write_status_us": 0}
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                     b"WARNING: ThreadSanitizer", b"ERROR: ThreadSanitizer")
FATAL_SIGNALS = (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)


LINK = "link"  # an output that is a link the test planted


class Finding(Exception):
    """A broken invariant: the run stops and names its seed."""


# --------------------------------------------------------------------------------------------
# The machine's configuration


@dataclasses.dataclass
class Config:
    has_card: bool = True
    memory_size: int = 4096
    card: dict = dataclasses.field(default_factory=dict)
    flash: dict = dataclasses.field(default_factory=dict)
    top: dict = dataclasses.field(default_factory=dict)
    status: bytes = b""  # the flash's non-volatile status registers, empty for none
    # What the configuration means for the model.
    wild_cells: set = dataclasses.field(default_factory=set)  # memory cells nobody can predict
    alias_mask: int = 0
    lossy_memory: bool = False  # writes may not store what they write
    memory_works: bool = True  # the driver starts and the memory answers
    flash_may_change_on_failure: bool = False  # a failed write may have changed its region
    battery_loses: bool = False

    def text(self):
        def value(v):
            if isinstance(v, bool):
                return "true" if v else "false"
            if isinstance(v, str):
                return f'"{v}"'
            if isinstance(v, float):
                return repr(v)
            if isinstance(v, list):
                return "[" + ", ".join(value(x) for x in v) + "]"
            if isinstance(v, dict):
                return "{ " + ", ".join(f"{k} = {value(x)}" for k, x in v.items()) + " }"
            return hex(v) if v > 9 else str(v)

        lines = [f"{k} = {value(v)}" for k, v in self.top.items()]
        if self.has_card:
            lines.append("[[card]]")
            lines.append(f"memory_size = {self.memory_size}")
            lines += [f"{k} = {value(v)}" for k, v in self.card.items()]
            lines += [f"flash.{k} = {value(v)}" for k, v in {**INSTANT_FLASH, **self.flash}.items()]
        if self.status:
            lines.append(f"# card0-flash-status.bin: {self.status.hex(' ')}")
        return "\n".join(lines) + "\n"


def random_config(rng, classes):
    config = Config(memory_size=rng.choice(MEMORY_SIZES))
    size = config.memory_size
    kinds = []
    if "memory-faults" in classes:
        kinds += ["stuck0", "stuck1", "transition", "coupling", "alias"]
    if "selftest-lossy-memory" in classes:
        kinds += ["transition", "coupling"]
    if kinds and rng.random() < 0.2:
        kind = rng.choice(kinds)
        cells = rng.sample(range(size), 3)
        if kind in ("stuck0", "stuck1"):
            key = "memory_stuck_at_0" if kind == "stuck0" else "memory_stuck_at_1"
            config.card[key] = [{"offset": c, "mask": 1 << rng.randrange(8)} for c in cells]
            config.wild_cells.update(cells)
        elif kind == "transition":
            config.card["memory_transition_fails"] = [
                {"offset": c, "mask": 1 << rng.randrange(8),
                 "direction": rng.choice(["rise", "fall"])} for c in cells]
            config.wild_cells.update(cells)
            config.lossy_memory = True
        elif kind == "coupling":
            config.card["memory_coupling"] = [
                {"aggressor": cells[0], "victim": cells[1], "mask": 1 << rng.randrange(8),
                 "kind": rng.choice(["invert", "set", "clear"]),
                 "on": rng.choice(["rise", "fall", "any"])}]
            config.wild_cells.update(cells[:2])
            config.lossy_memory = True
        else:
            config.alias_mask = 1 << rng.randrange(size.bit_length() - 1)
            config.card["memory_alias_mask"] = config.alias_mask
    if "card-faults" in classes and rng.random() < 0.1:
        kind = rng.choice(["no-card", "bus-add", "bus-prepare", "memory-mapping",
                           "register-mapping", "never-ready", "slow-ready", "no-port",
                           "no-register", "device-id", "unavailable"])
        if kind == "no-card":
            config.has_card = False
            config.memory_works = False
        elif kind in ("bus-add", "bus-prepare"):
            config.card["bus_interface_at_add" if kind == "bus-add"
                        else "bus_interface_at_prepare"] = False
            config.memory_works = False
        elif kind == "memory-mapping":
            config.card["memory_mapping_fails"] = True
            config.memory_works = False
        elif kind == "register-mapping":
            config.card["register_mapping_fails"] = True
            config.memory_works = False
        elif kind == "never-ready":
            config.card["register_never_ready"] = True
        elif kind == "slow-ready":
            config.card["ready_after_reads"] = rng.choice([0, 2, 5])
        elif kind == "no-port":
            config.card["resources"] = ["memory", "memory", "interrupt"]
        elif kind == "no-register":
            config.card["resources"] = ["memory", "port"]
        elif kind == "device-id":
            config.card["device_id"] = rng.choice([0x3A6E, 0x2F6B, 0x1234])
        else:
            config.card["resources"] = ["memory", "unavailable", "port"]
            config.memory_works = False
    if "flash-faults" in classes and rng.random() < 0.12:
        kind = rng.choice(["write-protected", "absent", "program-mask", "program-fails",
                           "busy-reads"])
        if kind == "write-protected":
            config.flash["write_protected"] = True
        elif kind == "absent":
            config.flash["absent"] = True
        elif kind == "program-mask":
            config.flash["program_fail_mask"] = 1 << rng.randrange(8)
            config.flash_may_change_on_failure = True
        elif kind == "program-fails":
            config.flash["program_fails"] = [
                {"address": rng.randrange(FLASH_SIZE), "mask": 1 << rng.randrange(8)}
                for _ in range(3)]
            config.flash_may_change_on_failure = True
        else:
            config.flash["busy_status_reads"] = rng.choice([1, 3])
    if "flash-busy" in classes and rng.random() < 0.02:
        config.flash["stays_busy"] = True
    if "battery" in classes and rng.random() < 0.1:
        config.card["battery"] = rng.choice(["dead", "weak"])
        if config.card["battery"] == "weak":
            config.card["battery_weak_bits"] = 0.01
        config.battery_loses = True
    if "power-off-refused" in classes and rng.random() < 0.15:
        config.top["power_off_refused"] = True
    protection = [c for c in ("protection", "protection-cmp") if c in classes]
    if protection and rng.random() < 0.12:
        cmp = 0x40 if rng.choice(protection) == "protection-cmp" else 0
        bits = rng.randrange(0 if cmp else 1, 8) << 2 | rng.choice([0, 0x20]) | \
            rng.choice([0, 0x40])
        config.status = bytes([bits, cmp])
        config.flash_may_change_on_failure = True
    return config


def protected_range(status):
    """The bytes [start, end) that the status registers protect on a 1 MiB part, as the
    W25Q80's table says (BP2-BP0, TB, SEC; CMP protects the rest)."""
    if len(status) < 2:
        return 0, 0
    bp, top = status[0] >> 2 & 7, not status[0] & 0x20
    sec, cmp = status[0] & 0x40, status[1] & 0x40
    if bp == 0:
        start, end = 0, 0
    elif bp >= 6 or (bp == 5 and not sec):
        start, end = 0, FLASH_SIZE
    else:
        size = (0x1000 << min(bp - 1, 3)) if sec else (SECTOR << (bp - 1))
        start, end = (FLASH_SIZE - size, FLASH_SIZE) if top else (0, size)
    if not cmp:
        return start, end
    if start == end:
        return 0, FLASH_SIZE
    if (start, end) == (0, FLASH_SIZE):
        return 0, 0
    return (0, start) if start else (end, FLASH_SIZE)


# --------------------------------------------------------------------------------------------
# The reference model of memory and flash


class Model:
    """What memory and flash must hold. A byte is known (checked) or unknown (taken from the
    machine at the next check, when it may change no more)."""

    def __init__(self, config):
        self.config = config
        self.memory = bytearray(config.memory_size)
        self.memory_known = bytearray(b"\1" * config.memory_size)
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.flash_known = bytearray(b"\1" * FLASH_SIZE)
        for cell in config.wild_cells:
            self.memory_known[cell] = 0
        for offset in range(config.memory_size):
            if offset & config.alias_mask:
                self.memory_known[offset] = 0

    def cell(self, offset):
        return offset & ~self.config.alias_mask

    def write_memory(self, offset, data):
        for i, byte in enumerate(data):
            cell = self.cell(offset + i)
            if cell not in self.config.wild_cells:
                self.memory[cell] = byte
                self.memory_known[cell] = 1

    def forget_memory(self, offset=0, length=None):
        length = self.config.memory_size - offset if length is None else length
        self.memory_known[offset:offset + length] = bytes(length)

    def forget_flash(self, offset, length):
        self.flash_known[offset:offset + length] = bytes(length)

    def expected_memory_bytes(self, offset, count):
        """The bytes a dump shows, None where unknown."""
        out = []
        for i in range(count):
            cell = self.cell(offset + i)
            out.append(self.memory[cell] if self.memory_known[cell] else None)
        return out

    def write_flash(self, offset, payload, only_changed):
        """The flash after a successful update, as Plover writes it."""
        for start in range(0, len(payload), SECTOR):
            chunk = payload[start:start + SECTOR]
            address = offset + start
            current = self.flash[address:address + len(chunk)]
            if current == chunk and only_changed:
                continue
            needs_erase = any((old & new) != new for old, new in zip(current, chunk))
            if needs_erase or not only_changed:
                self.flash[address:address + SECTOR] = b"\xff" * SECTOR
                self.flash_known[address:address + SECTOR] = b"\1" * SECTOR
            self.flash[address:address + len(chunk)] = chunk

    def region(self, offset, length):
        """The sectors that a write of length bytes at offset touches."""
        end = offset + (length + SECTOR - 1) // SECTOR * SECTOR
        return offset, end - offset


# --------------------------------------------------------------------------------------------
# Running one command


@dataclasses.dataclass
class Hostility:
    kind: str = "none"  # none, signal, sigpipe, pause
    signals: tuple = ()
    delay: float = 0.0
    closed_fds: tuple = ()
    pipe_bytes: int = 0
    pause_phase: str = ""

    def describe(self):
        parts = []
        if self.kind == "signal":
            names = "+".join(signal.Signals(s).name for s in self.signals)
            parts.append(f"{names} after {self.delay:.3f} s")
        elif self.kind == "sigpipe":
            parts.append(f"stdout closed after {self.pipe_bytes} bytes")
        elif self.kind == "pause":
            names = "+".join(signal.Signals(s).name for s in self.signals) or "stdin end"
            parts.append(f"{names} in the {self.pause_phase} phase")
        if self.closed_fds:
            parts.append("closed fds " + ",".join(map(str, self.closed_fds)))
        return "; ".join(parts) or "none"


@dataclasses.dataclass
class Result:
    args: list
    returncode: int
    stdout: bytes
    stderr: bytes
    seconds: float
    hostility: Hostility
    signalled: bool  # the test sent a signal that may have reached the program

    def interrupting_signals(self):
        """The signals sent that may end or stop the command (not a pause with SIGCONT)."""
        if not self.signalled:
            return set()
        sent = {s for s in self.hostility.signals if s not in (signal.SIGSTOP, signal.SIGTSTP)}
        if self.hostility.kind == "sigpipe":
            sent.add(signal.SIGPIPE)
        return sent

    def ended_by_our_signal(self):
        sent = self.interrupting_signals()
        if self.returncode < 0:
            return -self.returncode in sent
        return self.returncode - 128 in sent

    def interrupted(self):
        return self.returncode != 0 and bool(self.interrupting_signals())

    def killed(self):
        """Ended without a chance to clean up: a signal's default action or SIGKILL."""
        return self.returncode < 0

    def broken_pipe(self):
        return self.returncode == -signal.SIGPIPE

    def text(self):
        return (f"kestrelctl {' '.join(self.args)}\n  hostility: {self.hostility.describe()}\n"
                f"  exit {self.returncode} after {self.seconds:.2f} s\n"
                f"  stdout: {self.stdout[-2000:].decode(errors='replace')}\n"
                f"  stderr: {self.stderr[-2000:].decode(errors='replace')}")


def _child_setup(closed_fds):
    def setup():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for fd in closed_fds:
            os.close(fd)
    return setup


class Runner:
    def __init__(self, root, verbose):
        self.root = root
        self.verbose = verbose
        self.env = dict(os.environ, KESTREL_MACHINE=os.path.join(root, "machine"),
                        XDG_RUNTIME_DIR=os.path.join(root, "runtime"))
        self.env.pop("KESTREL_SELFTEST_PAUSE", None)
        self.durations = {}

    def run(self, args, hostility=Hostility(), lock_limit=None):
        env = self.env
        if lock_limit:
            env = dict(env, KESTREL_LOCK_LIMIT_MS=str(int(lock_limit * 1000)),
                       KESTREL_LOCK_NOTICE_MS=str(int(lock_limit * 300)))
        if hostility.kind == "pause":
            env = dict(env, KESTREL_SELFTEST_PAUSE=hostility.pause_phase)
        out_path = os.path.join(self.root, "logs", "stdout")
        err_path = os.path.join(self.root, "logs", "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            stdin = subprocess.DEVNULL
            if hostility.kind == "pause":
                stdin = subprocess.PIPE
            stdout = subprocess.PIPE if hostility.kind == "sigpipe" else out
            start = time.monotonic()
            process = subprocess.Popen([KESTRELCTL, *args], stdin=stdin, stdout=stdout,
                                       stderr=err, env=env, cwd=os.path.join(self.root, "logs"),
                                       start_new_session=True,
                                       preexec_fn=_child_setup(hostility.closed_fds))
            signalled = self._interfere(process, hostility, err_path, start)
            try:
                process.wait(timeout=max(1.0, COMMAND_LIMIT - (time.monotonic() - start)))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise Finding(f"kestrelctl {' '.join(args)} ran past its limit of "
                              f"{COMMAND_LIMIT:.0f} s (hostility: {hostility.describe()}; "
                              f"machine folder: {sorted(os.listdir(env['KESTREL_MACHINE']))})")
            finally:
                if process.stdin:
                    process.stdin.close()
                if process.stdout:
                    process.stdout.close()
            seconds = time.monotonic() - start
        if hostility.kind == "none" and not lock_limit:
            key = tuple(a for a in args[:2] if not a.startswith("-") and not a[0].isdigit())
            self.durations[key] = seconds
        with open(out_path, "rb") as f:
            stdout_bytes = f.read()
        with open(err_path, "rb") as f:
            stderr_bytes = f.read()
        result = Result(args, process.returncode, stdout_bytes, stderr_bytes, seconds, hostility,
                        signalled)
        if self.verbose:
            print(f"    $ kestrelctl {' '.join(args)}  [{hostility.describe()}] -> "
                  f"{process.returncode} ({seconds:.2f} s)", flush=True)
            if process.returncode != 0 and stderr_bytes.strip():
                print("      " + stderr_bytes.strip().splitlines()[-1].decode(errors="replace"),
                      flush=True)
        return result

    def typical(self, args):
        key = tuple(a for a in args[:2] if not a.startswith("-") and not a[0].isdigit())
        return self.durations.get(key, 1.0)

    def _interfere(self, process, hostility, err_path, start):
        if hostility.kind == "sigpipe":
            got = 0
            while got < hostility.pipe_bytes:
                chunk = os.read(process.stdout.fileno(), hostility.pipe_bytes - got)
                if not chunk:
                    break
                got += len(chunk)
            process.stdout.close()
            return True
        if hostility.kind == "pause":
            # Waits for the notice; a self-test that ends before its phase was never paused.
            notice = f"paused in the {hostility.pause_phase} phase".encode()
            while process.poll() is None and time.monotonic() - start < COMMAND_LIMIT:
                with open(err_path, "rb") as f:
                    if notice in f.read():
                        break
                time.sleep(0.01)
            if process.poll() is not None:
                return False
            for sig in hostility.signals:
                os.kill(process.pid, sig)
                time.sleep(0.05)
            process.stdin.close()
            return bool(hostility.signals)
        if hostility.kind != "signal":
            return False
        deadline = start + hostility.delay
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(min(0.005, max(0.0, deadline - time.monotonic())))
        if process.poll() is not None:
            return False
        for sig in hostility.signals:
            if sig in (signal.SIGSTOP, signal.SIGTSTP):
                os.kill(process.pid, sig)
                time.sleep(0.2)
                os.kill(process.pid, signal.SIGCONT)
            else:
                os.kill(process.pid, sig)
                time.sleep(0.02)
        return True


# --------------------------------------------------------------------------------------------
# Files: the machine folder, and everything around it that must not change


def snapshot(folder):
    """Names, types, modes and contents of a tree, links not followed."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            info = os.lstat(path)
            entry = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid)
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            elif stat.S_ISLNK(info.st_mode):
                entry += (os.readlink(path),)
            seen[os.path.relpath(path, folder)] = entry
    return seen


def read_file(path, length=None):
    try:
        with open(path, "rb") as f:
            return f.read() if length is None else f.read(length)
    except FileNotFoundError:
        return None


class Sequence:
    """One machine folder, one configuration, a few dozen steps."""

    def __init__(self, seed, classes, steps, verbose):
        self.seed = seed
        self.rng = random.Random(seed)
        self.classes = classes
        self.steps = steps
        self.verbose = verbose
        self.root = tempfile.mkdtemp(prefix="kestrel-chaos-")
        self.machine = os.path.join(self.root, "machine")
        self.out = os.path.join(self.root, "out")
        self.inputs = os.path.join(self.root, "inputs")
        self.sentinel = os.path.join(self.root, "sentinel")
        for name in ("machine", "out", "inputs", "sentinel", "runtime", "logs"):
            os.mkdir(os.path.join(self.root, name), 0o700)
        self.runner = Runner(self.root, verbose)
        self.config = random_config(self.rng, classes)
        self.model = Model(self.config)
        self.outputs = {}  # name in out/ -> expected bytes (None: any content)
        self.images = []  # (path, flash offset, payload)
        self.planted = []  # (path, what to put back) of hostile files
        self.write_again = None
        self._last_memory = self._last_flash = None
        self.open_outputs = {}  # name: (inode, contents) of the planted file
        self.umask = os.umask(0o022)
        os.umask(self.umask)
        self.maybe_written = None
        self.old_or_new_flash = None
        self.memory_old_or_reset = None
        self.history = []
        self.stats = {"steps": 0, "interrupted": 0, "failed": 0}

    # -- set-up ---------------------------------------------------------------------------

    def set_up(self):
        with open(os.path.join(self.machine, "machine.toml"), "w") as f:
            f.write(self.config.text())
        self.write_sentinel()
        result = self.runner.run(["machine", "show"])  # creates nothing, reads the config
        self.check_message(result)
        result = self.runner.run(["dump", "0", "1"])  # creates the card's files
        self.check_message(result)
        if self.config.status:
            with open(os.path.join(self.machine, "card0-flash-status.bin"), "wb") as f:
                f.write(self.config.status)
        # Payloads and their images, made by kestrelctl itself.
        for i in range(self.rng.randint(1, 3)):
            sectors = self.rng.choice([1, 1, 2, 3])
            length = sectors * SECTOR - self.rng.choice([0, 0, self.rng.randrange(1, SECTOR)])
            offset = self.rng.randrange(0, FLASH_SIZE // SECTOR - sectors + 1) * SECTOR
            payload = self.rng.randbytes(length)
            payload_path = os.path.join(self.inputs, f"payload{i}.bin")
            with open(payload_path, "wb") as f:
                f.write(payload)
            image = os.path.join(self.inputs, f"image{i}.pci")
            result = self.runner.run(["image", "make", payload_path, "--dev", hex(DEVICE_ID),
                                      "--flash-offset", hex(offset), "-o", image])
            if result.returncode != 0:
                raise Finding("image make failed without hostility:\n" + result.text())
            self.images.append((image, offset, payload))
        with open(os.path.join(self.inputs, "from.bin"), "wb") as f:
            f.write(self.rng.randbytes(self.rng.randint(1, 512)))
        self.inputs_snapshot = snapshot(self.inputs)
        self.sentinel_snapshot = snapshot(self.sentinel)
        self.check_state("set-up")

    def write_sentinel(self):
        os.mkdir(os.path.join(self.sentinel, "folder"), 0o700)
        for name in ("memory.bin", "flash.bin", "state.toml", "folder/journal"):
            with open(os.path.join(self.sentinel, name), "wb") as f:
                f.write(self.rng.randbytes(64))
        os.chmod(os.path.join(self.sentinel, "state.toml"), 0o644)

    # -- steps ----------------------------------------------------------------------------

    def run(self, deadline=None):
        self.set_up()
        for number in range(self.steps):
            if deadline is not None and time.monotonic() >= deadline:
                break
            self.step(number)
        self.tear_down()

    def pick_hostility(self, command):
        rng = self.rng
        c = self.classes
        h = Hostility()
        kinds = []
        flash = command[0] == "flash"
        if "stop-signals" in c:
            kinds.append("stop")
        if "kill" in c:
            kinds.append("kill")
        if "fatal-signals" in c:
            kinds.append("fatal")
        if "stop-cont" in c:
            kinds.append("stop-cont")
        if ("closed-pipe-flash" if flash else "closed-pipe") in c and "--json" not in command:
            kinds.append("sigpipe")
        if command[0] == "selftest" and "selftest-pause" in c:
            kinds += ["pause", "pause"]
        if rng.random() < 0.45 and kinds:
            kind = rng.choice(kinds)
            typical = self.runner.typical(command)
            # Most of a short command is the program's start; most signals come after it.
            h.delay = typical * rng.choice([rng.uniform(0, 1.1), rng.uniform(0.4, 1.05)])
            if kind == "stop":
                h.kind = "signal"
                h.signals = tuple(rng.choice(STOP_SIGNALS) for _ in range(rng.choice([1, 1, 2])))
            elif kind == "kill":
                h.kind, h.signals = "signal", (signal.SIGKILL,)
            elif kind == "fatal":
                h.kind, h.signals = "signal", (rng.choice(FATAL_SIGNALS),)
            elif kind == "stop-cont":
                h.kind, h.signals = "signal", (rng.choice([signal.SIGSTOP, signal.SIGTSTP]),)
            elif kind == "sigpipe":
                h.kind, h.pipe_bytes = "sigpipe", rng.choice([0, 1, 40])
            else:
                h.kind = "pause"
                h.pause_phase = rng.choice(["memory", "flash"])
                h.signals = rng.choice([(), (rng.choice(STOP_SIGNALS),), (signal.SIGKILL,),
                                        (rng.choice(FATAL_SIGNALS),),
                                        (signal.SIGINT, signal.SIGTERM)])
        # A pause is ended through standard input and announced on standard error: both stay.
        closable = []
        if "closed-stdin" in c and h.kind != "pause":
            closable.append(0)
        if "closed-stdio" in c:
            if h.kind != "sigpipe":
                closable.append(1)
            if h.kind != "pause":
                closable.append(2)
        if closable and rng.random() < 0.15:
            h.closed_fds = tuple(sorted(rng.sample(closable, rng.randint(1, len(closable)))))
        return h

    def random_command(self):
        if self.write_again:
            command, self.write_again = self.write_again, None
            return command
        rng = self.rng
        size = self.config.memory_size
        choices = [
            ("write", 10), ("write-from", 4), ("dump", 8), ("dump-stdout", 2),
            ("alignment", 2), ("random", 2), ("march", 2), ("flash-write", 8),
            ("flash-read", 5), ("image-make", 2), ("selftest", 6), ("power-off", 3),
            ("init", 2), ("info", 2), ("show", 1), ("retention", 2), ("cyclic", 2),
            ("metrics", 2), ("image-check", 1),
        ]
        if "write-in-selftest" in self.classes:
            choices.append(("write-in-selftest", 3))
        if "flash-in-selftest" in self.classes:
            choices.append(("flash-in-selftest", 1))
        kind = rng.choices([k for k, _ in choices], [w for _, w in choices])[0]
        if self.config.lossy_memory and "selftest-lossy-memory" not in self.classes and \
                kind in ("selftest", "write-in-selftest", "flash-in-selftest"):
            kind = "info"
        if kind == "write":
            count = rng.randint(1, min(16, size))
            offset = rng.randrange(0, size - count + 1)
            if "write-past-end" in self.classes and rng.random() < 0.2:
                count = rng.randint(2, 16)
                offset = size - rng.randint(1, count - 1)
            data = rng.randbytes(count)
            return kind, ["write", hex(offset), *[f"{b:02X}" for b in data]], (offset, data)
        if kind == "write-from":
            data = read_file(os.path.join(self.inputs, "from.bin"))
            offset = rng.randrange(0, size - len(data) + 1) if len(data) <= size else 0
            return kind, ["write", hex(offset), "--from",
                          os.path.join(self.inputs, "from.bin")], (offset, data)
        if kind in ("dump", "dump-stdout"):
            count = rng.randint(1, size)
            offset = rng.randrange(0, size - count + 1)
            if kind == "dump-stdout":
                return kind, ["dump", hex(offset), hex(count)], None
            name = rng.choice(["dump-a.bin", "dump-b.bin"])
            return kind, ["dump", hex(offset), hex(count), "-o",
                          os.path.join(self.out, name)], (offset, count, name)
        if kind == "alignment":
            return kind, ["test", "alignment"], None
        if kind == "random":
            return kind, ["test", "random", "--cycles", str(rng.randint(1, 2))], None
        if kind == "march":
            return kind, ["test", "march", "--algorithm", rng.choice(["c-minus", "b", "ss"]),
                          "--width", rng.choice(["8", "16", "32"])], None
        if kind == "flash-write":
            image, offset, payload = rng.choice(self.images)
            args = ["flash", "write", image]
            only_changed = rng.random() < 0.4
            if only_changed:
                args.append("--only-changed")
            power_off = rng.random() < 0.15
            if power_off:
                args.append("--power-off")
            return kind, args, (offset, payload, only_changed, power_off)
        if kind == "flash-read":
            offset = rng.randrange(0, FLASH_SIZE // 256) * 256
            length = rng.randint(1, min(0x20000, FLASH_SIZE - offset))
            name = rng.choice(["flash-a.bin", "flash-b.bin"])
            return kind, ["flash", "read", hex(offset), hex(length), "-o",
                          os.path.join(self.out, name)], (offset, length, name)
        if kind == "image-make":
            _, offset, _ = self.images[0]
            name = "made.pci"
            return kind, ["image", "make", os.path.join(self.inputs, "payload0.bin"), "--dev",
                          hex(DEVICE_ID), "--flash-offset", hex(offset), "-o",
                          os.path.join(self.out, name)], name
        if kind == "selftest":
            cycles = "0" if "zero-cycles" in self.classes and rng.random() < 0.1 else "1"
            args = ["selftest", "--cycles", cycles, "--flash-length",
                    hex(rng.choice([1, 0x100, SECTOR]))]
            if rng.random() < 0.35:
                args.append("--retention")
            return kind, args, None
        if kind == "power-off":
            return kind, ["machine", "power-off"], None
        if kind == "init":
            return kind, ["machine", "init"] + (["--force"] if rng.random() < 0.7 else []), None
        if kind == "info":
            return kind, ["info"], None
        if kind == "cyclic":
            return kind, ["test", "cyclic", "--log", os.path.join(self.out, "cyclic.log"),
                          "--cycles", str(rng.randint(1, 4))], "cyclic.log"
        if kind == "metrics":
            return kind, ["metrics", "--textfile", self.out], "kestrel.prom"
        if kind == "image-check":
            return kind, ["image", "check", rng.choice(self.images)[0]], None
        if kind == "show":
            return kind, ["machine", "show"], None
        if kind == "retention":
            return kind, ["test", "retention", rng.choice(["write", "verify"])], None
        return kind, [kind], None

    def step(self, number):
        kind, args, detail = self.random_command()
        if kind != "init":
            self.plant_hostile_files()
        if kind in ("write-in-selftest", "flash-in-selftest"):
            self.change_in_selftest(number, kind.split("-")[0])
            self.remove_hostile_files()
            self.check_state(f"step {number}")
            return
        if self.rng.random() < 0.2 and kind not in ("dump-stdout", "metrics"):
            args.append("--json")
        hostility = self.pick_hostility(args)
        if "symlinks" in self.classes and "-o" in args and hostility.kind == "none" and \
                self.rng.random() < 0.15:
            self.plant_output_link(args[args.index("-o") + 1])
        if "output-modes" in self.classes and "-o" in args and self.rng.random() < 0.3:
            self.plant_open_output(args[args.index("-o") + 1])
        held = None
        if "held-lock" in self.classes and self.rng.random() < 0.08:
            held = self.hold_machine_lock()
        try:
            result = self.runner.run(args, hostility, lock_limit=HELD_LOCK_LIMIT if held else None)
        finally:
            if held is not None:
                os.close(held)
        if held is not None:
            self.check_lock_wait(result)
        self.stats["steps"] += 1
        planted = ", ".join(f"{os.path.relpath(path, self.machine)} ({how})"
                            for path, how, _ in self.planted)
        self.history.append(f"step {number}: " + result.text().splitlines()[0] +
                            f" [{hostility.describe()}" + (f"; planted {planted}" if planted
                                                           else "") +
                            f"{'; machine.lock held' if held is not None else ''}] -> "
                            f"{result.returncode}")
        if result.interrupted():
            self.stats["interrupted"] += 1
        if result.returncode != 0:
            self.stats["failed"] += 1
        self.check_message(result)
        hostile = bool(self.planted)
        self.check_refusal(args, result)
        self.update_model(kind, args, detail, result, hostile)
        self.remove_hostile_files()
        self.check_state(f"step {number}", result)

    # -- the model's updates --------------------------------------------------------------

    def update_model(self, kind, args, detail, result, hostile):
        m = self.model
        ok = result.returncode == 0
        interrupted = result.interrupted()
        killed = result.killed()
        if kind in ("write", "write-from"):
            offset, data = detail
            if ok:
                m.write_memory(offset, data)
            elif interrupted or killed:
                # No promise: any prefix of the bytes may have reached the memory.
                self.maybe_written = (offset, data)
                m.forget_memory(offset, len(data))
        elif kind in ("dump",):
            offset, count, name = detail
            self.expect_output(name, result, m.expected_memory_bytes(offset, count))
        elif kind in ("alignment", "random", "march") or args[:3] == ["test", "retention",
                                                                      "write"]:
            if result.returncode != 2:
                m.forget_memory()
        elif kind == "flash-write":
            offset, payload, only_changed, power_off = detail
            start, length = m.region(offset, len(payload))
            # A closed pipe must not end a transfer: it counts as a stop, not as a kill.
            killed = killed and not result.broken_pipe()
            if ok:
                m.write_flash(offset, payload, only_changed)
                if power_off:
                    self.powered_off()
            elif killed or self.config.flash_may_change_on_failure:
                # A planted file need not be what failed: a faulty flash may have failed first.
                m.forget_flash(start, length)
                if killed:
                    # The same image written again recovers the region.
                    self.write_again = (kind, [a for a in args if a != "--json"], detail)
            elif interrupted or result.returncode == 1 and power_off:
                # Stopped: the old region or the new one, whole.
                self.old_or_new_flash = (start, length, offset, payload, only_changed)
                m.forget_flash(start, length)
                if power_off:
                    self.powered_off(maybe=True)
        elif kind == "flash-read":
            offset, length, name = detail
            known = [m.flash[i] if m.flash_known[i] else None
                     for i in range(offset, offset + length)]
            self.expect_output(name, result, known)
        elif kind in ("image-make", "cyclic", "metrics"):
            name = detail
            if kind == "cyclic" and result.returncode != 2:
                m.forget_memory(0, 1)
            if killed:
                self.drop_temporary(name, result)
            # The metrics file also tells about a failure; other outputs only come whole, on
            # success or from a command that was ended after it had finished them.
            may_exist = ok or killed or interrupted or kind == "metrics"
            if may_exist and os.path.exists(os.path.join(self.out, name)):
                self.outputs[name] = None
        elif kind == "selftest":
            start, end = protected_range(self.config.status)
            length = int(args[args.index("--flash-length") + 1], 16)
            trip_end = ROUND_TRIP + (length + SECTOR - 1) // SECTOR * SECTOR
            if ok and not hostile and start < trip_end and ROUND_TRIP < end:
                raise Finding(f"the self-test passed, although the flash's status "
                              f"{self.config.status.hex(' ')} protects {start:#x}-{end - 1:#x}, "
                              f"where its round trip writes:\n" + result.text())
            # Bits that fail to program cannot be put back either.
            if not ok and self.config.flash_may_change_on_failure:
                m.forget_flash(ROUND_TRIP, SECTOR)
        elif kind == "power-off":
            if ok and self.config.top.get("power_off_refused") and not hostile:
                raise Finding("`machine power-off` succeeded although power_off_refused = "
                              "true:\n" + result.text())
            if ok:
                self.powered_off()
            elif killed or interrupted:
                self.powered_off(maybe=True)
        elif kind == "init" and "--force" in args:
            if ok:
                self.reset_model()
            elif killed or interrupted:
                self.reset_model(maybe=True)
            self.rewrite_config()

    def powered_off(self, maybe=False):
        if self.config.battery_loses:
            self.model.forget_memory()

    def reset_model(self, maybe=False):
        self.model = Model(self.config)
        if maybe:
            # The files as the last check saw them, or the new machine's.
            self.memory_old_or_reset = (self._last_memory, self._last_flash)
            self.model.forget_memory()
            self.model.forget_flash(0, FLASH_SIZE)

    def rewrite_config(self):
        path = os.path.join(self.machine, "machine.toml")
        if os.path.islink(path) or (os.path.exists(path) and not os.path.isfile(path)):
            return
        with open(path, "w") as f:
            f.write(self.config.text())
        status = os.path.join(self.machine, "card0-flash-status.bin")
        if self.config.status:
            with open(status, "wb") as f:
                f.write(self.config.status)

    def expect_output(self, name, result, expected):
        """An output is replaced whole on success; a command that was stopped or killed may
        have finished it before it ended, whole, or left the old one."""
        if result.returncode == 0:
            self.outputs[name] = expected
            return
        if result.killed():
            self.drop_temporary(name, result)
        if result.killed() or result.interrupted():
            data = read_file(os.path.join(self.out, name))
            if data is not None and data != self.outputs.get(name, data) and \
                    len(data) == len(expected) and \
                    all(want is None or got == want for got, want in zip(data, expected)):
                self.outputs[name] = expected
            elif data is not None and name not in self.outputs:
                self.outputs[name] = expected

    def drop_temporary(self, name, result):
        """A program that was killed had no chance to remove its temporary output; a closed
        pipe is not such a case."""
        if result.broken_pipe():
            return
        for entry in os.listdir(self.out):
            if entry.startswith(f".{name}."):
                os.unlink(os.path.join(self.out, entry))

    # -- concurrent commands --------------------------------------------------------------

    def hold_machine_lock(self):
        """Takes machine.lock as a resetting program does; None when it is not there."""
        path = os.path.join(self.machine, "machine.lock")
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return None
        return fd

    def check_lock_wait(self, result):
        # One limit for the whole command: well below two of them.
        limit = 1.5 * HELD_LOCK_LIMIT + 2 * self.runner.typical(result.args) + 2
        if result.seconds > limit:
            raise Finding(f"with machine.lock held, the command took {result.seconds:.1f} s, "
                          f"more than its lock limit of {HELD_LOCK_LIMIT} s allows:\n" +
                          result.text())

    def plant_output_link(self, path):
        """An output name that is a link to a file outside: the output replaces the link,
        never what it names."""
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(os.path.join(self.sentinel, "memory.bin"), path)
        self.outputs[os.path.basename(path)] = LINK

    def plant_open_output(self, path):
        """An output that is already there, writable by everyone."""
        if os.path.islink(path) or (os.path.lexists(path) and not os.path.isfile(path)):
            return
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(b"old")
            self.outputs[os.path.basename(path)] = None
        os.chmod(path, 0o666)
        # The user's own file keeps its mode when replaced; another user's gives it to nobody,
        # so the mode is checked only where the file can be another user's (as root).
        if os.geteuid() != 0:
            return
        os.chown(path, 65534, 65534)
        self.open_outputs[os.path.basename(path)] = (os.lstat(path).st_ino, read_file(path))

    def change_in_selftest(self, number, what):
        """A write into the memory or the flash while a self-test holds them: it waits, or it
        refuses with a message; either way what it reports holds after the self-test."""
        if what == "write":
            offset = self.rng.randrange(0, self.config.memory_size)
            data = bytes([self.rng.randrange(256)])
            args = ["write", hex(offset), f"{data[0]:02X}"]
        else:
            image, offset, data = self.rng.choice(self.images)
            args = ["flash", "write", image]
        env = dict(self.runner.env, KESTREL_SELFTEST_PAUSE=self.rng.choice(["memory", "flash"]))
        err_path = os.path.join(self.root, "logs", "selftest-stderr")
        with open(err_path, "wb") as err:
            selftest = subprocess.Popen(
                [KESTRELCTL, "selftest", "--cycles", "1", "--flash-length", "1"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=env,
                start_new_session=True, preexec_fn=_child_setup(()))
            start = time.monotonic()
            while selftest.poll() is None and time.monotonic() - start < COMMAND_LIMIT:
                if b"paused in the" in read_file(err_path):
                    break
                time.sleep(0.01)
            paused = selftest.poll() is None
            writer = subprocess.Popen([KESTRELCTL, *args], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=self.runner.env, start_new_session=True)
            time.sleep(0.3)
            selftest.stdin.close()
            try:
                _, errtext = writer.communicate(timeout=COMMAND_LIMIT)
                selftest.wait(timeout=COMMAND_LIMIT)
            except subprocess.TimeoutExpired:
                writer.kill()
                selftest.kill()
                raise Finding(f"{' '.join(args)} during a self-test: a command ran past its "
                              "limit") from None
        self.stats["steps"] += 2
        self.history.append(f"step {number}: {' '.join(args)} during a self-test "
                            f"(paused: {paused}) -> {writer.returncode}")
        if writer.returncode == 0:
            if what == "write":
                self.model.write_memory(offset, data)
            else:
                self.model.write_flash(offset, data, False)
        elif not errtext.strip():
            raise Finding(f"{' '.join(args)} during a self-test failed without a message")
        elif what == "flash" and self.config.flash_may_change_on_failure:
            self.model.forget_flash(*self.model.region(offset, len(data)))

    # -- hostile files ----------------------------------------------------------------------

    def plant_hostile_files(self):
        kinds = [k for k in ("symlinks", "fifos", "foreign-modes") if k in self.classes]
        if not kinds or self.rng.random() > 0.12:
            return
        kind = self.rng.choice(kinds)
        names = ["card0-memory.bin", "card0-flash.bin", "state.toml", "machine.lock",
                 "retention.toml", "last-selftest.toml", "state.toml.new", "machine.toml.new",
                 "card0-flash-status.bin", "selftest-journal"]
        if kind == "fifos":
            names += ["machine.toml", "selftest-journal/journal"]
        name = self.rng.choice(names)
        path = os.path.join(self.machine, name)
        if kind == "foreign-modes":
            if self.rng.random() < 0.3:
                path = self.machine
            elif not os.path.isfile(path) or os.path.islink(path):
                return
            info = os.lstat(path)
            self.planted.append((path, "mode", (stat.S_IMODE(info.st_mode), info.st_uid,
                                                info.st_gid)))
            if os.geteuid() == 0 and self.rng.random() < 0.5:
                os.chown(path, 65534, 65534)
            else:
                os.chmod(path, 0o666)
            return
        if name == "selftest-journal/journal":
            if os.path.lexists(os.path.join(self.machine, "selftest-journal")):
                return
            os.mkdir(os.path.join(self.machine, "selftest-journal"), 0o700)
            self.planted.append((os.path.join(self.machine, "selftest-journal"), "folder", None))
        aside = None
        if os.path.lexists(path):
            if not os.path.isfile(path) or os.path.islink(path):
                return
            aside = os.path.join(self.root, "logs", "aside")
            os.rename(path, aside)
        if kind == "symlinks":
            target = os.path.join(self.sentinel, "folder" if name == "selftest-journal"
                                  else self.rng.choice(["memory.bin", "flash.bin", "state.toml"]))
            os.symlink(target, path)
        else:
            os.mkfifo(path, 0o600)
        self.planted.insert(0, (path, "link" if kind == "symlinks" else "fifo", aside))

    def check_refusal(self, args, result):
        """A machine folder or a state file that another user owns or may write is refused."""
        core = {self.machine} | {os.path.join(self.machine, name) for name in (
            "card0-memory.bin", "card0-flash.bin", "state.toml", "machine.lock")}
        foreign = [path for path, how, _ in self.planted if how == "mode" and path in core]
        if foreign and result.returncode == 0 and args[0] not in ("image", "machine") and \
                not result.interrupting_signals():
            raise Finding(f"{foreign[0]} is not the user's own or writable by others, and the "
                          "command used it:\n" + result.text())

    def remove_hostile_files(self):
        for path, how, saved in self.planted:
            if how == "mode":
                mode, uid, gid = saved
                if os.path.isfile(path) or path == self.machine:
                    os.chown(path, uid, gid)
                    os.chmod(path, mode)
            elif how == "folder":
                shutil.rmtree(path, ignore_errors=True)
            else:
                if os.path.lexists(path) and (os.path.islink(path) or not os.path.isdir(path)):
                    os.unlink(path)
                if saved:
                    os.rename(saved, path)
        self.planted = []

    # -- invariants -------------------------------------------------------------------------

    def check_message(self, result):
        for report in SANITIZER_REPORTS:
            if report in result.stderr:
                raise Finding("a sanitizer report:\n" + result.text())
        if result.returncode == 0 or result.ended_by_our_signal():
            if result.returncode == 0 and "--json" in result.args and not result.hostility.closed_fds:
                self.parse_json(result)
            return
        if result.returncode < 0:
            raise Finding(f"ended by signal {signal.Signals(-result.returncode).name}, which "
                          f"the test did not send:\n" + result.text())
        if 2 in result.hostility.closed_fds:
            return
        if not result.stderr.strip():
            raise Finding("a failure without a message on standard error:\n" + result.text())
        if "--json" in result.args and 1 not in result.hostility.closed_fds and \
                result.hostility.kind != "sigpipe":
            document = self.parse_json(result)
            error = document.get("error") if isinstance(document, dict) else None
            if not isinstance(error, dict) or not error.get("message"):
                raise Finding("a failure whose JSON document has no error message:\n" +
                              result.text())

    def parse_json(self, result):
        try:
            return json.loads(result.stdout)
        except ValueError:
            raise Finding("--json printed no JSON document:\n" + result.text()) from None

    def journal_pending(self):
        folder = os.path.join(self.machine, "selftest-journal")
        return os.path.isdir(folder) and not os.path.islink(folder) and os.listdir(folder)

    def powered_on(self):
        text = read_file(os.path.join(self.machine, "state.toml"))
        if text is None:
            return True
        try:
            return tomllib.loads(text.decode()).get("powered_on", True)
        except (ValueError, UnicodeDecodeError):
            return True

    def check_state(self, where, result=None):
        def fail(problem):
            raise Finding(f"{where}: {problem}" + ("\n" + result.text() if result else ""))

        if self.journal_pending():
            # What a killed self-test left is put back by the next command that opens the
            # machine; that command must say so.
            recovery = self.runner.run(["info"])
            self.check_message(recovery)
            if self.journal_pending():
                fail("the self-test's journal is still pending after `info`:\n" +
                     recovery.text())
        self.check_files(fail)
        self.check_memory(fail)
        self.check_flash(fail)

    def check_files(self, fail):
        if sorted(os.listdir(self.root)) != ["inputs", "logs", "machine", "out", "runtime",
                                              "sentinel"]:
            fail(f"the folder around the machine changed: {sorted(os.listdir(self.root))}")
        if snapshot(self.sentinel) != self.sentinel_snapshot:
            fail("a file outside the machine folder changed (sentinel tree)")
        if snapshot(self.inputs) != self.inputs_snapshot:
            fail("an input file changed")
        present = sorted(os.listdir(self.out))
        if present != sorted(self.outputs):
            fail(f"output files: {present}, expected {sorted(self.outputs)}")
        for name, expected in self.outputs.items():
            path = os.path.join(self.out, name)
            info = os.lstat(path)
            if expected is LINK:
                if not stat.S_ISLNK(info.st_mode):
                    fail(f"{name} was a link and a failed command replaced it")
                continue
            if not stat.S_ISREG(info.st_mode):
                fail(f"{name} is not a regular file")
            # The planted file itself may stay as it was when the command did not finish.
            planted = self.open_outputs.get(name)
            untouched = planted == (info.st_ino, read_file(path))
            if planted and not untouched and info.st_mode & 0o777 & self.umask:
                fail(f"{name} has mode {stat.S_IMODE(info.st_mode):o}, which the umask "
                     f"{self.umask:03o} forbids")
            if expected is None:
                continue
            data = read_file(path)
            if len(data) != len(expected):
                fail(f"{name} holds {len(data)} bytes, expected {len(expected)}")
            for i, (got, want) in enumerate(zip(data, expected)):
                if want is not None and got != want:
                    fail(f"{name}: byte {i:#x} is {got:#04x}, expected {want:#04x}")
            # A later check compares it with what the file holds, not with the model.
            self.outputs[name] = data

    def check_memory(self, fail):
        m = self.model
        size = self.config.memory_size
        data = read_file(os.path.join(self.machine, "card0-memory.bin"), size)
        if not self.config.has_card:
            return
        if data is None and self.memory_old_or_reset:
            return  # a reset that was cut short: the next command makes the file anew
        if data is None or len(data) < size:
            fail("the memory file is missing or short")
        alternatives = self.maybe_written
        if alternatives and self._last_memory is not None:
            offset, new = alternatives
            old = self._last_memory
            allowed = {}
            for i, byte in enumerate(new):
                cell = m.cell(offset + i)
                if cell >= min(size, len(old)):
                    continue  # past the memory's end: nothing there to write
                allowed.setdefault(cell, {old[cell]}).add(byte)
            for cell, values in allowed.items():
                if data[cell] not in values and cell not in self.config.wild_cells:
                    fail(f"interrupted write: memory {cell:#x} is {data[cell]:#04x}, neither "
                         f"the old nor a new value ({sorted(values)})")
        self.maybe_written = None
        reset = self.memory_old_or_reset
        if reset and reset[0] is not None:
            old_memory = reset[0]
            if data != old_memory[:size] and data != bytes(size):
                fail("interrupted init: the memory is neither the old one nor reset")
        for cell in range(size):
            if m.memory_known[cell] and data[cell] != m.memory[cell]:
                fail(f"memory {cell:#x} is {data[cell]:#04x}, expected {m.memory[cell]:#04x}")
        if self.powered_on():
            for cell in range(size):
                if not m.memory_known[cell] and cell not in self.config.wild_cells and \
                        not cell & self.config.alias_mask:
                    m.memory[cell] = data[cell]
                    m.memory_known[cell] = 1
        self._last_memory = data

    def check_flash(self, fail):
        m = self.model
        data = read_file(os.path.join(self.machine, "card0-flash.bin"), FLASH_SIZE)
        if not self.config.has_card:
            return
        if data is None and self.memory_old_or_reset:
            self.memory_old_or_reset = None
            return
        if data is None or len(data) < FLASH_SIZE:
            fail("the flash file is missing or short")
        choice = self.old_or_new_flash
        if choice:
            start, length, offset, payload, only_changed = choice
            old = self._last_flash
            new = Model(self.config)
            new.flash[:] = old
            new.write_flash(offset, payload, only_changed)
            got = data[start:start + length]
            if got != old[start:start + length] and got != new.flash[start:start + length]:
                fail(f"stopped flash write: {start:#x}+{length:#x} is neither the old nor the "
                     f"new region")
            self.old_or_new_flash = None
        reset = self.memory_old_or_reset
        if reset and reset[1] is not None:
            if data != reset[1] and data != b"\xff" * FLASH_SIZE:
                fail("interrupted init: the flash is neither the old one nor erased")
            self.memory_old_or_reset = None
        for sector in range(0, FLASH_SIZE, SECTOR):
            if data[sector:sector + SECTOR] == m.flash[sector:sector + SECTOR]:
                continue
            for i in range(sector, sector + SECTOR):
                if m.flash_known[i] and data[i] != m.flash[i]:
                    fail(f"flash {i:#x} is {data[i]:#04x}, expected {m.flash[i]:#04x}")
        m.flash[:] = data
        m.flash_known[:] = b"\1" * FLASH_SIZE
        self._last_flash = data

    def tear_down(self):
        shutil.rmtree(self.root, ignore_errors=True)


# --------------------------------------------------------------------------------------------


def parse_classes(text):
    enabled = {name for name, (on, _) in CLASSES.items() if on}
    for item in filter(None, (t.strip() for t in (text or "").split(","))):
        if item == "all":
            enabled = set(CLASSES)
            continue
        if item == "none":
            enabled = set()
            continue
        name = item.lstrip("+-")
        if name not in CLASSES:
            raise SystemExit(f"unknown class {name!r}; --list-classes names them")
        if item.startswith("-"):
            enabled.discard(name)
        else:
            enabled.add(name)
    return enabled


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, help="replay one sequence")
    parser.add_argument("--minutes", type=float,
                        help="run time (default: $KESTREL_CHAOS_MINUTES, else --default-minutes)")
    parser.add_argument("--default-minutes", type=float, default=2.0, help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=20, help="steps per sequence")
    parser.add_argument("--classes", default=os.environ.get("KESTREL_CHAOS_CLASSES", ""),
                        help="comma list: NAME adds, -NAME removes, all, none")
    parser.add_argument("--list-classes", action="store_true")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    if args.list_classes:
        for name, (on, text) in CLASSES.items():
            print(f"{name:20} {'on ' if on else 'off'}  {text}")
        return 0
    if not KESTRELCTL:
        raise SystemExit("KESTRELCTL names the program under test")
    classes = parse_classes(args.classes)
    print("classes: " + ",".join(sorted(classes)), flush=True)
    minutes = args.minutes
    if minutes is None:
        minutes = float(os.environ.get("KESTREL_CHAOS_MINUTES") or args.default_minutes)
    deadline = time.monotonic() + minutes * 60
    seeds = [args.seed] if args.seed is not None else None
    totals = {"sequences": 0, "steps": 0, "interrupted": 0, "failed": 0}
    while True:
        if seeds is not None:
            if not seeds:
                break
            seed = seeds.pop()
        elif time.monotonic() >= deadline:
            break
        else:
            seed = random.SystemRandom().randrange(1 << 32)
        print(f"sequence seed {seed}", flush=True)
        sequence = Sequence(seed, classes, args.steps, args.verbose)
        if args.verbose:
            print("  machine.toml:\n    " + sequence.config.text().strip().replace("\n", "\n    "))
        try:
            sequence.run(deadline if args.seed is None else None)
        except Finding as finding:
            print(f"\nFAILED: seed {seed} (replay: --seed {seed} --classes "
                  f"{','.join(sorted(classes))} -v)\nmachine.toml:\n{sequence.config.text()}"
                  f"steps:\n  " + "\n  ".join(sequence.history[-12:]) + f"\n{finding}",
                  flush=True)
            print(f"the sequence's folder is kept: {sequence.root}")
            return 1
        for key in ("steps", "interrupted", "failed"):
            totals[key] += sequence.stats[key]
        totals["sequences"] += 1
    print(f"{totals['sequences']} sequences, {totals['steps']} commands "
          f"({totals['interrupted']} interrupted, {totals['failed']} failed as they may): "
          f"every invariant held", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
