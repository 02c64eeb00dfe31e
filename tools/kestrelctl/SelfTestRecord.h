// The last self-test's outcome, kept in the machine folder for the metrics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrel::tools {

struct SelfTestRecord {
    bool passed = false;
    std::int64_t checks = 0;
    std::int64_t failed = 0;
    std::int64_t finishedAt = 0; // seconds since the Unix epoch
};

// The record's file in a machine folder.
std::filesystem::path SelfTestRecordFile(const std::filesystem::path& machineFolder);

// Replaces the record (a private file, written beside and renamed). Throws
// std::system_error when it cannot be written.
void WriteSelfTestRecord(const std::filesystem::path& machineFolder, const SelfTestRecord& record);

// The record, or nothing when no self-test has run; throws std::runtime_error naming the file
// when it is not a readable record.
std::optional<SelfTestRecord> ReadSelfTestRecord(const std::filesystem::path& machineFolder);

} // namespace kestrel::tools
