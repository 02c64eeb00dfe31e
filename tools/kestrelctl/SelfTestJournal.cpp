// The self-test's journal: a private folder in the machine folder, reached only through file
// descriptors without following symbolic links, locked while a self-test uses it.
#include "SelfTestJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <DeviceClient.h>
#include <IfDevice.h>
#include <SelfTestGuard.h>
#include <machine/machine.h>

#include "../../update/resource.h"
#include "Console.h"
#include "FlashPart.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* JOURNAL_FOLDER = SELFTEST_JOURNAL_FOLDER;
constexpr const char* MANIFEST_FILE = SELFTEST_JOURNAL_MANIFEST;
constexpr const char* MEMORY_FILE = "memory.bin";
constexpr const char* FLASH_FILE = "flash.bin";
constexpr const char* MANIFEST_HEAD = "kestrel self-test journal 1";
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

// An owned file descriptor.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(CFd&& other) noexcept : m_fd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

fs::path JournalPath(const char* name = nullptr) {
    const fs::path folder = kestrel::machine::Machine::DefaultFolder() / JOURNAL_FOLDER;
    return name ? folder / name : folder;
}

[[noreturn]] void ThrowErrno(const std::string& what, const fs::path& path, int error = errno) {
    throw JournalError(what + " " + path.string() + ": " + std::strerror(error));
}

[[noreturn]] void Refuse(const fs::path& path, const std::string& why) {
    throw JournalError("The self-test's journal " + path.string() + " is refused: " + why);
}

// A self-test that runs on this machine holds the journal.
[[noreturn]] void ThrowRunning() {
    throw JournalError("A self-test runs on this machine: its journal " + JournalPath().string() +
                       " is in use.");
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A file or folder of the journal must be of this user, of its kind and mode exactly.
void CheckPrivate(const struct stat& st, const fs::path& path, mode_t kind, mode_t mode) {
    if ((st.st_mode & S_IFMT) != kind)
        Refuse(path, kind == S_IFDIR ? "it is not a folder" : "it is not a plain file");
    if (st.st_uid != ::geteuid())
        Refuse(path, "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                         std::to_string(::geteuid()) + ")");
    if ((st.st_mode & 07777) != mode)
        Refuse(path, "its mode is " + Octal(st.st_mode) + ", not " + Octal(mode));
}

void CheckOpenPrivate(int fd, const fs::path& path, mode_t kind, mode_t mode) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        ThrowErrno("Can not examine", path);
    CheckPrivate(st, path, kind, mode);
}

// Opens a folder or file of the journal without following a symbolic link in its place, and
// without waiting on a FIFO in its place (refused once it is open).
CFd OpenNoFollow(int atFd, const char* name, int flags, const fs::path& path) {
    CFd fd(::openat(atFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat st = {};
        const bool link =
            ::fstatat(atFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        Refuse(path, link ? "it is a symbolic link" : "it is not a folder");
    }
    return fd;
}

// The journal folder, locked; none when the machine or the folder does not exist or another
// process holds it.
struct LockedFolder {
    CFd machine;
    CFd folder;
};

enum class LockOutcome { Locked, Missing, Held };

LockOutcome LockFolder(LockedFolder& locked) {
    const fs::path machineFolder = kestrel::machine::Machine::DefaultFolder();
    CFd machine(::open(machineFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (machine.Get() < 0) {
        if (errno == ENOENT)
            return LockOutcome::Missing;
        ThrowErrno("Can not open the machine folder", machineFolder);
    }
    CFd folder = OpenNoFollow(machine.Get(), JOURNAL_FOLDER, O_RDONLY | O_DIRECTORY, JournalPath());
    if (folder.Get() < 0) {
        if (errno == ENOENT)
            return LockOutcome::Missing;
        ThrowErrno("Can not open", JournalPath());
    }
    CheckOpenPrivate(folder.Get(), JournalPath(), S_IFDIR, FOLDER_MODE);
    if (::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return LockOutcome::Held;
        ThrowErrno("Can not lock", JournalPath());
    }
    // The lock may have come after its holder removed the folder.
    struct stat linked = {}, opened = {};
    if (::fstatat(machine.Get(), JOURNAL_FOLDER, &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(folder.Get(), &opened) != 0 || linked.st_dev != opened.st_dev ||
        linked.st_ino != opened.st_ino)
        return LockOutcome::Missing;
    locked.machine = CFd(machine.Release());
    locked.folder = CFd(folder.Release());
    return LockOutcome::Locked;
}

// Reads a file of the journal whole; one larger than `maxBytes` is refused, naming `refused`
// with `tooLarge`, before a byte is read, so that a planted huge file costs nothing.
std::vector<std::uint8_t> ReadPrivateFile(int folderFd, const char* name, std::uint64_t maxBytes,
                                          const fs::path& refused, const std::string& tooLarge) {
    const fs::path path = JournalPath(name);
    const CFd fd = OpenNoFollow(folderFd, name, O_RDONLY, path);
    if (fd.Get() < 0)
        ThrowErrno("Can not open", path);
    CheckOpenPrivate(fd.Get(), path, S_IFREG, FILE_MODE);
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        ThrowErrno("Can not examine", path);
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        Refuse(refused, tooLarge);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ThrowErrno("Can not read", path, n == 0 ? EIO : errno);
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

void WritePrivateFile(int folderFd, const char* name, std::span<const std::uint8_t> bytes) {
    const fs::path path = JournalPath(name);
    const CFd fd(
        ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (fd.Get() < 0)
        ThrowErrno("Can not create", path);
    // The umask may have taken bits away; the mode is exactly the file's owner's.
    if (::fchmod(fd.Get(), FILE_MODE) != 0)
        ThrowErrno("Can not set the mode of", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowErrno("Can not write", path);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.Get()) != 0)
        ThrowErrno("Can not sync", path);
}

void SyncFolder(int folderFd) {
    if (::fsync(folderFd) != 0)
        ThrowErrno("Can not sync", JournalPath());
}

// The names in the folder, each checked to be a file of ours unless `checked` is false.
std::vector<std::string> FolderEntries(int folderFd, bool checked) {
    const int listFd = ::dup(folderFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        ThrowErrno("Can not list", JournalPath());
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(name);
        if (!checked)
            continue;
        struct stat st = {};
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ::closedir(dir);
            ThrowErrno("Can not examine", JournalPath(name.c_str()));
        }
        try {
            CheckPrivate(st, JournalPath(name.c_str()), S_IFREG, FILE_MODE);
        } catch (...) {
            ::closedir(dir);
            throw;
        }
    }
    ::closedir(dir);
    return names;
}

// Empties the folder: the manifest first, so that a journal half removed is no journal. Only
// files of ours are removed, unless `checked` is false: then every name but a folder goes (a
// name is removed, never followed or opened).
void ClearFolder(int folderFd, bool checked = true) {
    std::vector<std::string> names = FolderEntries(folderFd, checked);
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& name) { return name == MANIFEST_FILE; });
    for (const std::string& name : names) {
        if (::unlinkat(folderFd, name.c_str(), 0) != 0)
            ThrowErrno("Can not remove", JournalPath(name.c_str()));
        if (name == MANIFEST_FILE)
            SyncFolder(folderFd);
    }
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

std::string ManifestText(const SavedContents& contents) {
    std::string text =
        std::string(MANIFEST_HEAD) + "\nmemory " + std::to_string(contents.memory.size()) + "\n";
    if (contents.sectors)
        text += "flash " + std::to_string(contents.sectors->address) + " " +
                std::to_string(contents.sectors->length) + "\n";
    return text;
}

// The manifest's numbers: decimal, each at most `maximum`.
std::optional<std::uint32_t> ManifestNumber(std::istream& in, std::uint64_t maximum) {
    std::string text, problem;
    if (!(in >> text))
        return std::nullopt;
    const std::optional<std::uint64_t> value =
        text.starts_with("0x") ? std::nullopt : ParseNumber(text, maximum, problem);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// The largest module memory a card has (256 MiB).
constexpr std::uint64_t MAX_MEMORY_SIZE = 0x10000000;
// A manifest is a few short lines.
constexpr std::uint64_t MAX_MANIFEST_SIZE = 4096;

// Reads the manifest: its head, "memory SIZE" and optionally "flash ADDRESS LENGTH", nothing
// else; the flash range whole sectors inside the flash address space.
SavedContents ParseManifest(const std::vector<std::uint8_t>& manifest, std::uint64_t& memorySize) {
    const fs::path path = JournalPath(MANIFEST_FILE);
    std::istringstream in(std::string(manifest.begin(), manifest.end()));
    std::string head, word;
    SavedContents contents;
    std::optional<std::uint32_t> size;
    if (!std::getline(in, head) || head != MANIFEST_HEAD || !(in >> word) || word != "memory" ||
        !(size = ManifestNumber(in, MAX_MEMORY_SIZE)))
        Refuse(path, "it is not a journal of the self-test");
    memorySize = *size;
    if (in >> word) {
        const std::optional<std::uint32_t> address = ManifestNumber(in, FLASH_ADDRESS_SPACE);
        const std::optional<std::uint32_t> length = ManifestNumber(in, FLASH_ADDRESS_SPACE);
        if (word != "flash" || !address || !length)
            Refuse(path, "it is not a journal of the self-test");
        if (*address % FLASH_SECTOR_SIZE != 0 || *length % FLASH_SECTOR_SIZE != 0 || *length == 0 ||
            *address + std::uint64_t{*length} > FLASH_ADDRESS_SPACE)
            Refuse(path, "its flash range of " + Hex(*length) + " bytes at " + Hex(*address) +
                             " is not whole 64 KiB sectors of the flash address space");
        contents.sectors = FlashSectors{*address, *length};
    }
    if (in >> word)
        Refuse(path, "it is not a journal of the self-test");
    return contents;
}

// The recorded contents; none without a manifest (a self-test that changed nothing yet). Every
// field is checked before the contents are used.
std::optional<SavedContents> LoadContents(int folderFd) {
    struct stat st = {};
    if (::fstatat(folderFd, MANIFEST_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return std::nullopt;
    std::uint64_t memorySize = 0;
    SavedContents contents = ParseManifest(
        ReadPrivateFile(folderFd, MANIFEST_FILE, MAX_MANIFEST_SIZE, JournalPath(MANIFEST_FILE),
                        "it is not a journal of the self-test"),
        memorySize);
    const std::string wrongSizes = "its files do not have the sizes its manifest gives";
    if (contents.sectors)
        contents.flash = ReadPrivateFile(folderFd, FLASH_FILE, contents.sectors->length,
                                         JournalPath(), wrongSizes);
    contents.memory = ReadPrivateFile(folderFd, MEMORY_FILE, memorySize, JournalPath(), wrongSizes);
    if (contents.memory.size() != memorySize ||
        (contents.sectors && contents.flash.size() != contents.sectors->length))
        Refuse(JournalPath(), "its files do not have the sizes its manifest gives");
    return contents;
}

// Whether the card still has the memory and the flash the journal was made of, before
// anything is written: the memory as large as the record, the sectors inside the flash.
bool FitsTheCard(const SavedContents& contents, std::string& problem) {
    if (!contents.memory.empty()) {
        const CDeviceHandle device;
        if (!device.IsOpen()) {
            problem = std::string(NO_SRAM_DEVICE);
            return false;
        }
        if (GetMemorySize(device) != contents.memory.size()) {
            problem = "The module memory is no longer " + std::to_string(contents.memory.size()) +
                      " bytes long.";
            return false;
        }
    }
    if (!contents.sectors)
        return true;
    CIfDevice device;
    if (device.m_hDevice == INVALID_HANDLE_VALUE) {
        problem = ToUtf8(PloverString(IDS_NO_DEVICE));
        return false;
    }
    const std::optional<FlashPart> part = ProbeFlash(device, problem);
    if (!part)
        return false;
    problem = RangeProblem(*part, contents.sectors->address, contents.sectors->length);
    return problem.empty();
}

bool ReadWholeMemory(const CDeviceHandle& device, std::vector<std::uint8_t>& bytes) {
    const DWORD dwSize = static_cast<DWORD>(bytes.size());
    DWORD dwDone = 0;
    return ReadMemory(device, 0, bytes.data(), dwSize, &dwDone) && dwDone == dwSize;
}

// Writes each run of bytes where `current` differs from `saved`.
bool WriteDifferingRuns(const CDeviceHandle& device, const std::vector<std::uint8_t>& saved,
                        const std::vector<std::uint8_t>& current) {
    std::size_t start = 0;
    while (start < saved.size()) {
        if (saved[start] == current[start]) {
            ++start;
            continue;
        }
        std::size_t end = start + 1;
        while (end < saved.size() && saved[end] != current[end])
            ++end;
        const DWORD dwCount = static_cast<DWORD>(end - start);
        DWORD dwDone = 0;
        if (!WriteMemory(device, static_cast<DWORD>(start), saved.data() + start, dwCount,
                         &dwDone) ||
            dwDone != dwCount)
            return false;
        start = end;
    }
    return true;
}

UnheldBytes CompareMemory(const std::vector<std::uint8_t>& saved,
                          const std::vector<std::uint8_t>& current) {
    UnheldBytes unheld;
    for (std::size_t offset = 0; offset < saved.size(); ++offset) {
        if (saved[offset] == current[offset])
            continue;
        ++unheld.count;
        if (unheld.listed.size() < UnheldBytes::MAX_LISTED)
            unheld.listed.push_back(
                {static_cast<std::uint32_t>(offset), saved[offset], current[offset]});
    }
    return unheld;
}

// Passes of a restore at most: a coupled byte that a later pass changes again gets its value in
// the pass after; a chain of couplings longer than this, or a ring, is not held.
constexpr int MAX_RESTORE_PASSES = 16;

// An empty record is a memory the self-test could not save, and so did not change. A device
// that is missing or a write or read that fails may work later: not done. Bytes that read back
// otherwise after a write that succeeded are the memory's own fault; each further pass writes
// them alone, after their neighbours, so that a byte a coupled neighbour changed gets its value
// last. The passes end when a pass changes nothing: the next would change nothing either.
RestoreResult RestoreMemoryContents(const std::vector<std::uint8_t>& memory) {
    RestoreResult result;
    if (memory.empty()) {
        result.done = true;
        return result;
    }
    const CDeviceHandle device;
    if (!device.IsOpen()) {
        result.problem = std::string(NO_SRAM_DEVICE);
        return result;
    }
    const DWORD dwSize = static_cast<DWORD>(memory.size());
    if (GetMemorySize(device) != dwSize) {
        result.problem =
            "The module memory is no longer " + std::to_string(dwSize) + " bytes long.";
        return result;
    }
    std::vector<std::uint8_t> current(dwSize);
    if (!ReadWholeMemory(device, current)) {
        result.problem = WithLastError("Can not read SRAM.");
        return result;
    }
    std::vector<std::uint8_t> before;
    for (int pass = 0; pass < MAX_RESTORE_PASSES && current != memory && current != before;
         ++pass) {
        before = current;
        DWORD dwDone = 0;
        const bool written =
            pass == 0 ? WriteMemory(device, 0, memory.data(), dwSize, &dwDone) && dwDone == dwSize
                      : WriteDifferingRuns(device, memory, current);
        if (!written) {
            result.problem = WithLastError("Can not write to SRAM.");
            return result;
        }
        if (!ReadWholeMemory(device, current)) {
            result.problem = WithLastError("Can not read SRAM.");
            return result;
        }
    }
    result.unheld = CompareMemory(memory, current);
    result.done = true;
    return result;
}

// Rewrites the sectors that differ from the saved ones; WriteFlash reads each one back.
bool RestoreFlashContents(const FlashSectors& sectors, const std::vector<std::uint8_t>& flash,
                          std::string& problem) {
    CIfDevice device;
    if (device.m_hDevice == INVALID_HANDLE_VALUE) {
        problem = ToUtf8(PloverString(IDS_NO_DEVICE));
        return false;
    }
    std::vector<std::uint8_t> current(FLASH_SECTOR_SIZE);
    for (std::uint32_t done = 0; done < sectors.length; done += FLASH_SECTOR_SIZE) {
        const std::uint32_t address = sectors.address + done;
        const BYTE* const saved = flash.data() + done;
        if (!device.ReadFlash(current.data(), FLASH_SECTOR_SIZE, address)) {
            problem = WithLastError("Can not read the flash at " + Hex(address) + ".");
            return false;
        }
        if (std::equal(current.begin(), current.end(), saved))
            continue;
        if (!device.WriteFlash(saved, FLASH_SECTOR_SIZE, address)) {
            problem =
                WithLastError("Can not write the saved flash sector at " + Hex(address) + " back.");
            return false;
        }
    }
    return true;
}

std::string RestoredText(const SavedContents& contents) {
    std::string text = "the module memory";
    if (contents.sectors)
        text += " and the flash at " + Hex(contents.sectors->address) + "-" +
                Hex(contents.sectors->address + contents.sectors->length - 1);
    return text;
}

} // namespace

std::string UnheldBytes::Text() const {
    std::string text = "The memory can not hold " + std::to_string(count) +
                       (count == 1 ? " byte" : " bytes") + " of the saved contents (" +
                       std::to_string(listed.size()) + " listed):";
    for (const UnheldByte& byte : listed) {
        char line[64];
        std::snprintf(line, sizeof(line), "\n0x%08X: expected 0x%02X, read 0x%02X",
                      static_cast<unsigned>(byte.offset), static_cast<unsigned>(byte.saved),
                      static_cast<unsigned>(byte.read));
        text += line;
    }
    return text;
}

std::string RestoreResult::Text() const {
    std::string text = problem;
    if (unheld.count != 0)
        text += (text.empty() ? "" : "\n") + unheld.Text();
    return text;
}

CSelfTestJournal::~CSelfTestJournal() {
    ::close(folderFd_);
    ::close(machineFd_);
}

fs::path CSelfTestJournal::FolderPath() {
    return JournalPath();
}

std::unique_ptr<CSelfTestJournal> CSelfTestJournal::Begin() {
    // A folder removed between its creation here and its lock is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path machineFolder = kestrel::machine::Machine::DefaultFolder();
        const CFd machine(::open(machineFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (machine.Get() < 0)
            ThrowErrno("Can not open the machine folder", machineFolder);
        const bool created = ::mkdirat(machine.Get(), JOURNAL_FOLDER, FOLDER_MODE) == 0;
        if (!created && errno != EEXIST)
            ThrowErrno("Can not create", JournalPath());
        if (created) {
            const CFd folder =
                OpenNoFollow(machine.Get(), JOURNAL_FOLDER, O_RDONLY | O_DIRECTORY, JournalPath());
            if (folder.Get() < 0 || ::fchmod(folder.Get(), FOLDER_MODE) != 0)
                ThrowErrno("Can not set the mode of", JournalPath());
        }
        LockedFolder locked;
        switch (LockFolder(locked)) {
        case LockOutcome::Missing:
            continue;
        case LockOutcome::Held:
            ThrowRunning();
        case LockOutcome::Locked:
            break;
        }
        if (LoadContents(locked.folder.Get()))
            throw JournalError("The journal " + JournalPath().string() +
                               " of an earlier self-test is not put back yet.");
        // Held with the journal: no program changes the memory or the flash from here on.
        if (!LockOutGuards(locked.machine.Get()))
            throw JournalError("Another program changes the module memory of this machine now "
                               "(kestrelctl, Wren or Plover); the self-test would undo it.");
        ClearFolder(locked.folder.Get());
        return std::unique_ptr<CSelfTestJournal>(
            new CSelfTestJournal(locked.machine.Release(), locked.folder.Release()));
    }
    throw JournalError("The self-test's journal " + JournalPath().string() +
                       " keeps disappearing.");
}

void CSelfTestJournal::Record(SavedContents contents) {
    saved_ = std::move(contents);
    WritePrivateFile(folderFd_, MEMORY_FILE, saved_.memory);
    if (saved_.sectors)
        WritePrivateFile(folderFd_, FLASH_FILE, saved_.flash);
    SyncFolder(folderFd_);
    const std::string manifest = ManifestText(saved_);
    WritePrivateFile(
        folderFd_, MANIFEST_FILE,
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
    SyncFolder(folderFd_);
}

fs::path CSelfTestJournal::WriteFile(const std::string& name, std::span<const std::uint8_t> bytes) {
    WritePrivateFile(folderFd_, name.c_str(), bytes);
    return JournalPath(name.c_str());
}

RestoreResult CSelfTestJournal::RestoreMemory() const {
    return RestoreMemoryContents(saved_.memory);
}

bool CSelfTestJournal::RestoreFlash(std::string& problem) const {
    return !saved_.sectors || RestoreFlashContents(*saved_.sectors, saved_.flash, problem);
}

RestoreResult CSelfTestJournal::Finish() {
    RestoreResult result;
    if (!FitsTheCard(saved_, result.problem))
        return result;
    result = RestoreMemory();
    if (!result.done)
        return result;
    if (!RestoreFlash(result.problem)) {
        result.done = false;
        return result;
    }
    try {
        Remove();
    } catch (const JournalError& error) {
        result.problem = error.what();
        result.done = false;
    }
    return result;
}

void CSelfTestJournal::Remove(bool checked) {
    ClearFolder(folderFd_, checked);
    if (::unlinkat(machineFd_, JOURNAL_FOLDER, AT_REMOVEDIR) != 0)
        ThrowErrno("Can not remove", JournalPath());
}

JournalState InspectJournal() {
    LockedFolder locked;
    switch (LockFolder(locked)) {
    case LockOutcome::Missing:
        return JournalState::None;
    case LockOutcome::Held:
        return JournalState::Running;
    case LockOutcome::Locked:
        break;
    }
    return LoadContents(locked.folder.Get()) ? JournalState::Pending : JournalState::None;
}

bool DiscardLeftJournal(std::string& unreadable) {
    LockedFolder locked;
    switch (LockFolder(locked)) {
    case LockOutcome::Missing:
        return false;
    case LockOutcome::Held:
        ThrowRunning();
    case LockOutcome::Locked:
        break;
    }
    // The folder is this user's and private: whatever lies in it goes with the reset, also a
    // journal that can not be read.
    bool pending = false;
    try {
        pending = LoadContents(locked.folder.Get()).has_value();
    } catch (const JournalError& error) {
        unreadable = error.what();
        pending = true;
    }
    CSelfTestJournal(locked.machine.Release(), locked.folder.Release()).Remove(false);
    return pending;
}

void RestoreLeftJournal() {
    LockedFolder locked;
    if (LockFolder(locked) != LockOutcome::Locked)
        return;
    std::optional<SavedContents> contents = LoadContents(locked.folder.Get());
    if (!contents)
        return;
    const std::string what = RestoredText(*contents);
    CUpdaterLock updater;
    if (contents->sectors && updater.Acquire() != EXIT_OK)
        throw JournalError("An interrupted self-test left " + what +
                           " changed; they can not be put back now: " + updater.Problem());
    CSelfTestJournal journal(locked.machine.Release(), locked.folder.Release());
    journal.saved_ = std::move(*contents);
    const RestoreResult result = journal.Finish();
    if (!result.done)
        throw JournalError("An interrupted self-test left " + what + " changed; putting them " +
                           "back from " + JournalPath().string() + " failed: " + result.Text());
    if (!result.AsBefore())
        throw JournalError("An interrupted self-test left " + what + " changed; they are put " +
                           "back from its journal as far as the memory holds them. " +
                           result.Text() + "\n" + UNHELD_JOURNAL_REMOVED);
    PrintError("kestrelctl: an interrupted self-test left " + what +
               " changed; they are put back from its journal.\n");
}

} // namespace kestrel::tools
