// kestrelctl's commands: each runs on the parsed command line and returns the exit status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FlashPart.h"
#include "JsonOutput.h"

namespace kestrel::machine {
struct HostBusScan;
}

namespace kestrel::tools {

// What `info` shows; a value that cannot be had stays empty ("n/a", null in JSON).
struct DeviceInfo {
    bool present = false; // the device could be opened
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> deviceId;
    std::optional<std::uint8_t> firmwareVersion;
    std::optional<std::uint32_t> memorySize;
    std::optional<bool> supported;
    std::optional<std::string> progIfForm; // "port", "register" or "none"
    std::optional<std::array<std::uint8_t, 3>> jedecId;
    std::optional<FlashProtection> flashProtection; // of a flash that answers
};

// Reads the identification of the first card; the JEDEC ID and the flash's status only when
// the updater's mutex can be had.
DeviceInfo ReadDeviceInfo();
// The lines of `info` without --json, and its JSON object.
std::string FormatDeviceInfo(const DeviceInfo& info);
// Why the driver left cards unstarted, one text per such card ("Card 0: EvtDevicePrepareHardware
// failed with status 0xC0000182 (error 1610)."), with what the host bus refused for a card on
// the computer's own PCI bus; empty when every card started and nothing was refused.
std::vector<std::string> DeviceStartProblems();
// What the running machine scanned of the computer's PCI bus; null on the simulated machine or
// when no machine runs.
const kestrel::machine::HostBusScan* HostBusScanned();
Json DeviceInfoJson(const DeviceInfo& info);

int RunInfo();
int RunDump(std::uint32_t offset, std::uint32_t count, const std::string& outputFile);
int RunWrite(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
int RunWriteFile(std::uint32_t offset, const std::string& inputFile);

enum class TestKind { Random, Alignment, Performance, Cyclic };
struct TestOptions {
    TestKind kind = TestKind::Random;
    std::optional<std::uint32_t> cycles; // random and cyclic: stop after this many cycles
    std::string logFile;                 // cyclic
};
int RunTest(const TestOptions& options);

// `test march`: the algorithm ("c-minus", "b", "ss") and the access width in bits (8, 16, 32).
struct MarchOptions {
    std::string algorithm = "c-minus";
    unsigned width = 8;
};
int RunMarchTest(const MarchOptions& options);

// `test retention write|verify`: the pattern and its record in the machine folder.
int RunRetentionWrite();
int RunRetentionVerify();

int RunImageCheck(const std::string& file, std::optional<std::uint16_t> deviceId);
struct ImageOptions {
    std::string payloadFile;
    std::uint16_t deviceId = 0;
    std::uint32_t flashOffset = 0;
    std::uint32_t version = 1;
    std::string outputFile;
};
int RunImageMake(const ImageOptions& options);

struct FlashWriteOptions {
    std::string imageFile;
    bool powerOff = false;
    bool allowUncheckedTail = false; // write payload bytes that no checksum covers
    // Sectors that hold their data already are left alone, and the counts of erased,
    // programmed and skipped sectors are shown.
    bool onlyChanged = false;
};
int RunFlashWrite(const FlashWriteOptions& options);
int RunFlashRead(std::uint32_t offset, std::uint32_t length, const std::string& outputFile);

// Where the serial flasher bridge listens: an IPv4 address and a TCP port (0: any free one).
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};
// "ADDRESS:PORT" or "PORT" (on the loopback address); nothing, and the problem, otherwise.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& problem);
// Serves the flash to serial flasher clients until Ctrl+C; the first line of standard output is
// the port.
struct SerprogOptions {
    ListenAddress address;
    // A client that sends nothing (or reads none of its answers) for so long is dropped.
    unsigned idleTimeoutSeconds = 30;
};
int RunSerprog(const SerprogOptions& options);

int RunMachineInit(bool force);
int RunMachineShow();
int RunMachinePowerOff();

// Writes the Prometheus text to standard output, or replaces kestrel.prom in the folder.
int RunMetrics(const std::string& textfileFolder);

struct SelfTestOptions {
    std::uint32_t cycles = 3;            // cycles of the random-pattern test
    std::uint32_t flashLength = 0x80000; // bytes of the flash round trip at 0x80000, rounded
                                         // out to the sectors they touch
    bool retention = false;              // also write, power-cycle and verify the memory
};
int RunSelfTest(const SelfTestOptions& options);

} // namespace kestrel::tools
