// The last self-test's outcome in the machine folder, as a small TOML file.
#include "SelfTestRecord.h"

#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

#include <machine/machine.h>

#include "PrivateFile.h"

namespace kestrel::tools {

namespace fs = std::filesystem;

// Keeps the outcome of one self-test per machine folder as a small TOML table that each write
// replaces. Writer and reader both get the path here and must agree on the four key names, because
// the reader refuses a table in which one is absent or has an unsuitable type.
fs::path SelfTestRecordFile(const fs::path& machineFolder) {
    return machineFolder / "last-selftest.toml";
}

void WriteSelfTestRecord(const fs::path& machineFolder, const SelfTestRecord& record) {
    const toml::table table{{"passed", record.passed},
                            {"checks", record.checks},
                            {"failed", record.failed},
                            {"finished_at", record.finishedAt}};
    std::ostringstream text;
    text << "# The last self-test of this machine, written by kestrelctl selftest.\n"
         << table << "\n";
    ReplaceMachineFile(SelfTestRecordFile(machineFolder), text.str());
}

std::optional<SelfTestRecord> ReadSelfTestRecord(const fs::path& machineFolder) {
    const fs::path file = SelfTestRecordFile(machineFolder);
    // Never through a symlink, and only a regular file.
    const std::optional<std::string> text = ReadStateFile(file, 4096);
    // No text means no record to report, so the caller gets an empty optional and not an
    // exception.
    if (!text)
        return std::nullopt;
    toml::table table;
    try {
        table = toml::parse(*text, file.string());
    } catch (const toml::parse_error& error) {
        // The parser's description lacks the path, so it is put in front.
        throw std::runtime_error(file.string() + ": " + std::string(error.description()));
    }
    const auto passed = table["passed"].value<bool>();
    const auto checks = table["checks"].value<std::int64_t>();
    const auto failed = table["failed"].value<std::int64_t>();
    const auto finishedAt = table["finished_at"].value<std::int64_t>();
    // This tests presence, not value: `passed = false` or `failed = 0` still fills its optional
    // and makes a valid record.
    if (!passed || !checks || !failed || !finishedAt)
        throw std::runtime_error(file.string() + " is not a self-test record");
    return SelfTestRecord{*passed, *checks, *failed, *finishedAt};
}

} // namespace kestrel::tools
