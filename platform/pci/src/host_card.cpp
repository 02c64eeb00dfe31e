// A card function on the computer's PCI bus through its sysfs files.
#include "host_card.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrel::pci {
namespace {

// Without CAP_SYS_ADMIN the kernel gives only the standard header of configuration space.
constexpr std::uint32_t kUnprivilegedConfigBytes = 64;

// What a read returns that nobody answers: all ones (a master abort on PCI).
std::uint32_t AllOnes(unsigned width) {
    // Drops the bytes above the width: 1 gives 0xFF, 2 gives 0xFFFF, 4 gives 0xFFFFFFFF. A width
    // of 0 would shift by the full 32 bits, which is undefined.
    return 0xFFFF'FFFFu >> (32 - 8 * width);
}

// The longest text is "0x", 16 digits and the terminator, 19 characters, so the buffer holds any
// 64-bit value.
std::string HexText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// One load or store of exactly the width, at any alignment: never split, never widened.
template <typename T> using Unaligned [[gnu::aligned(1)]] = T;

// The volatile access keeps the compiler from dropping, repeating or merging the load. Any width
// other than 1 or 2 is loaded as 4 bytes; narrower values come back zero-extended.
std::uint32_t LoadCycle(volatile std::uint8_t* at, unsigned width) {
    switch (width) {
    case 1:
        return *at;
    case 2:
        return *reinterpret_cast<volatile Unaligned<std::uint16_t>*>(at);
    default:
        return *reinterpret_cast<volatile Unaligned<std::uint32_t>*>(at);
    }
}

// Bits above the width are dropped: storing 0x1234 with width 1 writes 0x34. Like LoadCycle, it
// takes any width but 1 and 2 as 4.
void StoreCycle(volatile std::uint8_t* at, unsigned width, std::uint32_t value) {
    switch (width) {
    case 1:
        *at = static_cast<std::uint8_t>(value);
        break;
    case 2:
        *reinterpret_cast<volatile Unaligned<std::uint16_t>*>(at) =
            static_cast<std::uint16_t>(value);
        break;
    default:
        *reinterpret_cast<volatile Unaligned<std::uint32_t>*>(at) = value;
        break;
    }
}

} // namespace

HostCard::HostCard(std::uint32_t index, std::string address, std::filesystem::path folder,
                   const std::vector<unsigned>& bars, machine::AccessRecorder& recorder)
    : index_(index), address_(std::move(address)), folder_(std::move(folder)), recorder_(recorder) {
    std::vector<Bar> found;
    try {
        // Read outside the inner try: a read failure already names the file in its message, while
        // a parse error does not and gets the path added below.
        const std::string table = ReadSmallFile(File("resource"));
        try {
            found = ParseResources(table);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(File("resource").string() + ": " + error.what());
        }
    } catch (const std::exception& error) {
        // Without its ranges the function is no card to start: the driver gets no bus interface.
        Report(error.what());
        resourcesKnown_ = false;
        usable_ = false;
    }
    // Runs even after a failed table, because configuration space depends only on its own file and
    // not on usable_. The order of the calls matters: each step may clear usable_, which makes
    // Enable do nothing and OpenRanges list the BARs without opening their files.
    OpenConfig();
    CheckAnswers();
    Enable();
    OpenRanges(found, bars);
}

// The card's own views and BAR files go first, so that it holds no mapping of the device any more
// when its enable count is given back.
HostCard::~HostCard() {
    for (Range& range : ranges_) {
        if (range.view != nullptr) {
            ::munmap(const_cast<std::uint8_t*>(range.view), range.viewSize);
        }
        if (range.fd >= 0) {
            ::close(range.fd);
        }
    }
    if (enableFd_ >= 0) {
        // Gives back this card's enable count through the file it was taken with: a device that
        // others enabled stays enabled, and one that came in its place after a removal is not
        // touched (the old file answers ENODEV).
        [[maybe_unused]] const ssize_t written = ::pwrite(enableFd_, "0", 1, 0);
        ::close(enableFd_);
    }
    if (configFd_ >= 0) {
        ::close(configFd_);
    }
}

void HostCard::OpenConfig() {
    const std::filesystem::path file = File("config");
    try {
        try {
            configFd_ = OpenAttribute(file, O_RDWR);
        } catch (const AttributeError& error) {
            // Only a refusal of write access is worth a second, read-only try. Any other error
            // goes on to the outer handler, as does a failure of the second open.
            if (error.Error() != EACCES && error.Error() != EPERM && error.Error() != EROFS) {
                throw;
            }
            // Kept so that WriteConfig can later refuse with the reason the open gave.
            configWriteError_ = error.Error();
            configFd_ = OpenAttribute(file, O_RDONLY);
        }
    } catch (const AttributeError& error) {
        Report(error.what());
        usable_ = false;
    }
}

// Reads four bytes at offset 0. A short read counts as unread, and so does a failed one: -1 is not
// equal to the size either.
std::optional<std::uint32_t> HostCard::ReadIdWord() const {
    std::uint32_t ids = 0;
    if (configFd_ < 0 || ::pread(configFd_, &ids, sizeof(ids), 0) != sizeof(ids)) {
        return std::nullopt;
    }
    return ids;
}

// A function that was removed while its folder stayed reads all ones.
void HostCard::CheckAnswers() {
    // An empty optional never equals a value, so an ID word that could not be read is not reported
    // here as a removal; only one that was read as all ones is.
    if (ReadIdWord() == 0xFFFF'FFFFu) {
        Report(File("config").string() +
               ": the device does not answer (its IDs read all ones): it was removed");
        usable_ = false;
    }
}

// The kernel enables a device only for CAP_SYS_ADMIN; the udev rule of the package enables the
// card when it appears, so that a member of the group finds it enabled.
void HostCard::Enable() {
    if (!usable_) {
        return;
    }
    const std::filesystem::path file = File("enable");
    std::string problem;
    try {
        std::string text = ReadSmallFile(file);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        unsigned long count = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        // The whole text must be the number: "1" passes, while "1x" stops before its end and is
        // refused.
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            problem = QuoteFileText(text) + " is not an enable count";
        } else if (count != 0) {
            // Somebody else enabled the device. enableFd_ stays -1, so the destructor does not
            // give back a count this card never took.
            return;
        }
    } catch (const AttributeError& error) {
        problem = error.Problem();
    }
    if (!problem.empty()) {
        Report(file.string() + ": cannot read whether the device is enabled: " + problem);
        usable_ = false;
        return;
    }
    try {
        const int fd = OpenAttribute(file, O_WRONLY);
        if (::pwrite(fd, "1", 1, 0) != 1) {
            // Saved before the close, which may change errno. The exception is caught just below,
            // where its text without the file's name goes into the report.
            const int error = errno;
            ::close(fd);
            throw AttributeError(file, error);
        }
        enableFd_ = fd; // kept to give the count back to this very device
    } catch (const AttributeError& error) {
        Report(file.string() + ": cannot enable the device: " + error.Problem());
        usable_ = false;
    }
}

// Picks the BARs, puts them in order, then fills resources_ and ranges_ side by side. A BAR whose
// file cannot be opened or mapped keeps its place in both lists.
void HostCard::OpenRanges(const std::vector<Bar>& bars, const std::vector<unsigned>& chosen) {
    std::vector<Bar> used;
    for (const Bar& bar : bars) {
        const bool picked =
            chosen.empty() || std::find(chosen.begin(), chosen.end(), bar.index) != chosen.end();
        if (picked && bar.type != BarType::Absent) {
            used.push_back(bar);
        }
    }
    if (!chosen.empty()) {
        // The chosen order, not BAR order; a chosen BAR that is absent is missing from the list.
        std::vector<Bar> ordered;
        // With {2, 0} chosen, BAR 2 comes first and BAR 0 second. An index chosen twice is listed
        // twice.
        for (unsigned index : chosen) {
            for (const Bar& bar : used) {
                if (bar.index == index) {
                    ordered.push_back(bar);
                }
            }
        }
        used = std::move(ordered);
    }

    unsigned memoryRanges = 0;
    for (const Bar& bar : used) {
        // The length has to fit the 32 bits it is cast to below; exactly 4 GiB would become 0 and
        // is left out too. Skipping here, before memoryRanges is counted, lets the next memory BAR
        // take the space this one would have had.
        if (bar.length > 0xFFFF'FFFFu) {
            Report("BAR " + std::to_string(bar.index) + " is larger than 4 GiB: left out");
            continue;
        }
        Range range{bar};
        if (bar.type == BarType::Memory) {
            // The space follows the position among the memory BARs in use, not the BAR number:
            // with {2, 0} chosen and both in memory, BAR 2 is Memory and BAR 0 is Register. Port
            // BARs do not count.
            range.space = memoryRanges == 0   ? machine::Space::Memory
                          : memoryRanges == 1 ? machine::Space::Register
                                              : machine::Space::Spare;
            ++memoryRanges;
        } else {
            range.space = machine::Space::Port;
        }
        resources_.push_back({bar.type == BarType::Memory ? machine::ResourceType::Memory
                                                          : machine::ResourceType::Port,
                              bar.start, static_cast<std::uint32_t>(bar.length)});
        const std::filesystem::path file = File("resource" + std::to_string(bar.index));
        if (usable_) {
            range.fd = OpenBar(file, bar);
        }
        if (range.fd >= 0 && bar.type == BarType::Memory) {
            const long page = ::sysconf(_SC_PAGESIZE);
            // Rounded up to whole pages, the unit of a mapping: with 4096-byte pages a BAR of 256
            // bytes gives 4096 and one of 0x1800 gives 8192. The destructor unmaps the same size.
            range.viewSize = (bar.length + page - 1) / page * page;
            // MAP_SHARED is what lets stores reach the device; a private mapping would keep them
            // in a copy of the page.
            void* view =
                ::mmap(nullptr, range.viewSize, PROT_READ | PROT_WRITE, MAP_SHARED, range.fd, 0);
            if (view == MAP_FAILED) {
                Report(file.string() + ": cannot map: " + Reason(errno));
                ::close(range.fd);
                // Without its file the range is refused by DescribeMapping as well, not only by
                // ReadMemory and WriteMemory.
                range.fd = -1;
            } else {
                range.view = static_cast<volatile std::uint8_t*>(view);
            }
        }
        // Added even when it has no file or view: the card still holds these addresses, and reads
        // there give all ones.
        ranges_.push_back(range);
    }
}

// The file of a BAR, which the kernel makes exactly as long as the BAR; -1 when it cannot be
// used, with the problem reported. A shorter file would end a program that maps it with a bus
// error at the first access past its end.
int HostCard::OpenBar(const std::filesystem::path& file, const Bar& bar) {
    std::uint64_t size = 0;
    int fd = -1;
    try {
        fd = OpenAttribute(file, O_RDWR, &size);
    } catch (const AttributeError& error) {
        Report(error.what());
        return -1;
    }
    if (size < bar.length) {
        Report(file.string() + ": holds " + std::to_string(size) + " bytes, fewer than the " +
               std::to_string(bar.length) + " of BAR " + std::to_string(bar.index));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Later accesses see the cleared flag: reads give all ones and writes are dropped. The views stay
// mapped until the destructor, so an access that has already passed the check does not hit an
// unmapped page.
void HostCard::MarkRemoved() {
    usable_ = false;
    Report("removed from the bus while in use");
}

// Only the problem text changes; the card stays usable.
void HostCard::RemovalsUnwatched(const std::string& reason) {
    Report("a removal of the device is no longer noticed: " + reason);
}

bool HostCard::Answers() const {
    if (configFd_ < 0) {
        return true;
    }
    const std::optional<std::uint32_t> ids = ReadIdWord();
    return ids && *ids != 0xFFFF'FFFFu;
}

// Keeps just the latest problem, each report replacing the one before. The lock is needed because
// a report may come from another thread while BusProblem copies the text.
void HostCard::Report(const std::string& problem) const {
    std::lock_guard lock(problemMutex_);
    problem_ = address_ + ": " + problem;
}

std::string HostCard::BusProblem() const {
    std::lock_guard lock(problemMutex_);
    return problem_;
}

// Returns the number of bytes read, 0 on failure. It does not look at usable_, so a card without
// usable ranges can still be asked for its configuration.
std::uint32_t HostCard::ReadConfig(std::uint32_t offset, void* buffer, std::uint32_t length) {
    if (configFd_ < 0) {
        return 0;
    }
    const ssize_t got = ::pread(configFd_, buffer, length, offset);
    if (got < 0) {
        Report(File("config").string() + ": reading at " + HexText(offset) + ": " + Reason(errno));
        return 0;
    }
    // Names the first byte that is missing: 8 bytes asked for at 0x3C with 4 received gives 0x40.
    // That request ends at 68, past the 64 bytes, so the message gives the missing privilege as
    // the reason. The bytes that did arrive are still returned.
    if (static_cast<std::uint32_t>(got) < length) {
        Report(File("config").string() + ": " + HexText(offset + got) +
               (offset + length > kUnprivilegedConfigBytes
                    ? " lies beyond the 64 bytes of configuration space the kernel gives to a "
                      "process without CAP_SYS_ADMIN"
                    : " lies beyond the end of configuration space"));
    }
    // A vendor ID of 0xFFFF belongs to no device. This is only reported: the caller gets the bytes
    // as read, and usable_ does not change.
    if (offset == 0 && got >= 2 && static_cast<const std::uint8_t*>(buffer)[0] == 0xFF &&
        static_cast<const std::uint8_t*>(buffer)[1] == 0xFF) {
        Report(File("config").string() + ": the device does not answer (reads all ones)");
    }
    return static_cast<std::uint32_t>(got);
}

std::uint32_t HostCard::WriteConfig(std::uint32_t offset, const void* buffer,
                                    std::uint32_t length) {
    if (configFd_ < 0) {
        return 0;
    }
    if (configWriteError_ != 0) {
        Report(File("config").string() + ": writing at " + HexText(offset) + ": " +
               Reason(configWriteError_));
        return 0;
    }
    const ssize_t written = ::pwrite(configFd_, buffer, length, offset);
    // The sign is tested before the cast, since -1 as an unsigned number would look longer than
    // any request.
    if (written < 0 || static_cast<std::uint32_t>(written) < length) {
        Report(File("config").string() + ": writing at " + HexText(offset) + ": " +
               (written < 0 ? Reason(errno) : "refused"));
        return written < 0 ? 0 : static_cast<std::uint32_t>(written);
    }
    return length;
}

// This and the three methods below always throw, in line with MemorySize and FlashSize being 0: no
// offset is valid.
void HostCard::PeekMemory(std::uint32_t, std::span<std::uint8_t>) const {
    throw std::out_of_range("a card on the host bus is read only through its bus");
}
void HostCard::PokeMemory(std::uint32_t, std::span<const std::uint8_t>) {
    throw std::out_of_range("a card on the host bus is written only through its bus");
}
void HostCard::PeekFlash(std::uint32_t, std::span<std::uint8_t>) const {
    throw std::out_of_range("a card on the host bus has no flash to peek at");
}
void HostCard::PokeFlash(std::uint32_t, std::span<const std::uint8_t>) {
    throw std::out_of_range("a card on the host bus has no flash to poke");
}

// Finds the first range that holds the whole access. An address below the start wraps to a huge
// offset and fails the first test; comparing the width with the room left avoids an overflow at
// the end. In a BAR of 0x1000 bytes, offset 0xFFE leaves room for 2: width 2 fits, width 4 gives
// null. The pointer stays valid because ranges_ is filled only during construction.
const HostCard::Range* HostCard::Find(BarType type, std::uint64_t address, unsigned width) const {
    for (const Range& range : ranges_) {
        if (range.bar.type == type && address - range.bar.start < range.bar.length &&
            width <= range.bar.length - (address - range.bar.start)) {
            return &range;
        }
    }
    return nullptr;
}

// Asks for one byte only, so an address near the end of a BAR is held even when a wider access
// there would not fit.
bool HostCard::HoldsMemory(std::uint64_t physical) const {
    return Find(BarType::Memory, physical, 1) != nullptr;
}

bool HostCard::HoldsPort(std::uint32_t port) const {
    return Find(BarType::Io, port, 1) != nullptr;
}

machine::MappingInfo HostCard::DescribeMapping(std::uint64_t physical, std::uint64_t length) {
    // The length is checked before it is narrowed: 0x1'0000'0010 would otherwise become 0x10 and
    // match a small BAR.
    const Range* range = length <= 0xFFFF'FFFFu
                             ? Find(BarType::Memory, physical, static_cast<unsigned>(length))
                             : nullptr;
    if (range == nullptr || range->fd < 0 || !usable_) {
        return {};
    }
    // The descriptor remains the card's, which closes it in its destructor. The offset counts from
    // the start of the BAR, as its file does.
    return {true, true, range->fd, physical - range->bar.start};
}

void HostCard::Record(machine::Direction direction, const Range& range, std::uint64_t offset,
                      unsigned width, std::uint32_t value) const {
    // The offset fits 32 bits because OpenRanges leaves out BARs whose length does not.
    if (recorder_.Active()) {
        recorder_.Record({direction, range.space, static_cast<std::uint8_t>(width), index_,
                          static_cast<std::uint32_t>(offset), value});
    }
}

std::uint32_t HostCard::ReadMemory(std::uint64_t physical, unsigned width) {
    const Range* range = Find(BarType::Memory, physical, width);
    if (range == nullptr || range->view == nullptr || !usable_) {
        return AllOnes(width);
    }
    const std::uint64_t offset = physical - range->bar.start;
    // Loaded once, then both recorded and returned: a second load would be another bus cycle, and
    // a device register may answer it differently.
    const std::uint32_t value = LoadCycle(range->view + offset, width);
    Record(machine::Direction::Read, *range, offset, width, value);
    return value;
}

void HostCard::WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value) {
    const Range* range = Find(BarType::Memory, physical, width);
    // A write that finds no usable range is dropped without a report or a record, as a read there
    // gives all ones.
    if (range == nullptr || range->view == nullptr || !usable_) {
        return;
    }
    const std::uint64_t offset = physical - range->bar.start;
    StoreCycle(range->view + offset, width, value);
    Record(machine::Direction::Write, *range, offset, width, value);
}

// Linux gives user space a function's I/O ports as reads and writes of exactly the access's
// width at the port's offset in its I/O BAR's resource file.
std::uint32_t HostCard::ReadPort(std::uint32_t port, unsigned width) {
    const Range* range = Find(BarType::Io, port, width);
    if (range == nullptr || range->fd < 0 || !usable_) {
        return AllOnes(width);
    }
    const std::uint64_t offset = port - range->bar.start;
    // Starts at zero because the read fills just the first bytes: on a little-endian machine a
    // one-byte read of 0x5A gives 0x0000005A.
    std::uint32_t value = 0;
    if (::pread(range->fd, &value, width, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(width)) {
        Report(File("resource" + std::to_string(range->bar.index)).string() + ": reading port " +
               HexText(port) + ": " + Reason(errno));
        return AllOnes(width);
    }
    Record(machine::Direction::Read, *range, offset, width, value);
    return value;
}

void HostCard::WritePort(std::uint32_t port, unsigned width, std::uint32_t value) {
    const Range* range = Find(BarType::Io, port, width);
    if (range == nullptr || range->fd < 0 || !usable_) {
        return;
    }
    const std::uint64_t offset = port - range->bar.start;
    // Sends the first bytes of value, which are its low ones on a little-endian machine. A write
    // that fails is reported but not recorded.
    if (::pwrite(range->fd, &value, width, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(width)) {
        Report(File("resource" + std::to_string(range->bar.index)).string() + ": writing port " +
               HexText(port) + ": " + Reason(errno));
        return;
    }
    Record(machine::Direction::Write, *range, offset, width, value);
}

} // namespace kestrel::pci
