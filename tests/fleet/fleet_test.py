#!/usr/bin/env python3
"""The Ansible role and playbooks of contrib/ansible against four simulated PCs on this machine
(local connection, a machine folder each), and the metrics against Prometheus' own checker.

Environment: KESTRELCTL (the program), KESTREL_ANSIBLE (contrib/ansible), PROMTOOL (optional).
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

KESTRELCTL = os.environ["KESTRELCTL"]
ANSIBLE_DIR = pathlib.Path(os.environ["KESTREL_ANSIBLE"])
PROMTOOL = os.environ.get("PROMTOOL", "")

FIRMWARE_ADDRESS = 0x80000
INSTANT_FLASH = (
    "flash.page_program_us = 0\nflash.erase_4k_us = 0\nflash.erase_32k_us = 0\n"
    "flash.erase_64k_us = 0\nflash.chip_erase_us = 0\n"
)


def kestrelctl(machine, *args, check=True):
    result = subprocess.run(
        [KESTRELCTL, *args, "--machine", str(machine)],
        capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"kestrelctl {' '.join(args)}: {result.returncode}\n{result.stderr}")
    return result


def machine_json(machine):
    return json.loads(kestrelctl(machine, "machine", "show", "--json").stdout)


class Fleet(unittest.TestCase):
    """pc3's flash is write-protected: a rolling update stops there."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-fleet-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.pcs = {}
        for name in ("pc1", "pc2", "pc3", "pc4"):
            folder = self.root / name
            folder.mkdir(mode=0o700)
            extra = "flash.write_protected = true\n" if name == "pc3" else ""
            (folder / "machine.toml").write_text(
                "[[card]]\nmemory_size = 4096\n" + INSTANT_FLASH + extra)
            kestrelctl(folder, "info")  # creates the card's files
            self.pcs[name] = folder
        self.payload = os.urandom(0x20000)
        (self.root / "payload.bin").write_bytes(self.payload)
        self.image = self.root / "firmware.pci"
        kestrelctl(self.pcs["pc1"], "image", "make", str(self.root / "payload.bin"),
                   "--dev", "0x9C3E", "--flash-offset", hex(FIRMWARE_ADDRESS),
                   "-o", str(self.image))
        inventory = {"kestrel_pcs": {"hosts": {
            name: {"ansible_connection": "local",
                   "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                   "kestrel_machine": str(folder)}
            for name, folder in self.pcs.items()}}}
        self.inventory = self.root / "inventory.json"
        self.inventory.write_text(json.dumps(inventory))

    def playbook(self, name, *extra, limit=None):
        """Runs a playbook; returns its exit status, the recap per host ({"changed": n,
        "failures": n}) and each host's failure messages."""
        home = self.root / "ansible"
        env = dict(os.environ,
                   ANSIBLE_NOCOLOR="1", ANSIBLE_CALLBACK_RESULT_FORMAT="json",
                   ANSIBLE_HOME=str(home), ANSIBLE_LOCAL_TEMP=str(home / "tmp"),
                   ANSIBLE_REMOTE_TEMP=str(home / "remote"),
                   ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_RETRY_FILES_ENABLED="False")
        command = ["ansible-playbook", "-i", str(self.inventory), str(ANSIBLE_DIR / name),
                   "-e", f"kestrel_ctl={KESTRELCTL}", *extra]
        if limit:
            command += ["--limit", limit]
        result = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
        self.last_output = result.stdout + result.stderr
        recap = {}
        for match in re.finditer(r"^(\S+)\s*:\s*ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+"
                                 r"failed=(\d+)", result.stdout, re.MULTILINE):
            recap[match[1]] = {"changed": int(match[2]), "failures": int(match[3])}
        failures = {}
        for match in re.finditer(r"^fatal: \[([^\]\s]+)[^\]]*\]: FAILED! => (.*?)(?=\n\S|\Z)", result.stdout,
                                 re.MULTILINE | re.DOTALL):
            failures.setdefault(match[1], []).append(match[2])
        if not recap:
            self.fail(f"ansible-playbook printed no recap:\n{result.stdout}\n{result.stderr}")
        return result.returncode, recap, failures

    def firmware(self, pc):
        data = (self.pcs[pc] / "card0-flash.bin").read_bytes()
        return data[FIRMWARE_ADDRESS:FIRMWARE_ADDRESS + len(self.payload)]

    def test_rolling_update_stops_at_the_first_failure_and_is_idempotent(self):
        before = {pc: (self.firmware(pc), machine_json(folder)["power_cycles"])
                  for pc, folder in self.pcs.items()}
        rc, stats, failures = self.playbook("rolling-update.yml", "-e",
                                            f"kestrel_image={self.image}")
        self.assertNotEqual(rc, 0)
        for pc in ("pc1", "pc2"):
            self.assertEqual(self.firmware(pc), self.payload, pc)
            self.assertEqual(stats[pc]["failures"], 0, pc)
            state = machine_json(self.pcs[pc])
            self.assertEqual(state["power"], "off", pc)
            self.assertEqual(state["power_cycles"], before[pc][1], pc)
        # pc3 stops the rollout with the card's own error, the last word on the host; pc4 is
        # never reached.
        self.assertEqual(stats["pc3"]["failures"], 1)
        messages = failures.get("pc3", [])
        self.assertTrue(messages, self.last_output)
        final = json.loads(messages[-1])["msg"]
        self.assertTrue(final.startswith("The flash refuses writes: its status protects "), final)
        self.assertEqual(self.firmware("pc3"), before["pc3"][0])
        self.assertNotIn("pc4", stats)
        self.assertEqual(self.firmware("pc4"), before["pc4"][0])
        self.assertEqual(machine_json(self.pcs["pc4"])["power"], "on")

        # The healthy PCs: pc4 catches up, then a further run changes nothing anywhere.
        healthy = "pc1,pc2,pc4"
        rc, stats, _ = self.playbook("rolling-update.yml", "-e", f"kestrel_image={self.image}",
                                     limit=healthy)
        self.assertEqual(rc, 0)
        self.assertEqual({pc: stats[pc]["changed"] for pc in healthy.split(",")},
                         {"pc1": 0, "pc2": 0, "pc4": 2})  # the write and its power-off
        rc, stats, _ = self.playbook("rolling-update.yml", "-e", f"kestrel_image={self.image}",
                                     limit=healthy)
        self.assertEqual(rc, 0)
        self.assertEqual({pc: stats[pc]["changed"] for pc in healthy.split(",")},
                         {"pc1": 0, "pc2": 0, "pc4": 0})
        self.assertEqual(self.firmware("pc4"), self.payload)

    def test_check_mode_changes_nothing_and_says_what_it_would_do(self):
        before = {pc: ((folder / "card0-flash.bin").read_bytes(),
                       (folder / "card0-memory.bin").read_bytes(), machine_json(folder))
                  for pc, folder in self.pcs.items()}
        results, backups = self.root / "results", self.root / "backups"
        for playbook, extra in (("rolling-update.yml", f"kestrel_image={self.image}"),
                                ("selftest.yml", f"kestrel_results_dir={results}"),
                                ("backup-memory.yml", f"kestrel_backup_dir={backups}")):
            rc, stats, failures = self.playbook(playbook, "--check", "-e", extra)
            self.assertEqual(rc, 0, self.last_output)
            self.assertEqual(failures, {}, playbook)
            self.assertEqual(set(stats), set(self.pcs), playbook)
            self.assertIn("Would ", self.last_output, playbook)
        self.assertFalse(results.exists())
        self.assertFalse(backups.exists())
        for pc, folder in self.pcs.items():
            self.assertEqual(((folder / "card0-flash.bin").read_bytes(),
                              (folder / "card0-memory.bin").read_bytes(), machine_json(folder)),
                             before[pc], pc)
            self.assertEqual(sorted(p.name for p in folder.iterdir()
                                    if p.name.startswith("selftest")), [], pc)

    def test_backup_copies_each_pcs_memory_to_the_controller(self):
        for index, folder in enumerate(self.pcs.values()):
            kestrelctl(folder, "write", "0x10", f"{index + 0xA0:02X}", "5A")
        backups = self.root / "backups"
        rc, stats, _ = self.playbook("backup-memory.yml", "-e", f"kestrel_backup_dir={backups}")
        self.assertEqual(rc, 0, stats)
        self.assertEqual(backups.stat().st_mode & 0o777, 0o700)
        for pc, folder in self.pcs.items():
            self.assertEqual((backups / f"{pc}-memory.bin").read_bytes(),
                             (folder / "card0-memory.bin").read_bytes(), pc)
            self.assertEqual((backups / f"{pc}-memory.bin").stat().st_mode & 0o777, 0o600, pc)

    def test_selftest_results_are_collected(self):
        # pc4 is a PC without the card: it gets its result all the same.
        (self.pcs["pc4"] / "machine.toml").write_text("")
        results = self.root / "results"
        rc, stats, failures = self.playbook("selftest.yml", "-e",
                                            f"kestrel_results_dir={results}")
        self.assertNotEqual(rc, 0)  # pc3's write protection and pc4's missing card fail
        self.assertEqual(set(failures), {"pc3", "pc4"}, self.last_output)
        for pc in self.pcs:
            result = json.loads((results / f"{pc}-selftest.json").read_text())
            self.assertEqual(result["passed"], pc in ("pc1", "pc2"), pc)
        self.assertEqual(stats["pc3"]["failures"], 1)
        self.assertEqual(stats["pc4"]["failures"], 1)
        missing = json.loads((results / "pc4-selftest.json").read_text())
        self.assertEqual(missing["error"]["message"], "Self-test failed.")
        self.assertIn({"section": "Identification", "check": "the card answers", "passed": False},
                      missing["results"])

    @unittest.skipUnless(PROMTOOL, "promtool is not installed")
    def test_metrics_pass_promtool_and_name_the_last_selftest(self):
        folder = self.pcs["pc1"]
        kestrelctl(folder, "selftest")
        textfiles = self.root / "textfiles"
        textfiles.mkdir()
        kestrelctl(folder, "metrics", "--textfile", str(textfiles))
        def checked_samples():
            """The text file's samples, once promtool accepts the file."""
            text = (textfiles / "kestrel.prom").read_text()
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                                     capture_output=True, text=True, check=False)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            return dict(line.rsplit(" ", 1) for line in text.splitlines()
                        if line and not line.startswith("#"))

        samples = checked_samples()
        self.assertEqual(samples["kestrel_card_present"], "1")
        self.assertEqual(samples["kestrel_selftest_last_success"], "1")
        self.assertEqual(samples["kestrel_memory_size_bytes"], "4096")
        self.assertEqual(list(textfiles.iterdir()), [textfiles / "kestrel.prom"])
        self.assertEqual(samples["kestrel_metrics_error"], "0")

        # A machine that cannot be read replaces the file with what is known, for an alert.
        (folder / "machine.toml").write_text("[[card]]\nmemory_size = \"big\"\n")
        result = kestrelctl(folder, "metrics", "--textfile", str(textfiles), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("machine.toml", result.stderr)
        samples = checked_samples()
        self.assertEqual(samples["kestrel_card_present"], "0")
        self.assertEqual(samples["kestrel_metrics_error"], "1")
        self.assertEqual(list(textfiles.iterdir()), [textfiles / "kestrel.prom"])


if __name__ == "__main__":
    unittest.main()
