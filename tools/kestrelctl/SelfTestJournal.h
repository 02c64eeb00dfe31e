// The self-test's journal: what the self-test is about to change (the module memory and the
// flash sectors of its round trip), kept in a private folder of the machine folder until it is
// put back, so that it is put back however the self-test ends, or by the next command after the
// process was killed or the power failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::tools {

// Whole flash sectors of a round trip.
struct FlashSectors {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// The contents before the self-test changed anything.
struct SavedContents {
    std::vector<std::uint8_t> memory;
    std::optional<FlashSectors> sectors;
    std::vector<std::uint8_t> flash; // the bytes of `sectors`
};

// A byte of the module memory that reads back otherwise than it was written back.
struct UnheldByte {
    std::uint32_t offset = 0;
    std::uint8_t saved = 0;
    std::uint8_t read = 0;
};

// The bytes of the module memory that do not read back as saved although every write and read
// of the restore succeeded: the memory itself can not hold them (stuck bits, failing
// transitions, coupling), so no later restore would change them.
struct UnheldBytes {
    // At most this many are listed, all of them counted.
    static constexpr std::size_t MAX_LISTED = 20;

    std::uint64_t count = 0;
    std::vector<UnheldByte> listed;

    // A head line with the count, then "0x00000010: expected 0x00, read 0x01" per listed byte.
    std::string Text() const;
};

// What a restore from the journal came to.
struct RestoreResult {
    // Everything written back that can be; after Finish also the journal removed.
    bool done = false;
    // Why not done (no device, a failed write or read, a flash that does not take the sectors):
    // the journal stays, to be put back later.
    std::string problem;
    UnheldBytes unheld;

    bool AsBefore() const { return done && unheld.count == 0; }
    // The problem and the bytes not held, for a report or a message.
    std::string Text() const;
};

// Said when a restore removed the journal although bytes were not held.
inline constexpr char UNHELD_JOURNAL_REMOVED[] =
    "No restore can put these bytes back; the journal is removed.";

// A journal that can not be trusted, written or put back; the text names the path.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class JournalState {
    None,    // nothing to put back
    Running, // a self-test holds the journal
    Pending, // a self-test ended without putting its journal back
};

// What the machine's journal folder holds. Throws JournalError for one that is not ours.
JournalState InspectJournal();

// Removes a journal left behind without putting it back, for a machine that is reset; returns
// whether it held something to put back. A journal in a folder of ours that can not be read is
// removed too, with the reason in `unreadable`. Throws JournalError while a self-test holds it
// or for a folder that is not ours.
bool DiscardLeftJournal(std::string& unreadable);

// Puts back what a self-test that was killed or lost its power left changed, and says so on
// standard error. Nothing happens without a pending journal. Throws JournalError when the
// journal can not be trusted or put back; it then stays. Throws JournalError too, after the
// journal is removed, when all is put back but bytes that the memory can not hold.
void RestoreLeftJournal();

class CSelfTestJournal {
public:
    ~CSelfTestJournal();
    CSelfTestJournal(const CSelfTestJournal&) = delete;
    CSelfTestJournal& operator=(const CSelfTestJournal&) = delete;

    // The journal folder of the machine in use, whether it exists or not.
    static std::filesystem::path FolderPath();

    // Creates the journal folder (0700) or takes an existing one of this user, and holds its
    // lock for the life of the object. Throws JournalError for a folder that is a symbolic
    // link, not private to this user, holds a file that is not one of ours, is held by another
    // self-test, or still holds a journal to put back.
    static std::unique_ptr<CSelfTestJournal> Begin();

    // Writes the contents before the first change: each file created exclusively (0600) and
    // synced, the manifest last. From then on the journal is pending until Finish.
    void Record(SavedContents contents);
    const SavedContents& Saved() const { return saved_; }

    // A file of the self-test's own in the folder, created exclusively (0600).
    std::filesystem::path WriteFile(const std::string& name, std::span<const std::uint8_t> bytes);

    // Puts the recorded memory back where it differs and reads it back; the bytes that still
    // differ then are written again, pass by pass while a pass changes anything, and those
    // that differ after that are not held.
    RestoreResult RestoreMemory() const;
    // Puts the recorded flash sectors back where they differ; the caller holds the updater's
    // mutex.
    bool RestoreFlash(std::string& problem) const;
    // Both, then removes the journal; it stays when either failed (not done), but not for
    // memory bytes that are only not held: no restore could ever put those back.
    RestoreResult Finish();

private:
    friend void RestoreLeftJournal();
    friend bool DiscardLeftJournal(std::string& unreadable);
    CSelfTestJournal(int machineFd, int folderFd) : machineFd_(machineFd), folderFd_(folderFd) {}
    // Empties and removes the folder; `checked`: only when it holds nothing but files of ours.
    void Remove(bool checked = true);

    int machineFd_ = -1;
    int folderFd_ = -1; // holds the lock
    SavedContents saved_;
};

} // namespace kestrel::tools
