// The self-test's journal: whatever ends the self-test (a signal, a closed pipe, kill -9 in its
// memory or its flash phase), memory and flash end as they were; a journal folder or file that
// is not the user's own is refused and nothing is written through it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrel::testing::Pattern;
using kestrel::testing::RunningTool;
using kestrel::testing::SmallCard;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;

constexpr std::uint32_t kMemorySize = 4096;
constexpr std::uint32_t kFlashSize = 0x100000;

// A small card with known contents, and the self-test stopped at a phase by its test hook.
class JournalTest : public testing::Test {
protected:
    explicit JournalTest(const std::string& faults = "") : machine_(SmallCard(faults)) {
        machine_.Card().PokeMemory(0, Pattern(kMemorySize, 61));
        machine_.Card().PokeFlash(0, Pattern(kFlashSize, 62));
    }

    fs::path Journal() { return machine_.Machine().Folder() / "selftest-journal"; }

    std::unique_ptr<RunningTool> StartPaused(const std::string& phase) {
        auto tool = std::make_unique<RunningTool>(
            std::vector<std::string>{"selftest", "--cycles", "1", "--flash-length", "0x10000",
                                     "--machine", machine_.Machine().Folder().string()},
            std::vector<std::string>{"KESTREL_SELFTEST_PAUSE=" + phase});
        EXPECT_TRUE(tool->WaitForError("kestrelctl: paused in the " + phase + " phase\n"));
        // The phase has really changed what the journal must put back.
        if (phase == "memory")
            EXPECT_NE(machine_.Memory(0, kMemorySize), Pattern(kMemorySize, 61));
        else
            EXPECT_NE(machine_.Flash(0, kFlashSize), Pattern(kFlashSize, 62));
        return tool;
    }

    void ExpectAsBefore() {
        EXPECT_EQ(machine_.Memory(0, kMemorySize), Pattern(kMemorySize, 61));
        EXPECT_EQ(machine_.Flash(0, kFlashSize), Pattern(kFlashSize, 62));
        EXPECT_FALSE(fs::exists(Journal()));
    }

    ToolMachine machine_;
};

struct Interruption {
    const char* name;
    const char* phase;
    int signal; // 0: the reading end of standard output is closed
};

class InterruptedSelfTest : public JournalTest, public testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedSelfTest, PutsMemoryAndFlashBackBeforeItEnds) {
    const Interruption& c = GetParam();
    const std::unique_ptr<RunningTool> tool = StartPaused(c.phase);
    if (c.signal != 0)
        tool->Signal(c.signal);
    else
        tool->CloseOutput();
    tool->CloseInput();
    const ToolResult result = tool->Wait();

    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    if (c.signal != 0) {
        EXPECT_NE(result.out.find("not run, the self-test was stopped"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("[PASS] memory and flash as before, journal removed"),
                  std::string::npos)
            << result.out;
    } else {
        EXPECT_NE(result.err.find("could not be written to standard output"), std::string::npos)
            << result.err;
    }
    ExpectAsBefore();
}

std::vector<Interruption> Interruptions() {
    std::vector<Interruption> cases;
    for (const char* phase : {
#if KESTRELCTL_MEMORY_TESTS
             "memory",
#endif
                 "flash"
         }) {
        cases.push_back({"SIGINT", phase, SIGINT});
        cases.push_back({"SIGTERM", phase, SIGTERM});
        cases.push_back({"SIGHUP", phase, SIGHUP});
        cases.push_back({"ClosedPipe", phase, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kestrelctl, InterruptedSelfTest, testing::ValuesIn(Interruptions()),
                         [](const auto& info) {
                             return std::string(info.param.name) + "In" +
                                    (info.param.phase[0] == 'm' ? "Memory" : "Flash");
                         });

// A second signal while the journal is put back does not end the run early.
TEST_F(JournalTest, LaterSignalsAreHeldUntilEverythingIsPutBack) {
    const std::unique_ptr<RunningTool> tool = StartPaused("flash");
    tool->Signal(SIGINT);
    ASSERT_TRUE(tool->WaitForError("it ends by itself.\n"));
    tool->Signal(SIGTERM);
    ASSERT_TRUE(tool->WaitForError("it ends by itself.\nThe self-test puts"));
    const ToolResult result = tool->Wait();
    EXPECT_EQ(result.exitCode, 1);
    ExpectAsBefore();
}

// After kill -9 the journal stays; the next command that opens the machine puts it back first
// and says so, and `machine show` tells about it until then.
TEST_F(JournalTest, AfterKillTheNextCommandPutsEverythingBack) {
    for (const char* phase : {
#if KESTRELCTL_MEMORY_TESTS
             "memory",
#endif
                 "flash"
         }) {
        SCOPED_TRACE(phase);
        StartPaused(phase)->Signal(SIGKILL); // the destructor waits for its end

        ToolResult result = machine_.Run({"machine", "show"});
        EXPECT_NE(result.out.find("Self-test:     restore pending"), std::string::npos)
            << result.out;
        result = machine_.Run({"machine", "show", "--json"});
        EXPECT_NE(result.out.find(R"("selftest_journal": "pending")"), std::string::npos)
            << result.out;
        result = machine_.Run({"dump", "0", "4"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("an interrupted self-test left the module memory and the "
                                  "flash at 0x80000-0x8FFFF changed; they are put back"),
                  std::string::npos)
            << result.err;
        ExpectAsBefore();
        EXPECT_EQ(machine_.Run({"dump", "0", "4"}).err, "");
        EXPECT_NE(machine_.Run({"machine", "show"}).out.find("Self-test:     nothing to put back"),
                  std::string::npos);
    }
}

// A machine reset to the default gets nothing back from the machine it was.
TEST_F(JournalTest, AResetDiscardsAPendingRestore) {
    StartPaused("flash")->Signal(SIGKILL);
    machine_.Machine().Close();
    const ToolResult result = machine_.Run({"machine", "init", "--force"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Discarded the restore an interrupted self-test left pending.\n"),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(fs::exists(Journal()));
}

// While a self-test holds the memory, a write is refused (its restore would undo it); while a
// memory test holds the guard, a self-test does not start.
TEST_F(JournalTest, AWriteDuringASelfTestIsRefusedAndASelfTestWaitsForNoWriter) {
    {
        const std::unique_ptr<RunningTool> selftest = StartPaused("flash");
        const ToolResult write = machine_.Run({"write", "0", "AA"});
        EXPECT_EQ(write.exitCode, 1);
        EXPECT_NE(write.err.find("A self-test runs on this machine"), std::string::npos)
            << write.err;
        selftest->Signal(SIGINT);
        EXPECT_EQ(selftest->Wait().exitCode, 1);
        ExpectAsBefore();
    }
#if KESTRELCTL_MEMORY_TESTS
    RunningTool test({"test", "random", "--machine", machine_.Machine().Folder().string()});
    ASSERT_TRUE(test.WaitForOutput("Cycles: "));
    const ToolResult selftest =
        machine_.Run({"selftest", "--cycles", "1", "--flash-length", "0x10000"});
    EXPECT_EQ(selftest.exitCode, 1);
    EXPECT_NE(selftest.out.find("Another program changes the module memory of this machine"),
              std::string::npos)
        << selftest.out;
    test.Signal(SIGINT);
    test.Wait();
    EXPECT_EQ(machine_.Flash(0, kFlashSize), Pattern(kFlashSize, 62));
#endif
}

// --- a memory that can not hold what the self-test saved ------------------------------------

#if KESTRELCTL_MEMORY_TESTS

// Byte 0x10 keeps every bit the memory tests set in it; it was 0x00 when the journal saved it.
const std::string kStickyByte =
    "memory_transition_fails = [{ offset = 0x10, mask = 0xFF, direction = \"fall\" }]\n";
constexpr std::uint32_t kStickyOffset = 0x10;
const std::string kNotHeld = "The memory can not hold 1 byte of the saved contents (1 listed):";
const std::string kNotHeldLine = "0x00000010: expected 0x00, read 0x";
const std::string kChainedCoupling =
    "memory_coupling = [{ aggressor = 0x12, victim = 0x10, mask = 0xFF, kind = \"invert\" },\n"
    "                   { aggressor = 0x10, victim = 0x11, mask = 0xFF, kind = \"invert\" }]\n";

struct Lossy {
    const char* name;
    std::string faults;
    const char* killedIn;              // the phase of a kill -9; nullptr: the run ends by itself
    std::vector<std::string> messages; // in the report, or from the next command after a kill
    bool stickyByteLost;
    bool journalStays; // the flash could not be put back either
};

class LossyMemory : public JournalTest, public testing::WithParamInterface<Lossy> {
protected:
    LossyMemory() : JournalTest(GetParam().faults) {
        machine_.Card().PokeMemory(kStickyOffset, std::vector<std::uint8_t>{0x00});
    }

    // The memory as the journal saved it, but the sticky byte when it is lost.
    void ExpectMemoryAsBefore(bool stickyByteLost) {
        std::vector<std::uint8_t> before = Pattern(kMemorySize, 61);
        before[kStickyOffset] = 0x00;
        std::vector<std::uint8_t> now = machine_.Memory(0, kMemorySize);
        if (stickyByteLost) {
            EXPECT_NE(now[kStickyOffset], 0x00);
            now[kStickyOffset] = 0x00;
        }
        EXPECT_EQ(now, before);
    }
};

// Bytes that the memory can not hold fail the restore, listed, but the journal goes with
// everything else put back, so that the next command works; a coupled byte that the first pass
// of the restore changed gets its value in the second. A flash that can not be put back keeps
// the journal, the memory's lost bytes with it.
TEST_P(LossyMemory, TheRestorePutsBackWhatTheMemoryHoldsAndDropsTheJournalUnlessTheFlashFailed) {
    const Lossy& c = GetParam();
    std::string report;
    if (c.killedIn != nullptr) {
        StartPaused(c.killedIn)->Signal(SIGKILL);
        const ToolResult next = machine_.Run({"dump", "0", "4"});
        EXPECT_EQ(next.exitCode, c.stickyByteLost ? 1 : 0) << next.err;
        report = next.err;
    } else {
        const ToolResult run =
            machine_.Run({"selftest", "--cycles", "1", "--flash-length", "1", "--json"});
        EXPECT_EQ(run.exitCode, 1) << run.out;
        const nlohmann::json document = nlohmann::json::parse(run.out);
        for (const nlohmann::json& line : document["output"])
            report += line.get<std::string>() + "\n";
        const nlohmann::json& restore = document["results"].back();
        EXPECT_EQ(restore["check"], "memory and flash as before, journal removed");
        if (c.stickyByteLost) {
            EXPECT_EQ(restore["memory_not_held"]["count"], 1) << restore;
            EXPECT_EQ(restore["memory_not_held"]["listed"][0]["offset"], kStickyOffset);
            EXPECT_EQ(restore["memory_not_held"]["listed"][0]["expected"], 0x00);
        } else {
            EXPECT_FALSE(restore.contains("memory_not_held")) << restore;
        }
    }
    for (const std::string& message : c.messages)
        EXPECT_NE(report.find(message), std::string::npos) << message << "\n" << report;

    EXPECT_EQ(fs::exists(Journal()), c.journalStays);
    const ToolResult after = machine_.Run({"dump", "0", "4"});
    if (c.journalStays) {
        EXPECT_EQ(after.exitCode, 1);
        EXPECT_NE(after.err.find(kNotHeld + "\n" + kNotHeldLine), std::string::npos) << after.err;
        EXPECT_TRUE(fs::exists(Journal()));
        return;
    }
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.err, "");
    ExpectMemoryAsBefore(c.stickyByteLost);
    EXPECT_EQ(machine_.Flash(0, kFlashSize), Pattern(kFlashSize, 62));
}

std::vector<Lossy> LossyCases() {
    const std::string indent = "\n         ";
    return {
        // 0x12 changes 0x10, which changes 0x11: each pass of the restore puts back the byte
        // that the one before changed, until nothing differs.
        {"ChainedCoupling",
         kChainedCoupling,
         nullptr,
         {"  [PASS] contents restored and read back\n",
          "  [PASS] memory and flash as before, journal removed\n"},
         false,
         false},
        {"ChainedCouplingAfterKill",
         kChainedCoupling,
         "memory",
         {"an interrupted self-test left the module memory and the flash at 0x80000-0x8FFFF "
          "changed; they are put back from its journal.\n"},
         false,
         false},
        {"FailingTransitions",
         kStickyByte,
         nullptr,
         {"  [FAIL] contents restored and read back" + indent + kNotHeld + indent + kNotHeldLine,
          "  [FAIL] memory and flash as before, journal removed" + indent + kNotHeld + indent +
              kNotHeldLine,
          "No restore can put these bytes back; the journal is removed.\n"},
         true,
         false},
        {"Coupling",
         "memory_coupling = [{ aggressor = 0x10, victim = 0x11, mask = 0xFF, kind = \"invert\" "
         "}]\n",
         nullptr,
         {"  [PASS] contents restored and read back\n",
          "  [PASS] memory and flash as before, journal removed\n"},
         false,
         false},
        {"FailingTransitionsAfterKill",
         kStickyByte,
         "flash",
         {"An interrupted self-test left the module memory and the flash at 0x80000-0x8FFFF "
          "changed; they are put back from its journal as far as the memory holds them. " +
              kNotHeld + "\n" + kNotHeldLine,
          "No restore can put these bytes back; the journal is removed.\n"},
         true,
         false},
        {"FailingTransitionsAndAFlashThatDoesNotProgram",
         kStickyByte + "flash.program_fail_mask = 0x01\n",
         nullptr,
         {"  [FAIL] memory and flash as before, journal removed" + indent +
          "Can not write the saved flash sector at 0x80000 back."},
         true,
         true},
    };
}

INSTANTIATE_TEST_SUITE_P(Kestrelctl, LossyMemory, testing::ValuesIn(LossyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

// --- a journal that is not the user's own --------------------------------------------------

struct Planted {
    const char* name;
    bool asRoot; // needs another uid, so only where the test runs as root
    std::vector<std::string> args;
    // Makes the journal folder `journal` (or a link in its place) aiming at `victim`.
    std::function<void(const fs::path& journal, const fs::path& victim)> plant;
    std::string refusal;
};

class PlantedJournal : public JournalTest, public testing::WithParamInterface<Planted> {};

void MakeFolder(const fs::path& folder, mode_t mode) {
    ASSERT_EQ(::mkdir(folder.c_str(), mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

void WriteText(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// A pending journal of the given manifest lines, with files of zeros of the given sizes.
void PlantJournal(const fs::path& journal, const std::string& lines, std::size_t memory,
                  std::size_t flash) {
    MakeFolder(journal, 0700);
    WriteText(journal / "memory.bin", std::string(memory, '\0'), 0600);
    WriteText(journal / "flash.bin", std::string(flash, '\0'), 0600);
    WriteText(journal / "journal", "kestrel self-test journal 1\n" + lines, 0600);
}

TEST_P(PlantedJournal, IsRefusedNamingThePathAndNothingIsWrittenThroughIt) {
    const Planted& c = GetParam();
    if (c.asRoot && ::geteuid() != 0)
        GTEST_SKIP() << "another uid needs root";
    const fs::path victim = fs::path(machine_.File("victim"));
    fs::create_directories(victim);
    WriteText(victim / "memory.bin", "the victim's own", 0600);
    c.plant(Journal(), victim);

    std::vector<std::string> args = c.args;
    const ToolResult result = machine_.Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE((result.out + result.err).find(c.refusal), std::string::npos)
        << result.out << result.err;

    std::ifstream in(victim / "memory.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the victim's own");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), {}), 1);
    EXPECT_EQ(machine_.Memory(0, kMemorySize), Pattern(kMemorySize, 61));
    EXPECT_EQ(machine_.Flash(0, kFlashSize), Pattern(kFlashSize, 62));
}

std::vector<Planted> PlantedCases() {
    const std::string journal = "selftest-journal";
    return {
        {"FolderOfAnotherUser",
         true,
         {"selftest"},
         [](const fs::path& j, const fs::path&) {
             MakeFolder(j, 0700);
             ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0);
         },
         journal + " is refused: it belongs to uid 65534, not to this user (uid 0)"},
        {"FolderOpenToOthers",
         false,
         {"selftest"},
         [](const fs::path& j, const fs::path&) { MakeFolder(j, 0755); },
         journal + " is refused: its mode is 0755, not 0700"},
        {"LinkInPlaceOfTheFolder",
         false,
         {"selftest"},
         [](const fs::path& j, const fs::path& victim) { fs::create_directory_symlink(victim, j); },
         journal + " is refused: it is a symbolic link"},
        {"LinkInPlaceOfAFile",
         false,
         {"selftest"},
         [](const fs::path& j, const fs::path& victim) {
             MakeFolder(j, 0700);
             fs::create_symlink(victim / "memory.bin", j / "memory.bin");
         },
         journal + "/memory.bin is refused: it is not a plain file"},
        // Fields that do not hold together: refused before anything is put back.
        {"FlashRangeNotWholeSectors",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\nflash 524288 4096\n", 4096, 4096);
         },
         journal + "/journal is refused: its flash range of 0x1000 bytes at 0x80000 is not whole "
                   "64 KiB sectors"},
        {"FlashRangeNotOnASector",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\nflash 524289 65536\n", 4096, 65536);
         },
         journal + "/journal is refused: its flash range of 0x10000 bytes at 0x80001"},
        {"NegativeNumbers",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\nflash -65536 65536\n", 4096, 65536);
         },
         journal + "/journal is refused: it is not a journal of the self-test"},
        {"FilesOfOtherSizes",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\nflash 524288 65536\n", 4096, 4096);
         },
         journal + " is refused: its files do not have the sizes its manifest gives"},
        // Huge files (sparse, so cheap to make) are refused by their size, not read.
        {"HugeMemoryFile",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\n", 4096, 0);
             fs::resize_file(j / "memory.bin", std::uintmax_t{2} << 30);
         },
         journal + " is refused: its files do not have the sizes its manifest gives"},
        {"HugeManifest",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\n", 4096, 0);
             fs::resize_file(j / "journal", std::uintmax_t{2} << 30);
         },
         journal + "/journal is refused: it is not a journal of the self-test"},
        {"MemoryOfAnotherSize",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 100\nflash 524288 65536\n", 100, 65536);
         },
         journal + " failed: The module memory is no longer 100 bytes long."},
        {"SectorsPastTheFlash",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path&) {
             PlantJournal(j, "memory 4096\nflash 15728640 65536\n", 4096, 65536);
         },
         journal + " failed: The range 0xF00000-0xF0FFFF runs past the end of the flash"},
        {"LinkInAPendingJournal",
         false,
         {"dump", "0", "4"},
         [](const fs::path& j, const fs::path& victim) {
             MakeFolder(j, 0700);
             WriteText(j / "journal", "kestrel self-test journal 1\nmemory 4096\n", 0600);
             fs::create_symlink(victim / "memory.bin", j / "memory.bin");
         },
         journal + "/memory.bin is refused: it is a symbolic link"},
    };
}

INSTANTIATE_TEST_SUITE_P(Kestrelctl, PlantedJournal, testing::ValuesIn(PlantedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
