// `kestrelctl selftest`: identification, Wren's memory tests and a flash round trip through
// Plover's update path, with everything they change recorded in a journal first and put back
// from it however the run ends.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <DeviceClient.h>
#include <machine/machine.h>

#include "Commands.h"
#include "Console.h"
#include "FlashPart.h"
#include "ImageMaker.h"
#include "JsonOutput.h"
#include "SelfTestJournal.h"
#include "SelfTestRecord.h"
#include "StopSignals.h"
#if KESTRELCTL_MEMORY_TESTS
#include "MemoryTestRunner.h"
#include "Retention.h"
#endif
#include "Transfers.h"

namespace kestrel::tools {

namespace {

// The flash range of the interface module's firmware that the round trip reads and rewrites.
constexpr std::uint32_t FIRMWARE_ADDRESS = 0x80000;

constexpr const char* STOPPED = "the self-test was stopped";

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// The report: one line per check, with the details of a check indented below it. A report
// that can no longer be written (its pipe was closed) stops the run.
class CReport {
public:
    void Title(const std::string& title) { Print(title + "\n"); }

    void Section(const std::string& title) {
        m_section = title;
        Print("\n" + title + "\n");
    }

    bool Check(bool passed, const std::string& what) {
        ++m_nChecks;
        if (!passed)
            ++m_nFailed;
        m_checks.push_back({{"section", m_section}, {"check", what}, {"passed", passed}});
        Print(std::string("  [") + (passed ? "PASS" : "FAIL") + "] " + what + "\n");
        return passed;
    }

    // A field of its own on the last check's result for --json.
    void Attach(const char* key, Json value) { m_checks.back()[key] = std::move(value); }

    void Detail(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            Print("         " + text.substr(start, end - start) + "\n");
            start = end + 1;
        }
    }

    int Finish() {
        Record();
        if (m_nFailed == 0 && !m_bOutputLost) {
            Print("\nSelf-test passed: all " + std::to_string(m_nChecks) + " checks passed.\n");
            return EXIT_OK;
        }
        Print("\nSelf-test FAILED: " + std::to_string(m_nFailed) + " of " +
              std::to_string(m_nChecks) + " checks failed.\n");
        if (m_bOutputLost)
            PrintError(std::string_view("The self-test's report could not be written to standard "
                                        "output; the self-test stopped.\n"));
        return Fail("Self-test failed.");
    }

private:
    void Print(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (std::ferror(stdout) && !m_bOutputLost) {
            m_bOutputLost = true;
            RequestStop();
        }
    }

    // The outcome for --json, and in the machine folder for the metrics.
    void Record() {
        const bool passed = m_nFailed == 0 && !m_bOutputLost;
        if (JsonMode()) {
            Json& document = JsonDocument();
            document["machine"] = kestrel::machine::Machine::DefaultFolder().string();
            document["passed"] = passed;
            document["checks"] = m_nChecks;
            document["failed"] = m_nFailed;
            document["results"] = m_checks;
        }
        try {
            WriteSelfTestRecord(
                kestrel::machine::Machine::DefaultFolder(),
                {passed, m_nChecks, m_nFailed, static_cast<std::int64_t>(std::time(nullptr))});
        } catch (const std::exception& error) {
            PrintError(std::string("The self-test's outcome is not recorded: ") + error.what() +
                       "\n");
        }
    }

    int m_nChecks = 0;
    int m_nFailed = 0;
    bool m_bOutputLost = false;
    std::string m_section;
    Json m_checks = Json::array();
};

// Checks in order: once one failed (when they build on each other) or a stop came, the others
// are failed checks that say why they were not run.
class CChecks {
public:
    CChecks(CReport& report, bool bChained, std::string notRunBecause = {})
        : m_report(report), m_bChained(bChained), m_notRunBecause(std::move(notRunBecause)) {}

    bool Run(const std::string& name, const std::function<bool(std::string& detail)>& check) {
        if (m_notRunBecause.empty() && StopRequested())
            m_notRunBecause = STOPPED;
        if (!m_notRunBecause.empty())
            return m_report.Check(false, name + ": not run, " + m_notRunBecause);
        std::string detail;
        if (m_report.Check(check(detail), name))
            return true;
        m_report.Detail(detail);
        if (m_bChained)
            m_notRunBecause = "an earlier check failed";
        return false;
    }

private:
    CReport& m_report;
    const bool m_bChained;
    std::string m_notRunBecause;
};

// Test hook: with KESTREL_SELFTEST_PAUSE=<phase> the self-test says on standard error that it
// is in the phase ("memory": the memory holds test patterns; "flash": the round trip has
// erased its first sector and programmed a page) and waits there until its standard input
// ends, so that a test can signal, kill or cut it off at that point.
void PauseForTest(std::string_view phase) {
    const char* wanted = std::getenv("KESTREL_SELFTEST_PAUSE");
    if (wanted == nullptr || phase != wanted)
        return;
    PrintError("kestrelctl: paused in the " + std::string(phase) + " phase\n");
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

// Plover's device for the round trip, with the test hook once the first page is programmed.
class CRoundTripDevice : public CIfDevice {
protected:
    BOOL IoControl(DWORD dwCode, LPVOID pInput, DWORD dwInput, LPVOID pOutput,
                   DWORD dwOutput) override {
        if (!m_bPauseReached && m_dwDone.load() >= FLASH_PAGE_SIZE) {
            m_bPauseReached = true;
            PauseForTest("flash");
        }
        return CIfDevice::IoControl(dwCode, pInput, dwInput, pOutput, dwOutput);
    }

private:
    bool m_bPauseReached = false;
};

// A transfer with its messages kept for the report rather than shown at once.
class CQuietHost : public CTransferHost {
public:
    void SetPhaseText(LPCWSTR) override {}
    void ShowError(LPCWSTR pszMessage) override { m_errors += ToUtf8(pszMessage) + "\n"; }
    std::string m_errors;
};

// Writing the saved sectors back unchanged would pass even where the flash ignores every erase
// and program (a protection the status does not show, a worn part). So the first sector is
// erased and its first page programmed with the inverse of the saved bytes first: afterwards the
// page holds that inverse and the rest of the sector reads 0xFF, or nothing took effect.
bool ProbeEraseAndProgram(std::uint32_t address, const std::vector<std::uint8_t>& saved,
                          std::string& detail) {
    std::vector<std::uint8_t> expected(FLASH_SECTOR_SIZE, 0xFF);
    for (std::size_t i = 0; i < FLASH_PAGE_SIZE && i < saved.size(); ++i)
        expected[i] = static_cast<std::uint8_t>(~saved[i]);
    CIfDevice device;
    std::vector<std::uint8_t> after(FLASH_SECTOR_SIZE);
    if (!device.WriteFlash(expected.data(), FLASH_PAGE_SIZE, address) ||
        !device.ReadFlash(after.data(), FLASH_SECTOR_SIZE, address)) {
        detail = WithLastError("The flash did not take the erase and the program.");
        return false;
    }
    if (after != expected) {
        detail = "The sector does not read as erased and programmed: the flash ignored them.";
        return false;
    }
    return true;
}

// The whole sectors a round trip of `length` bytes from the firmware address touches.
FlashSectors RoundTripSectors(std::uint32_t length) {
    const std::uint64_t end = std::uint64_t{FIRMWARE_ADDRESS} + length;
    const std::uint64_t rounded =
        (end + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE * FLASH_SECTOR_SIZE;
    return {FIRMWARE_ADDRESS, static_cast<std::uint32_t>(rounded - FIRMWARE_ADDRESS)};
}

std::string SectorsText(const FlashSectors& sectors) {
    return Hex(sectors.address) + "-" + Hex(sectors.address + sectors.length - 1);
}

// Reads the whole module memory into `memory`.
bool SaveMemory(const DeviceInfo& info, std::vector<std::uint8_t>& memory, CReport& report) {
    CChecks checks(report, true);
    if (!checks.Run("memory size known", [&](std::string& detail) {
            detail = "memory size: n/a";
            return info.memorySize && *info.memorySize != 0;
        }))
        return false;
    const DWORD dwSize = *info.memorySize;
    return checks.Run(
        "memory contents saved (" + std::to_string(dwSize) + " bytes)", [&](std::string& detail) {
            const CDeviceHandle device;
            memory.resize(dwSize);
            DWORD dwRead = 0;
            detail = WithLastError("Can not read SRAM.");
            return ReadMemory(device, 0, memory.data(), dwSize, &dwRead) && dwRead == dwSize;
        });
}

// Checks the flash and reads the round trip's sectors into `saved`.
bool SaveFlash(const FlashSectors& sectors, const DeviceInfo& info, const CUpdaterLock& updater,
               SavedContents& saved, CReport& report) {
    CChecks checks(report, true);
    CIfDevice device;
    std::optional<FlashPart> part;
    const bool ready = checks.Run("the card is one that Plover updates", [&](std::string&) {
        return info.deviceId && info.supported.value_or(false);
    }) && checks.Run("the programming interface is free", [&](std::string& detail) {
        detail = updater.Problem();
        return updater.IsHeld() != FALSE;
    }) && checks.Run("the flash answers", [&](std::string& detail) {
        part = ProbeFlash(device, detail);
        return part.has_value();
    });
    if (part)
        report.Detail("JEDEC ID " + JedecText(part->jedecId) + ", " + Hex(part->capacity) +
                      " bytes");
    return ready &&
           checks.Run("sectors " + SectorsText(sectors) + " are not write-protected",
                      [&](std::string& detail) {
                          detail = "Block protection: " + ProtectionText(part->protection);
                          return !part->protection.Covers(sectors.address, sectors.length);
                      }) &&
           checks.Run("the round trip " + SectorsText(sectors) + " lies inside the flash",
                      [&](std::string& detail) {
                          detail = RangeProblem(*part, sectors.address, sectors.length);
                          return detail.empty();
                      }) &&
           checks.Run("flash sectors " + SectorsText(sectors) + " saved", [&](std::string& detail) {
               std::vector<std::uint8_t> flash(sectors.length);
               detail = "Can not save firmware.";
               if (!device.ReadFlash(flash.data(), sectors.length, sectors.address))
                   return false;
               saved.sectors = sectors;
               saved.flash = std::move(flash);
               return true;
           });
}

#if KESTRELCTL_MEMORY_TESTS
void RunMemoryTests(const SelfTestOptions& options, DWORD dwSize, CChecks& checks) {
    struct Step {
        TestOptions test;
        std::string name;
    };
    const Step steps[] = {
        {{TestKind::Random, options.cycles, {}},
         "random patterns, " + std::to_string(options.cycles) +
             (options.cycles == 1 ? " cycle" : " cycles")},
        {{TestKind::Alignment, std::nullopt, {}}, "alignment"},
        {{TestKind::Performance, std::nullopt, {}}, "throughput"},
    };
    for (const Step& step : steps) {
        checks.Run(
            step.name + " on " + std::to_string(dwSize) + " bytes", [&](std::string& detail) {
                const MemoryTestResult result = RunMemoryTest(
                    step.test, [&](std::u16string_view text) { detail += ToUtf8(text); });
                // The random-pattern test's count shows once, at its end.
                if (step.test.kind == TestKind::Random && result.passed)
                    detail = "Cycles: " + std::to_string(result.cycles);
                while (!detail.empty() && detail.front() == '\n')
                    detail.erase(0, 1);
                if (result.stopped)
                    detail += "\n(stopped)";
                return result.passed && !result.stopped &&
                       (step.test.kind != TestKind::Random || result.cycles >= options.cycles);
            });
        if (&step == &steps[0])
            PauseForTest("memory");
    }
}
#else
void RunMemoryTests(const SelfTestOptions&, DWORD, CChecks& checks) {
    checks.Run("memory tests", [](std::string& detail) {
        detail = "Wren's test procedures are not part of this build.";
        return false;
    });
}
#endif

// A restore's check, with the bytes the memory does not hold in its details and its result.
bool ReportRestore(const RestoreResult& result, const std::string& what, CReport& report) {
    if (report.Check(result.AsBefore(), what))
        return true;
    report.Detail(result.Text());
    if (result.unheld.count == 0)
        return false;
    Json listed = Json::array();
    for (const UnheldByte& byte : result.unheld.listed)
        listed.push_back({{"offset", byte.offset}, {"expected", byte.saved}, {"read", byte.read}});
    report.Attach("memory_not_held", {{"count", result.unheld.count}, {"listed", listed}});
    return false;
}

void RunMemoryPhase(const SelfTestOptions& options, const CSelfTestJournal& journal,
                    CReport& report) {
    report.Section("Module memory");
    const std::vector<std::uint8_t>& saved = journal.Saved().memory;
    CChecks tests(report, false, saved.empty() ? "the contents were not saved" : "");
    RunMemoryTests(options, static_cast<DWORD>(saved.size()), tests);
    if (saved.empty())
        return;
    ReportRestore(journal.RestoreMemory(), "contents restored and read back", report);
}

#if KESTRELCTL_MEMORY_TESTS
void RunRetentionPhase(CReport& report) {
    report.Section("Retention over a power cycle");
    for (const SelfTestCheck& check : RunRetentionSelfTest()) {
        report.Check(check.passed, check.what);
        if (!check.detail.empty())
            report.Detail(check.detail);
    }
}
#else
void RunRetentionPhase(CReport& report) {
    report.Check(false, "retention: the memory test procedures are not part of this build");
}
#endif

void RunFlashPhase(const SelfTestOptions& options, const DeviceInfo& info,
                   CSelfTestJournal& journal, CReport& report) {
    const FlashSectors sectors = RoundTripSectors(options.flashLength);
    report.Section("Flash round trip at " + Hex(FIRMWARE_ADDRESS) + " (" +
                   Hex(options.flashLength) + " bytes, sectors " + SectorsText(sectors) + ")");
    const SavedContents& saved = journal.Saved();
    CChecks checks(report, true, saved.sectors ? "" : "the flash was not saved");
    std::string image;
    checks.Run("image of the sectors made", [&](std::string& detail) {
        try {
            image =
                journal
                    .WriteFile("firmware.pci",
                               MakeFirmwareImage(saved.flash, info.deviceId.value_or(0),
                                                 sectors.address, info.firmwareVersion.value_or(0)))
                    .string();
            return true;
        } catch (const JournalError& error) {
            detail = error.what();
            return false;
        }
    });
    checks.Run("the flash takes an erase and a program at " + Hex(sectors.address),
               [&](std::string& detail) {
                   return ProbeEraseAndProgram(sectors.address, saved.flash, detail);
               });
    checks.Run("image written back, with read-back", [&](std::string& detail) {
        CRoundTripDevice device;
        CTransfer transfer(device, TRANSFER_FILE_TO_FLASH, ToUtf16(image).c_str(), 0, 0);
        CQuietHost host;
        const bool written = transfer.Run(host) != FALSE;
        detail = host.m_errors;
        return written;
    });
    checks.Run("flash unchanged", [&](std::string& detail) {
        CIfDevice device;
        std::vector<std::uint8_t> after(sectors.length);
        detail = "The flash does not hold the saved sectors.";
        return device.ReadFlash(after.data(), sectors.length, sectors.address) &&
               after == saved.flash;
    });
}

// Puts everything back from the journal and removes it. Bytes that the memory can not hold
// fail the check, but the journal goes: no later restore could put them back either.
void RunRestore(CSelfTestJournal& journal, CReport& report) {
    report.Section("Restore");
    const RestoreResult result = journal.Finish();
    if (ReportRestore(result, "memory and flash as before, journal removed", report))
        return;
    if (result.done) {
        report.Detail(UNHELD_JOURNAL_REMOVED);
        return;
    }
    Fail("Not everything is put back: " + result.Text() + "\nThe journal stays in " +
         CSelfTestJournal::FolderPath().string() + "; the next command puts it back.");
}

} // namespace

int RunSelfTest(const SelfTestOptions& options) {
    KeepRunningOnClosedOutput();
    CReport report;
    report.Title("Kestrel self-test on the machine in " +
                 kestrel::machine::Machine::DefaultFolder().string());

    report.Section("Identification");
    const DeviceInfo info = ReadDeviceInfo();
    report.Detail(FormatDeviceInfo(info));
    if (!report.Check(info.present, "the card answers")) {
        report.Detail(std::string(NO_SRAM_DEVICE));
        return report.Finish();
    }
    report.Check(info.deviceId && info.firmwareVersion && info.memorySize && info.jedecId,
                 "identification complete");

    // Held for the whole run, so that no other program changes the flash between its copy in
    // the journal and its restore.
    CUpdaterLock updater;
    updater.Acquire();
    report.Section("Saving what the self-test changes");
    std::unique_ptr<CSelfTestJournal> journal;
    try {
        journal = CSelfTestJournal::Begin();
    } catch (const JournalError& error) {
        report.Check(false, "journal ready");
        report.Detail(error.what());
        return report.Finish();
    }
    SavedContents saved;
    const bool memorySaved = SaveMemory(info, saved.memory, report);
    if (!memorySaved)
        saved.memory.clear();
    SaveFlash(RoundTripSectors(options.flashLength), info, updater, saved, report);
    try {
        journal->Record(std::move(saved));
    } catch (const JournalError& error) {
        report.Check(false, "journal written");
        report.Detail(error.what());
        RunRestore(*journal, report);
        return report.Finish();
    }
    report.Check(true, "journal written");
    report.Detail("Kept in " + CSelfTestJournal::FolderPath().string() +
                  " until everything is put back.");
    // From the first change on, a signal stops the run but never ends it before the restore.
    HoldStopSignals(
        "The self-test puts the module memory and the flash back; it ends by itself.\n");

    RunMemoryPhase(options, *journal, report);
    if (options.retention && !StopRequested())
        RunRetentionPhase(report);
    RunFlashPhase(options, info, *journal, report);
    RunRestore(*journal, report);
    return report.Finish();
}

} // namespace kestrel::tools
