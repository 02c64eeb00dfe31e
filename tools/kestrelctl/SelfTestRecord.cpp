// The last self-test's outcome in the machine folder, as a small TOML file.
#include "SelfTestRecord.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <machine/machine.h>

#include "PrivateFile.h"

namespace kestrel::tools {

namespace fs = std::filesystem;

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
    ReplaceFile(SelfTestRecordFile(machineFolder), text.str(), 0600);
}

std::optional<SelfTestRecord> ReadSelfTestRecord(const fs::path& machineFolder) {
    const fs::path file = SelfTestRecordFile(machineFolder);
    // Never through a symlink, and only a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error("Can not read " + file.string());
    }
    try {
        kestrel::machine::CheckOwnMachineFile(fd, file);
    } catch (...) {
        ::close(fd);
        throw;
    }
    struct stat status = {};
    std::string text;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < 4096) {
        text.resize(static_cast<std::size_t>(status.st_size));
        text.resize(
            static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd, text.data(), text.size()))));
    } else {
        ::close(fd);
        throw std::runtime_error(file.string() + " is not a self-test record");
    }
    ::close(fd);
    toml::parse_result table = toml::parse(text, file.string());
    const auto passed = table["passed"].value<bool>();
    const auto checks = table["checks"].value<std::int64_t>();
    const auto failed = table["failed"].value<std::int64_t>();
    const auto finishedAt = table["finished_at"].value<std::int64_t>();
    if (!passed || !checks || !failed || !finishedAt)
        throw std::runtime_error(file.string() + " is not a self-test record");
    return SelfTestRecord{*passed, *checks, *failed, *finishedAt};
}

} // namespace kestrel::tools
