// `kestrelctl selftest`: identification, Wren's memory tests with the memory's contents saved
// before and restored after, and a flash round trip that leaves the flash as it was.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <DeviceClient.h>
#include <machine/machine.h>

#include "Commands.h"
#include "Console.h"
#include "ImageMaker.h"
#include "StopSignals.h"
#if KESTRELCTL_MEMORY_TESTS
#include "MemoryTestRunner.h"
#include "Retention.h"
#endif
#include "Transfers.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

// The flash range of the interface module's firmware that the round trip reads and rewrites.
constexpr std::uint32_t FIRMWARE_ADDRESS = 0x80000;

// The report: one line per check, with the details of a check indented below it.
class CReport {
public:
    void Section(const std::string& title) { std::printf("\n%s\n", title.c_str()); }

    bool Check(bool passed, const std::string& what) {
        ++m_nChecks;
        if (!passed)
            ++m_nFailed;
        std::printf("  [%s] %s\n", passed ? "PASS" : "FAIL", what.c_str());
        std::fflush(stdout);
        return passed;
    }

    void Detail(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::printf("         %s\n", text.substr(start, end - start).c_str());
            start = end + 1;
        }
        std::fflush(stdout);
    }

    int Finish() {
        if (m_nFailed == 0) {
            std::printf("\nSelf-test passed: all %d checks passed.\n", m_nChecks);
            return EXIT_OK;
        }
        std::printf("\nSelf-test FAILED: %d of %d checks failed.\n", m_nFailed, m_nChecks);
        std::fflush(stdout);
        return Fail("Self-test failed.");
    }

private:
    int m_nChecks = 0;
    int m_nFailed = 0;
};

// Collects a transfer's failure messages as the report's details.
std::string TransferErrors(const std::vector<std::u16string>& errors) {
    std::string text;
    for (const std::u16string& error : errors)
        text += ToUtf8(error) + "\n";
    return text;
}

// A transfer with its messages kept for the report rather than shown at once.
class CQuietHost : public CTransferHost {
public:
    void SetPhaseText(LPCWSTR) override {}
    void ShowError(LPCWSTR pszMessage) override { m_errors.emplace_back(pszMessage); }
    std::vector<std::u16string> m_errors;
};

bool RunQuietTransfer(BYTE nMode, const fs::path& file, DWORD dwLength, DWORD dwOffset,
                      std::string& errors) {
    CIfDevice device;
    CTransfer transfer(device, nMode, ToUtf16(file.string()).c_str(), dwLength, dwOffset);
    CQuietHost host;
    const BOOL bDone = transfer.Run(host);
    errors = TransferErrors(host.m_errors);
    return bDone != FALSE;
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

#if KESTRELCTL_MEMORY_TESTS
void RunMemoryTests(const SelfTestOptions& options, DWORD dwSize, CReport& report) {
    struct Step {
        TestOptions test;
        std::string name;
    };
    const Step steps[] = {
        {{TestKind::Random, options.cycles, {}},
         "random patterns, " + std::to_string(options.cycles) + " cycles"},
        {{TestKind::Alignment, std::nullopt, {}}, "alignment"},
        {{TestKind::Performance, std::nullopt, {}}, "throughput"},
    };
    for (const Step& step : steps) {
        if (StopRequested()) {
            report.Check(false, step.name + ": not run, the self-test was stopped");
            continue;
        }
        std::string output;
        const MemoryTestResult result =
            RunMemoryTest(step.test, [&](std::u16string_view text) { output += ToUtf8(text); });
        // The random-pattern test's count shows once, at its end.
        if (step.test.kind == TestKind::Random && result.passed)
            output = "Cycles: " + std::to_string(result.cycles);
        const bool passed = result.passed && !result.stopped &&
                            (step.test.kind != TestKind::Random || result.cycles >= options.cycles);
        report.Check(passed, step.name + " on " + std::to_string(dwSize) + " bytes" +
                                 (result.stopped ? " (stopped)" : ""));
        while (!output.empty() && output.front() == '\n')
            output.erase(0, 1);
        report.Detail(output);
    }
}
#else
void RunMemoryTests(const SelfTestOptions&, DWORD, CReport& report) {
    report.Check(false, "memory tests: Wren's test procedures are not part of this build");
}
#endif

void RunMemoryPhase(const SelfTestOptions& options, const DeviceInfo& info, CReport& report) {
    report.Section("Module memory");
    if (!info.memorySize || *info.memorySize == 0) {
        report.Check(false, "memory size: n/a");
        return;
    }
    const DWORD dwSize = *info.memorySize;
    const CDeviceHandle device;
    std::unique_ptr<BYTE[]> saved(new (std::nothrow) BYTE[dwSize]);
    std::unique_ptr<BYTE[]> check(new (std::nothrow) BYTE[dwSize]);
    if (!saved || !check) {
        report.Check(false, "saving the contents: Can not allocate memory buffer.");
        return;
    }
    DWORD dwRead = 0;
    if (!report.Check(ReadMemory(device, 0, saved.get(), dwSize, &dwRead) && dwRead == dwSize,
                      "contents saved (" + std::to_string(dwSize) + " bytes)")) {
        report.Detail(WithLastError("Can not read SRAM."));
        return;
    }

    // A copy on disk, so that the contents survive even a program that is killed meanwhile.
    const fs::path backup =
        fs::temp_directory_path() / ("kestrel-sram-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(backup, std::ios::binary)
        .write(reinterpret_cast<const char*>(saved.get()), dwSize);
    report.Detail("A copy of the contents is kept in " + backup.string() +
                  " until they are restored.");

    RunMemoryTests(options, dwSize, report);

    DWORD dwWritten = 0;
    const bool written =
        WriteMemory(device, 0, saved.get(), dwSize, &dwWritten) && dwWritten == dwSize;
    const std::string error = written ? "" : WithLastError("Can not write to SRAM.");
    const bool restored = written && ReadMemory(device, 0, check.get(), dwSize, &dwRead) &&
                          dwRead == dwSize &&
                          std::equal(saved.get(), saved.get() + dwSize, check.get());
    if (report.Check(restored, "contents restored and read back")) {
        std::error_code ignored;
        fs::remove(backup, ignored);
    } else {
        report.Detail(error.empty() ? "The memory does not hold the saved contents." : error);
        report.Detail("The saved contents stay in " + backup.string() + ".");
    }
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

void RunFlashPhase(const SelfTestOptions& options, const DeviceInfo& info, CReport& report) {
    char title[96];
    std::snprintf(title, sizeof(title), "Flash round trip at 0x%X (%u bytes)", FIRMWARE_ADDRESS,
                  options.flashLength);
    report.Section(title);
    if (!report.Check(info.deviceId && info.supported.value_or(false),
                      "the card is one that Plover updates"))
        return;
    const CUpdaterLock updater;
    if (!report.Check(updater.IsHeld() != FALSE, "the programming interface is free")) {
        report.Detail(ToUtf8(PloverString(105)));
        return;
    }

    std::error_code ignored;
    const fs::path folder =
        fs::temp_directory_path() / ("kestrel-selftest-" + std::to_string(::getpid()));
    fs::create_directories(folder, ignored);
    const fs::path original = folder / "firmware.bin";
    const fs::path image = folder / "firmware.pci";
    const fs::path after = folder / "firmware-after.bin";
    std::string errors;
    bool keepFolder = false;

    if (report.Check(RunQuietTransfer(TRANSFER_FLASH_TO_FILE, original, options.flashLength,
                                      FIRMWARE_ADDRESS, errors),
                     "read the firmware region")) {
        const std::vector<std::uint8_t> firmware = ReadFileBytes(original);
        const std::vector<std::uint8_t> imageBytes = MakeFirmwareImage(
            firmware, *info.deviceId, FIRMWARE_ADDRESS, info.firmwareVersion.value_or(0));
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(imageBytes.data()),
                   static_cast<std::streamsize>(imageBytes.size()));
        report.Check(fs::file_size(image, ignored) == imageBytes.size(),
                     "image of the region made");

        const bool written = RunQuietTransfer(TRANSFER_FILE_TO_FLASH, image, 0, 0, errors);
        if (!report.Check(written, "image written back, with read-back")) {
            report.Detail(errors);
            keepFolder = true;
        } else {
            const bool reread = RunQuietTransfer(TRANSFER_FLASH_TO_FILE, after, options.flashLength,
                                                 FIRMWARE_ADDRESS, errors);
            const bool same = reread && ReadFileBytes(after) == firmware;
            if (!report.Check(same, "flash unchanged")) {
                report.Detail(errors);
                keepFolder = true;
            }
        }
        if (keepFolder)
            report.Detail("The region as read before is kept in " + original.string() + ".");
    } else {
        report.Detail(errors);
    }
    if (!keepFolder)
        fs::remove_all(folder, ignored);
}

} // namespace

int RunSelfTest(const SelfTestOptions& options) {
    CReport report;
    std::printf("Kestrel self-test on the machine in %s\n",
                kestrel::machine::Machine::DefaultFolder().string().c_str());

    report.Section("Identification");
    const DeviceInfo info = ReadDeviceInfo();
    report.Detail(FormatDeviceInfo(info));
    if (!report.Check(info.present, "the card answers")) {
        report.Detail(std::string(NO_SRAM_DEVICE));
        return report.Finish();
    }
    report.Check(info.deviceId && info.firmwareVersion && info.memorySize && info.jedecId,
                 "identification complete");

    RunMemoryPhase(options, info, report);
    if (options.retention && !StopRequested())
        RunRetentionPhase(report);
    if (StopRequested())
        report.Check(false, "flash round trip: not run, the self-test was stopped");
    else
        RunFlashPhase(options, info, report);
    return report.Finish();
}

} // namespace kestrel::tools
