// kestrelctl: the card's functions for scripts, production lines and CI, on the units the
// dialog programs use.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <SelfTestGuard.h>
#include <kestrel_version.h>
#include <kestrel_win32.h>

#include "Commands.h"
#include "Console.h"
#include "JsonOutput.h"
#include "SelfTestJournal.h"
#include "StopSignals.h"

namespace {

using namespace kestrel::tools;

// Shared by the top-level --machine option and the copy each leaf command gets further down, so
// both help pages say the same.
constexpr const char* kMachineHelp =
    "the machine folder (default: $KESTREL_MACHINE, else the default machine)";
constexpr const char* kForeignOwnerHelp =
    "use a machine folder and files of another user (as KESTREL_ALLOW_FOREIGN_OWNER=1)";

// A byte to write: one or two hexadecimal digits, with or without 0x.
CLI::Validator HexByteCheck() {
    // CLI11 takes an empty result as accepted and any other text as the error message. The empty
    // description adds nothing to the HEX type name that the help shows for BYTE.
    return CLI::Validator(
        [](std::string& text) {
            std::string_view digits = text;
            // The prefix goes only when something follows it: "0xFF" becomes "FF", while a bare
            // "0x" keeps its two characters and is left for ParseNumber to judge.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits.remove_prefix(2);
            std::string problem;
            // The length is tested before the value, so "0x0FF" is refused for its three digits
            // although it would fit a byte. The prefix is put back for ParseNumber because digits
            // are hexadecimal here even without it: "10" means 16, not ten.
            if (digits.empty() || digits.size() > 2 ||
                !ParseNumber("0x" + std::string(digits), 0xFF, problem))
                return "'" + text + "' is not a byte in hexadecimal (00 to FF)";
            return std::string();
        },
        "");
}

// Whether the command line asks for --json, for a usage error that CLI11 found first.
bool AskedForJson(int argc, char** argv) {
    // Scans the raw arguments, because after a parse error the `json` flag may not have been
    // filled yet. The match is on the exact word and does not look at its position, so "--json"
    // given as another option's value counts too.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json")
            return true;
    return false;
}

// Strips and restores the prefix in the same way as HexByteCheck and relies on that check having
// accepted the text: with at most two digits the value is at most 0xFF, so the cast loses nothing.
// A change to the accepted forms must be made in both places.
std::uint8_t HexByteValue(const std::string& text) {
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    return static_cast<std::uint8_t>(NumberValue("0x" + std::string(digits)));
}

// Works in three stages. First the commands are declared; their callbacks, run by app.parse, check
// what a single option cannot and store the work in `command` without starting it. Then JSON mode,
// the environment, a left journal and the self-test guard are dealt with. Last, `command` runs.
// The lambdas hold references to the option variables of this function, so those must stay
// declared at its top level, where they live until `command` has returned.
int RunCommandLine(int argc, char** argv) {
    if (!kestrel::win32::OpenStandardDescriptors())
        return EXIT_FAILURE;
    kestrel::win32::SetCommandLineFromArgv(argc, argv);

    CLI::App app{"kestrelctl: the Kestrel card from the command line: identification, module "
                 "memory, Wren's memory tests, Plover's firmware images and flash transfers, "
                 "the simulated machine, and the self-test.\n"
                 "Numbers are decimal or hexadecimal with 0x. Exit status: 0 success, 1 the "
                 "operation failed, 2 a usage error; `image check` exits with its outcome."};
    // Lets a subcommand pass an option it does not know up to its parent. CLI11 subcommands copy
    // this setting when they are created, so it has to come before the first add_subcommand.
    app.fallthrough();
    // Runs while the command line is parsed. The exception thrown for an empty text is not a CLI11
    // parse error, so it ends in the last handler below with status 1 instead of the usage status.
    // The same test also protects pop_back, which needs at least one character.
    app.set_version_flag("--version", [] {
        std::string text = kestrel::win32::ProgramVersionText();
        if (text.empty())
            throw std::runtime_error("no version information (error " +
                                     std::to_string(GetLastError()) + ")");
        text.pop_back(); // CLI11 ends the text with its own line break
        return text;
    });
    std::string machine;
    app.add_option("--machine", machine, kMachineHelp);
    bool allowForeignOwner = false;
    app.add_flag("--allow-foreign-owner", allowForeignOwner, kForeignOwnerHelp);

    // Stays empty until the callback of a chosen command fills it, which is how a command line
    // without a command is noticed after parsing.
    std::function<int()> command;
    // Shared by `test random`, `test cyclic` and `selftest`. It is kept as text so that an empty
    // string can mean that the option was not given and the default stays in place.
    std::string cyclesText;

    // info
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "identification of the card");
    info->callback([&] { command = [&] { return RunInfo(); }; });

    // dump
    std::string offsetText, countText, outputFile;
    CLI::App* dump = app.add_subcommand("dump", "module memory as Wren's hex dump, or raw bytes");
    // Numbers are read as text: the check refuses a bad one during parsing, as a usage error, and
    // the command converts the accepted text later with NumberValue. `offsetText` also serves
    // `write` and `flash read`.
    dump->add_option("OFFSET", offsetText, "memory offset")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(MAX_MEMORY_OFFSET));
    // The limit is the largest 32-bit value, so the cast in the command below cannot cut the
    // count.
    dump->add_option("COUNT", countText, "number of bytes")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFFFFFF));
    dump->add_option("-o,--output", outputFile, "write the raw bytes into this file");
    dump->callback([&] {
        // The signal thread is started only when a file is written. A dump to standard output
        // leaves the signals with the effect they had when the program started.
        command = [&] {
            if (!outputFile.empty())
                InstallStopSignals();
            return RunDump(static_cast<std::uint32_t>(NumberValue(offsetText)),
                           static_cast<std::uint32_t>(NumberValue(countText)), outputFile);
        };
    });

    // write
    std::vector<std::string> byteTexts;
    std::string fromFile;
    CLI::App* write = app.add_subcommand("write", "write bytes into module memory");
    write->add_option("OFFSET", offsetText, "memory offset")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(MAX_MEMORY_OFFSET));
    CLI::Option* bytesOption = write->add_option("BYTE", byteTexts, "bytes in hexadecimal")
                                   ->type_name("HEX")
                                   ->check(HexByteCheck());
    CLI::Option* fromOption = write->add_option("--from", fromFile, "write this file's bytes");
    bytesOption->excludes(fromOption);
    // CLI11 keeps BYTE and --from apart through excludes, but that does not demand one of them, so
    // their absence is caught here. Throwing from the callback, while parsing still runs, makes it
    // a usage error. An empty file name counts as not given.
    write->callback([&] {
        if (byteTexts.empty() && fromFile.empty())
            throw CLI::RequiredError("BYTE... or --from FILE");
        command = [&] {
            const auto offset = static_cast<std::uint32_t>(NumberValue(offsetText));
            if (!fromFile.empty())
                return RunWriteFile(offset, fromFile);
            // Each text becomes one byte, in the order given: "AA 0x5 7" gives AA, 05, 07.
            std::vector<std::uint8_t> bytes;
            for (const std::string& text : byteTexts)
                bytes.push_back(HexByteValue(text));
            return RunWrite(offset, bytes);
        };
    });

#if KESTRELCTL_MEMORY_TESTS
    // test
    TestOptions testOptions;
    CLI::App* test = app.add_subcommand("test", "run one of Wren's memory tests; Ctrl+C stops");
    // Exactly one subcommand is needed, so `test` alone is a usage error and never reaches the
    // check for an empty `command`.
    test->require_subcommand(1);
    CLI::App* random = test->add_subcommand("random", "random patterns, cycle after cycle");
    random->add_option("--cycles", cyclesText, "stop after this many cycles (default: Ctrl+C)")
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFFFFFF));
    CLI::App* alignment = test->add_subcommand("alignment", "1-, 2- and 4-byte writes");
    CLI::App* perf = test->add_subcommand("perf", "write and read throughput");
    CLI::App* cyclic = test->add_subcommand("cyclic", "increment the first byte, log its value");
    cyclic->add_option("--log", testOptions.logFile, "the log file")->required();
    cyclic->add_option("--cycles", cyclesText, "stop after this many cycles (default: Ctrl+C)")
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFFFFFF));
    // Called once per test while the commands are declared; what it returns is the callback that
    // CLI11 runs if that test is chosen. `kind` is captured by value because the parameter is gone
    // by then, while the options are captured by reference so that their parsed values are seen.
    // The cycle count is converted in the callback, not in `command`, so that a 0 still ends as a
    // usage error.
    auto runTest = [&](TestKind kind) {
        return [&, kind] {
            testOptions.kind = kind;
            if (!cyclesText.empty()) {
                testOptions.cycles = static_cast<std::uint32_t>(NumberValue(cyclesText));
                // A limit of 0 would mean none to the test procedures.
                if (*testOptions.cycles == 0)
                    throw CLI::ValidationError("--cycles", "at least 1 cycle");
            }
            command = [&] {
                InstallStopSignals();
                return RunTest(testOptions);
            };
        };
    };
    MarchOptions marchOptions;
    CLI::App* march =
        test->add_subcommand("march", "a March test through the driver (default March C-)");
    march->add_option("--algorithm", marchOptions.algorithm, "c-minus (default), b or ss")
        ->check(CLI::IsMember({"c-minus", "b", "ss"}));
    // The values are compared as numbers after conversion, so a width such as 24 is refused during
    // parsing and RunMarchTest gets 8, 16, 32 or the default of MarchOptions.
    march->add_option("--width", marchOptions.width, "bits per access: 8 (default), 16 or 32")
        ->check(CLI::IsMember({8u, 16u, 32u}));
    march->callback([&] {
        command = [&] {
            InstallStopSignals();
            return RunMarchTest(marchOptions);
        };
    });
    CLI::App* retention = test->add_subcommand(
        "retention", "a pattern over the whole memory, checked after a power cycle");
    retention->require_subcommand(1);
    CLI::App* retentionWrite =
        retention->add_subcommand("write", "write the pattern and keep its record");
    retentionWrite->callback([&] {
        command = [] {
            // A stop ends the command at once, except while the record file is replaced.
            InstallStopSignals();
            // Without a handler the first signal would only mark the stop, and the program would
            // end at the second. With this one the first ends it with 128 + the signal, 130 for
            // SIGINT (2). A signal that arrives between the two calls is not lost: SetStopHandler
            // runs a new handler at once when a stop was already requested.
            SetStopHandler([] { EndByStopSignal(); });
            return RunRetentionWrite();
        };
    });
    CLI::App* retentionVerify = retention->add_subcommand(
        "verify", "check every byte against the pattern and report the bits lost");
    // Installs no signal thread, so a signal keeps its usual effect. It is also left out of the
    // commands that take the self-test guard below.
    retentionVerify->callback([&] { command = [] { return RunRetentionVerify(); }; });
    random->callback(runTest(TestKind::Random));
    alignment->callback(runTest(TestKind::Alignment));
    perf->callback(runTest(TestKind::Performance));
    cyclic->callback(runTest(TestKind::Cyclic));

#endif

    // image
    CLI::App* image = app.add_subcommand("image", "firmware image files");
    image->require_subcommand(1);
    std::string imageFile, deviceIdText;
    CLI::App* check = image->add_subcommand("check", "Plover's checks of an image file");
    check->add_option("FILE", imageFile, "the image file")->required();
    check->add_option("--device-id", deviceIdText, "the module's identifier (default: the card's)")
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFF));
    // Without --device-id the optional stays empty, which is different from an identifier of 0.
    // The limit of 0xFFFF on the option makes the 16-bit cast exact.
    check->callback([&] {
        command = [&] {
            std::optional<std::uint16_t> deviceId;
            if (!deviceIdText.empty())
                deviceId = static_cast<std::uint16_t>(NumberValue(deviceIdText));
            return RunImageCheck(imageFile, deviceId);
        };
    });
    ImageOptions imageOptions;
    std::string devText, flashOffsetText, versionText;
    CLI::App* make = image->add_subcommand("make", "make a valid image of a payload");
    make->add_option("PAYLOAD", imageOptions.payloadFile, "the firmware bytes")->required();
    make->add_option("--dev", devText, "the module's device identifier")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFF));
    // An address may be at most the size of the flash space minus 1. This check covers the range
    // alone, not the 64 KiB boundary that the help asks for.
    make->add_option("--flash-offset", flashOffsetText, "flash address (a 64 KiB boundary)")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(FLASH_ADDRESS_SPACE - 1));
    make->add_option("--ver", versionText, "image version (default 1)")
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFFFFFF));
    make->add_option("-o,--output", imageOptions.outputFile, "the image file")->required();
    make->callback([&] {
        command = [&] {
            imageOptions.deviceId = static_cast<std::uint16_t>(NumberValue(devText));
            imageOptions.flashOffset = static_cast<std::uint32_t>(NumberValue(flashOffsetText));
            if (!versionText.empty())
                imageOptions.version = static_cast<std::uint32_t>(NumberValue(versionText));
            // No handler is set at this point, so a first signal is recorded for StopRequested and
            // a second one ends the program, unless a later step sets a handler or holds the
            // signals.
            InstallStopSignals();
            return RunImageMake(imageOptions);
        };
    });

    // flash
    CLI::App* flash = app.add_subcommand("flash", "Plover's flash transfers");
    flash->require_subcommand(1);
    FlashWriteOptions flashWriteOptions;
    CLI::App* flashWrite = flash->add_subcommand("write", "update: validate, write, read back");
    flashWrite->add_option("IMAGE", flashWriteOptions.imageFile, "the image file")->required();
    flashWrite->add_flag("--power-off", flashWriteOptions.powerOff,
                         "then power the simulated machine off, as the new firmware needs");
    flashWrite->add_flag("--allow-unchecked-tail", flashWriteOptions.allowUncheckedTail,
                         "also write payload bytes after the Len bytes that the checksum covers");
    flashWrite->add_flag("--only-changed", flashWriteOptions.onlyChanged,
                         "read each sector first; erase and program only those that differ");
    flashWrite->callback([&] {
        command = [&] {
            // A stop ends the command at once until the first erase; from there on the
            // transfer holds it. A closed pipe on standard output never ends it.
            InstallStopSignals();
            // Besides ignoring SIGPIPE, this sets the flag that `main` reads after the command and
            // hands to FinishStandardOutput.
            KeepRunningOnClosedOutput();
            SetStopHandler([] { EndByStopSignal(); });
            return RunFlashWrite(flashWriteOptions);
        };
    });
    std::string lengthText;
    CLI::App* flashRead = flash->add_subcommand("read", "save a flash range into a file");
    flashRead->add_option("OFFSET", offsetText, "flash address")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(FLASH_ADDRESS_SPACE - 1));
    // A length may equal the whole flash space, unlike an address, whose limit is one less.
    // Whether the two fit together is checked in the callback.
    flashRead->add_option("LENGTH", lengthText, "number of bytes")
        ->required()
        ->type_name("NUMBER")
        ->check(NumberCheck(FLASH_ADDRESS_SPACE));
    flashRead->add_option("-o,--output", outputFile, "the dump file")->required();
    // The sum can be tested only here, once both arguments are parsed. A range that ends exactly
    // at the end of the space passes: 0xFF0000 + 0x10000 is 0x1000000, the full 16 MiB, while a
    // length of 0x10001 from there is a usage error.
    flashRead->callback([&] {
        // A range past the 24-bit address space would wrap around to its start.
        if (NumberValue(offsetText) + NumberValue(lengthText) > FLASH_ADDRESS_SPACE)
            throw CLI::ValidationError("OFFSET + LENGTH",
                                       "the range runs past the 16 MiB flash address space");
        command = [&] {
            // A closed pipe on standard output lets the transfer end and its file be written.
            InstallStopSignals();
            KeepRunningOnClosedOutput();
            return RunFlashRead(static_cast<std::uint32_t>(NumberValue(offsetText)),
                                static_cast<std::uint32_t>(NumberValue(lengthText)), outputFile);
        };
    });

    // serprog
    std::string listenText = "127.0.0.1:0";
    SerprogOptions serprogOptions;
    CLI::App* serprog = app.add_subcommand(
        "serprog", "serve the flash to flashrom (serial flasher protocol over TCP); Ctrl+C ends");
    serprog
        ->add_option("--listen", listenText,
                     "ADDRESS:PORT or PORT to listen on (default 127.0.0.1:0, a free loopback "
                     "port; the first output line is the port). Anyone who can connect may read "
                     "and write the flash: an address other than 127.0.0.1 opens it to the "
                     "network")
        ->type_name("ADDRESS:PORT")
        ->check(CLI::Validator(
            [](std::string& text) {
                // The parsed address is dropped and only the verdict kept. ParseListenAddress has
                // to fill `problem` when it refuses, since an empty text would tell CLI11 that the
                // address is fine.
                std::string problem;
                return ParseListenAddress(text, problem) ? std::string() : problem;
            },
            ""));
    serprog
        ->add_option("--idle-timeout", serprogOptions.idleTimeoutSeconds,
                     "drop a client that sends nothing and reads nothing for SECONDS (default 30), "
                     "so that it cannot hold the flash and Plover's mutex")
        ->type_name("SECONDS")
        ->check(CLI::Range(1u, 86400u));
    serprog->callback([&] {
        command = [&] {
            std::string problem;
            InstallStopSignals();
            // The result is used without a test because a text from the command line passed the
            // same parse in the validator. The default of `listenText` does not go through that
            // validator, so a new default must be one that ParseListenAddress accepts.
            serprogOptions.address = *ParseListenAddress(listenText, problem);
            return RunSerprog(serprogOptions);
        };
    });

    // machine
    CLI::App* machineCommand = app.add_subcommand("machine", "the simulated machine");
    machineCommand->require_subcommand(1);
    bool force = false;
    CLI::App* init = machineCommand->add_subcommand("init", "create the default machine");
    init->add_flag("--force", force, "reset an existing machine to the default one");
    init->callback([&] { command = [&] { return RunMachineInit(force); }; });
    CLI::App* show = machineCommand->add_subcommand("show", "configuration and power state");
    show->callback([&] { command = [] { return RunMachineShow(); }; });
    CLI::App* powerOffCommand = machineCommand->add_subcommand("power-off", "power it off");
    powerOffCommand->callback([&] { command = [] { return RunMachinePowerOff(); }; });

    // metrics
    std::string textfileFolder;
    CLI::App* metrics =
        app.add_subcommand("metrics", "the card and the machine in the Prometheus text format");
    metrics->add_option("--textfile", textfileFolder,
                        "replace kestrel.prom in this folder (node_exporter's textfile "
                        "collector) instead of writing to standard output");
    metrics->callback([&] {
        command = [&] {
            // A stop ends the command at once, except while the text file replaces the old one.
            if (!textfileFolder.empty()) {
                // As in `test retention write`, the handler makes the first signal end the
                // program. When the metrics go to standard output, neither call is made.
                InstallStopSignals();
                SetStopHandler([] { EndByStopSignal(); });
            }
            return RunMetrics(textfileFolder);
        };
    });

    // selftest
    SelfTestOptions selfTestOptions;
    std::string flashLengthText;
    CLI::App* selftest = app.add_subcommand(
        "selftest", "identification, memory tests and a flash round trip; everything put back");
    selftest->add_option("--cycles", cyclesText, "cycles of the random-pattern test (default 3)")
        ->type_name("NUMBER")
        ->check(NumberCheck(0xFFFFFFFF));
    // The round trip starts at 0x80000, so its limit is what remains of the flash space: 0x1000000
    // - 0x80000 = 0xF80000 bytes. The start is itself a sector boundary, so rounding out moves
    // only the end: 1 byte takes one sector, 0x10001 bytes take two.
    selftest
        ->add_option("--flash-length", flashLengthText,
                     "bytes of the flash round trip at 0x80000 (default 0x80000), rounded out to "
                     "the 64 KiB sectors they touch")
        ->type_name("NUMBER")
        ->check(NumberCheck(FLASH_ADDRESS_SPACE - 0x80000));
#if KESTRELCTL_MEMORY_TESTS
    selftest->add_flag("--retention", selfTestOptions.retention,
                       "also write a pattern, power-cycle the machine and verify it (the "
                       "contents are restored)");
#endif
    selftest->callback([&] {
        // The check on the option gives only an upper limit, so 0 is refused here. An empty text
        // is tested first because it means that the option was not given.
        if (!flashLengthText.empty() && NumberValue(flashLengthText) == 0)
            throw CLI::ValidationError("--flash-length", "the round trip needs at least 1 byte");
        if (!cyclesText.empty()) {
            selfTestOptions.cycles = static_cast<std::uint32_t>(NumberValue(cyclesText));
            // As for `test random`: the test procedure takes 0 for no limit.
            if (selfTestOptions.cycles == 0)
                throw CLI::ValidationError("--cycles", "at least 1 cycle");
        }
        if (!flashLengthText.empty())
            selfTestOptions.flashLength = static_cast<std::uint32_t>(NumberValue(flashLengthText));
        command = [&] {
            InstallStopSignals();
            return RunSelfTest(selfTestOptions);
        };
    });

    // Every command takes --machine, also after its own arguments; every command that reports
    // something takes --json (serprog's document comes at its start, on one line).
    for (CLI::App* leaf : {
             // A new command must be added to this list to take these options after its own
             // arguments. The groups `test`, `retention`, `image`, `flash` and `machine` are
             // absent because they do no work themselves.
             info, dump, write, check, make, flashWrite, flashRead, serprog, init, show,
                 powerOffCommand, metrics, selftest
#if KESTRELCTL_MEMORY_TESTS
                 ,
                 random, alignment, perf, cyclic, march, retentionWrite, retentionVerify
#endif
         }) {
        // Bound to the same variable as the top-level option, so the code below need not know on
        // which side of the command the option stood.
        leaf->add_option("--machine", machine, kMachineHelp);
        leaf->add_flag("--allow-foreign-owner", allowForeignOwner, kForeignOwnerHelp);
        // The output of `metrics` has a fixed text format of its own, so --json is a usage error
        // there.
        if (leaf != metrics)
            leaf->add_flag("--json", json, "one JSON document on standard output");
    }

    // The order of the handlers matters: in CLI11 the help and version requests derive from
    // ParseError, and ParseError from std::runtime_error. With a base class first, a request for
    // help would end as a usage error.
    try {
        app.parse(argc, argv);
        // Checked here rather than by CLI11, so that an unknown command is named as such.
        if (!command)
            throw CLI::RequiredError("A command");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. Its return value is dropped because CLI11 has its own
        // code for each kind of error, while this program promises 2 for all of them.
        app.exit(e);
        if (AskedForJson(argc, argv)) {
            // JSON mode is normally set after a successful parse, which this path does not reach,
            // so it is switched on before the failure is noted and the document printed.
            SetJsonMode(true);
            NoteFailure(e.what(), std::nullopt);
            return PrintJsonDocument(EXIT_USAGE);
        }
        return EXIT_USAGE;
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "kestrelctl: %s\n", error.what());
        return EXIT_FAILURE;
    }
    // Comes before the first step that can fail with a message, so that the early returns below
    // also know whether to print a document.
    SetJsonMode(json);

    // The machine is chosen before anything reaches the Win32 layer, which boots it.
    if (!machine.empty())
        ::setenv("KESTREL_MACHINE", std::filesystem::absolute(machine).c_str(), 1);
    // The flag can only switch this on: without it, a value already in the environment stays as it
    // is.
    if (allowForeignOwner)
        ::setenv("KESTREL_ALLOW_FOREIGN_OWNER", "1", 1);
    InstallMachineLockWaits();
    // What a self-test that was killed or lost its power left changed is put back before the
    // command reaches the machine; the commands that only read or make files leave it.
    const bool opensMachine = !make->parsed() && !init->parsed() && !show->parsed();
    // Applies to reading commands such as `info` too. If the journal cannot be restored, the
    // program ends here and `command` does not run.
    try {
        if (opensMachine)
            RestoreLeftJournal();
    } catch (const JournalError& error) {
        const int failed = Fail(error.what());
        return JsonMode() ? PrintJsonDocument(failed) : failed;
    }
    // A self-test's restore would undo what these commands write into the memory meanwhile; the
    // flash commands wait for the updater's mutex, which a self-test holds.
    bool changesMemory = write->parsed();
#if KESTRELCTL_MEMORY_TESTS
    // A new command that writes module memory belongs in this list or in the line above it;
    // otherwise it runs without asking for the guard.
    for (const CLI::App* memoryTest : {random, alignment, perf, cyclic, march, retentionWrite})
        changesMemory = changesMemory || memoryTest->parsed();
#endif
    // Declared outside the `if` so that it lives until this function returns. Inside the block it
    // would be destroyed before `command` runs.
    CSelfTestGuard selfTestGuard;
    if (changesMemory) {
        // None means that the guard was obtained. Any other state says why not, and its text
        // becomes the failure message while the command is left undone.
        if (const SelfTestState state = selfTestGuard.Acquire(); state != SelfTestState::None) {
            const int failed = Fail(CSelfTestGuard::RefusalText(state));
            return JsonMode() ? PrintJsonDocument(failed) : failed;
        }
    }
    // Keeps this value when `command` throws, since the assignment below then does not take place;
    // the exception thus ends as status 1.
    int status = EXIT_FAILURE;
    try {
        status = command();
    } catch (const std::exception& error) {
        // A thread or buffer the system cannot give: the operation failed, said once.
        std::fprintf(stderr, "kestrelctl: %s\n", error.what());
        NoteFailure(error.what(), std::nullopt);
    }
    // The status of the command also goes into the document, and what PrintJsonDocument returns
    // becomes the exit status.
    return JsonMode() ? PrintJsonDocument(status) : status;
}

} // namespace

int main(int argc, char** argv) {
    // Finished as a separate statement, because the command may set the flag read in the next
    // line. By then the locals of RunCommandLine, the self-test guard among them, are already
    // destroyed. FinishStandardOutput has the last word on the exit status.
    const int status = RunCommandLine(argc, argv);
    return FinishStandardOutput(status, KeepsRunningOnClosedOutput());
}
