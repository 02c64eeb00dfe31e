// kestrelctl's commands: each runs on the parsed command line and returns the exit status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "JsonOutput.h"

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
};

// Reads the identification of the first card; the JEDEC ID only when the updater's mutex can
// be had.
DeviceInfo ReadDeviceInfo();
// The lines of `info` without --json, and its JSON object.
std::string FormatDeviceInfo(const DeviceInfo& info);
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

int RunImageCheck(const std::string& file, std::optional<std::uint16_t> deviceId);
struct ImageOptions {
    std::string payloadFile;
    std::uint16_t deviceId = 0;
    std::uint32_t flashOffset = 0;
    std::uint32_t version = 1;
    std::string outputFile;
};
int RunImageMake(const ImageOptions& options);

int RunFlashWrite(const std::string& imageFile, bool powerOff);
int RunFlashRead(std::uint32_t offset, std::uint32_t length, const std::string& outputFile);

int RunMachineInit(bool force);
int RunMachineShow();
int RunMachinePowerOff();

// Writes the Prometheus text to standard output, or replaces kestrel.prom in the folder.
int RunMetrics(const std::string& textfileFolder);

struct SelfTestOptions {
    std::uint32_t cycles = 3;            // cycles of the random-pattern test
    std::uint32_t flashLength = 0x80000; // bytes of the flash round trip at 0x80000
};
int RunSelfTest(const SelfTestOptions& options);

} // namespace kestrel::tools
