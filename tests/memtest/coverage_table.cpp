// The coverage table of the README: for each memory test and each fault class of the SRAM
// fault models, how many of 20 seeded placements of the fault one run of the test finds.
//   memtest_coverage --check README.md   fails, showing both tables, when the README differs
//   memtest_coverage --write README.md   puts the table into the README (scripts/coverage-table)
// Every placement is a fresh test machine with the fault in its machine.toml, booted with the
// driver; the tests run through the driver as the programs run them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "MarchTest.h"
#include "MemoryTests.h"
#include "RetentionTest.h"
#include "TestHost.h"

namespace {

namespace fs = std::filesystem;
using kestrel::kernel::System;
using kestrel::testing::TestMachine;

constexpr int PLACEMENTS = 20;
// Small enough to run every placement quickly, large enough for nine address lines and for
// coupled cells far apart and next to each other. A battery acts on the whole default memory.
constexpr std::uint32_t MEMORY_SIZE = 512;
constexpr std::uint32_t BATTERY_MEMORY_SIZE = 512 * 1024;

constexpr const char* BEGIN_MARKER = "<!-- coverage-table:begin -->";
constexpr const char* END_MARKER = "<!-- coverage-table:end -->";

enum class FaultClass {
    StuckAt0,
    StuckAt1,
    TransitionRise,
    TransitionFall,
    CouplingInvert,
    CouplingSet,
    CouplingClear,
    AddressLine,
    DeadBattery,
    WeakBattery,
};

constexpr FaultClass FAULT_CLASSES[] = {
    FaultClass::StuckAt0,       FaultClass::StuckAt1,       FaultClass::TransitionRise,
    FaultClass::TransitionFall, FaultClass::CouplingInvert, FaultClass::CouplingSet,
    FaultClass::CouplingClear,  FaultClass::AddressLine,    FaultClass::DeadBattery,
    FaultClass::WeakBattery,
};

const char* ColumnTitle(FaultClass fault) {
    switch (fault) {
    case FaultClass::StuckAt0:
        return "stuck-at 0";
    case FaultClass::StuckAt1:
        return "stuck-at 1";
    case FaultClass::TransitionRise:
        return "transition 0→1";
    case FaultClass::TransitionFall:
        return "transition 1→0";
    case FaultClass::CouplingInvert:
        return "coupling invert";
    case FaultClass::CouplingSet:
        return "coupling set";
    case FaultClass::CouplingClear:
        return "coupling clear";
    case FaultClass::AddressLine:
        return "open address line";
    case FaultClass::DeadBattery:
        return "dead battery";
    case FaultClass::WeakBattery:
        return "weak battery";
    }
    return "";
}

bool IsBattery(FaultClass fault) {
    return fault == FaultClass::DeadBattery || fault == FaultClass::WeakBattery;
}

// The card lines of one placement: the fault at an address drawn from the seed. Coupled cells
// lie 1 to 16 bytes apart, the victim above the aggressor for even seeds and below for odd ones;
// the coupling acts on a rise or a fall of the aggressor.
std::string PlaceFault(FaultClass fault, unsigned seed) {
    std::mt19937 random(seed * 16 + static_cast<unsigned>(fault));
    auto below = [&](std::uint32_t limit) {
        return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random);
    };
    const std::uint32_t offset = below(MEMORY_SIZE);
    const unsigned bit = below(8);
    std::ostringstream card;
    card << "[[card]]\n";
    auto cell = [&](const char* key, const char* more) {
        card << "memory_size = " << MEMORY_SIZE << "\n"
             << key << " = [{ offset = " << offset << ", mask = " << (1u << bit) << more << " }]\n";
    };
    auto coupling = [&](const char* kind) {
        const std::uint32_t distance = 1 + below(16);
        const bool above = seed % 2 == 0;
        const std::uint32_t victim =
            above ? (offset + distance < MEMORY_SIZE ? offset + distance : offset - distance)
                  : (offset >= distance ? offset - distance : offset + distance);
        card << "memory_size = " << MEMORY_SIZE << "\n"
             << "memory_coupling = [{ aggressor = " << offset << ", victim = " << victim
             << ", mask = " << (1u << bit) << ", kind = \"" << kind << "\", on = \""
             << (below(2) == 0 ? "rise" : "fall") << "\" }]\n";
    };
    switch (fault) {
    case FaultClass::StuckAt0:
        cell("memory_stuck_at_0", "");
        break;
    case FaultClass::StuckAt1:
        cell("memory_stuck_at_1", "");
        break;
    case FaultClass::TransitionRise:
        cell("memory_transition_fails", ", direction = \"rise\"");
        break;
    case FaultClass::TransitionFall:
        cell("memory_transition_fails", ", direction = \"fall\"");
        break;
    case FaultClass::CouplingInvert:
        coupling("invert");
        break;
    case FaultClass::CouplingSet:
        coupling("set");
        break;
    case FaultClass::CouplingClear:
        coupling("clear");
        break;
    case FaultClass::AddressLine:
        card << "memory_size = " << MEMORY_SIZE << "\n"
             << "memory_alias_mask = " << (1u << below(9)) << "\n";
        break;
    case FaultClass::DeadBattery:
    case FaultClass::WeakBattery:
        card << "memory_size = " << BATTERY_MEMORY_SIZE << "\n"
             << "battery = \"" << (fault == FaultClass::DeadBattery ? "dead" : "weak") << "\"\n"
             << "battery_seed = " << seed + 1 << "\n";
        break;
    }
    return card.str();
}

// A host that keeps the last text a Wren test showed.
class OutputHost : public CTestHost {
public:
    void SetOutputText(LPCWSTR pszText) override { m_text = pszText; }
    void RestoreIdleControls() override {}
    UINT_PTR StartCycleTimer() override { return 1; }
    void KillCycleTimer(UINT_PTR) override {}
    LogFileChooser GetLogFileChooser() override {
        return [](CString&) { return FALSE; };
    }
    bool ShowedFailure() const { return m_text.find(u"failed") != std::u16string::npos; }

private:
    std::u16string m_text;
};

// One run of one of Wren's tests with the placement's seed; the random-pattern test runs one
// cycle.
bool WrenTestFinds(TESTPROC pfnTest, unsigned seed) {
    OutputHost host;
    CTestSession* session = new CTestSession(seed);
    session->AttachHost(&host);
    session->m_nCycleLimit.store(1);
    session->m_bRunning.store(TRUE);
    pfnTest(session->WorkerParam());
    session->DetachHost();
    session->Release();
    return host.ShowedFailure();
}

bool MarchFinds(MARCH_ALGORITHM algorithm, UINT nWidth) {
    const CDeviceHandle device;
    CMarchTest test(device, algorithm, nWidth);
    return test.Run() && test.Failures().Count() != 0;
}

bool RetentionFinds(TestMachine& machine, unsigned seed) {
    RETENTION_RECORD record{};
    CString strError;
    {
        const CDeviceHandle device;
        if (!WriteRetentionPattern(device, seed, record, strError)) {
            return false;
        }
    }
    System::Get().PowerOff();
    System::Boot(machine.Reopen());
    const CDeviceHandle device;
    RETENTION_RESULT result;
    return VerifyRetentionPattern(device, record, result, strError) && result.ullBitsLost != 0;
}

struct Row {
    const char* title;
    // Whether one run finds the placed fault; empty: the test does not look for faults.
    std::function<bool(TestMachine&, unsigned)> finds;
    bool powerCycles = false; // only a test across a power cycle can meet the battery
};

std::vector<Row> Rows() {
    auto march = [](MARCH_ALGORITHM algorithm, UINT nWidth) {
        return [=](TestMachine&, unsigned) { return MarchFinds(algorithm, nWidth); };
    };
    return {
        {"Random patterns (Wren), one cycle",
         [](TestMachine&, unsigned seed) { return WrenTestFinds(RandomPatternTestThread, seed); }},
        {"Alignment (Wren)",
         [](TestMachine&, unsigned seed) { return WrenTestFinds(AlignmentTestThread, seed); }},
        {"Cyclic write 1st byte (Wren)", {}},
        {"Performance (Wren)", {}},
        {"`test march`, March C-, 8-bit", march(MARCH_C_MINUS, 1)},
        {"`test march`, March C-, 16-bit", march(MARCH_C_MINUS, 2)},
        {"`test march`, March C-, 32-bit", march(MARCH_C_MINUS, 4)},
        {"`test march`, March B, 8-bit", march(MARCH_B, 1)},
        {"`test march`, March SS, 8-bit", march(MARCH_SS, 1)},
        {"`test retention`", RetentionFinds, true},
    };
}

std::string Cell(const Row& row, FaultClass fault) {
    if (!row.finds || (IsBattery(fault) && !row.powerCycles)) {
        return "–";
    }
    int found = 0;
    for (int seed = 0; seed < PLACEMENTS; ++seed) {
        TestMachine machine(PlaceFault(fault, static_cast<unsigned>(seed)));
        System::Boot(machine.Machine());
        found += row.finds(machine, static_cast<unsigned>(seed)) ? 1 : 0;
        System::Shutdown();
    }
    return std::to_string(found) + "/" + std::to_string(PLACEMENTS);
}

std::string MakeTable() {
    std::string table = "| Test |";
    std::string rule = "|---|";
    for (FaultClass fault : FAULT_CLASSES) {
        table += std::string(" ") + ColumnTitle(fault) + " |";
        rule += "---|";
    }
    table += "\n" + rule + "\n";
    for (const Row& row : Rows()) {
        table += std::string("| ") + row.title + " |";
        for (FaultClass fault : FAULT_CLASSES) {
            table += " " + Cell(row, fault) + " |";
            std::fprintf(stderr, ".");
        }
        table += "\n";
    }
    std::fprintf(stderr, "\n");
    return table;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Usage() {
    std::fprintf(stderr, "usage: memtest_coverage --check|--write README.md\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return Usage();
    }
    const std::string mode = argv[1];
    const fs::path readme = argv[2];
    if (mode != "--check" && mode != "--write") {
        return Usage();
    }
    const std::string text = ReadText(readme);
    const std::size_t begin = text.find(BEGIN_MARKER);
    const std::size_t end = text.find(END_MARKER);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        std::fprintf(stderr, "%s: no %s ... %s block\n", readme.c_str(), BEGIN_MARKER, END_MARKER);
        return 1;
    }
    const std::size_t tableStart = begin + std::string(BEGIN_MARKER).size() + 1;
    const std::string committed = text.substr(tableStart, end - tableStart);
    const std::string table = MakeTable();

    if (mode == "--check") {
        if (table == committed) {
            return 0;
        }
        std::fprintf(stderr,
                     "%s: the coverage table differs from what the tests find; "
                     "scripts/coverage-table updates it.\nIn the README:\n%s\nFound:\n%s",
                     readme.c_str(), committed.c_str(), table.c_str());
        return 1;
    }
    // Written beside and renamed, so that a failed write leaves the README as it was.
    const std::string updated = text.substr(0, tableStart) + table + text.substr(end);
    const fs::path temporary = readme.string() + ".coverage-new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << updated;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write\n", temporary.c_str());
            return 1;
        }
    }
    fs::rename(temporary, readme);
    std::printf("%s", table.c_str());
    return 0;
}
