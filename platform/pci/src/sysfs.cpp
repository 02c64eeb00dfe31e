// Reading the sysfs files of PCI functions: folder names, ID files and the resource table.
#include <pci/sysfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pci/host_bus.h>

namespace kestrel::pci {
namespace {

// The kernel writes a sysfs attribute's text into one page; the largest page is 64 KiB.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

// A hexadecimal number with an optional 0x, the whole of text; nullopt otherwise.
std::optional<std::uint64_t> Hex(std::string_view text) {
    // from_chars does not accept a prefix in base 16: it would read the 0 of "0x7d4b" and stop at
    // the x.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The empty test catches a bare "0x". from_chars stops at the first character that is no
    // digit, so "12g" fails on the end pointer, and a value beyond 64 bits fails on the error
    // code.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Stricter than Hex: no prefix and no capitals. Addresses are compared as text elsewhere, so each
// may have one spelling only.
bool AllHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Domain, bus, device and function of an address (DDDD:BB:DD.F), for sorting in bus order.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>
BusOrder(std::string_view address) {
    // Offsets count from the end because the domain varies in width. "0000:03:00.1" has 12
    // characters and gives (0, 3, 0, 1). The text must have passed IsPciAddress, or the
    // subtractions could wrap. Comparing numbers puts domain 10000 after 2000, where comparing
    // text would put it before.
    const std::size_t size = address.size();
    return {
        Hex(address.substr(0, size - 8)).value_or(0), Hex(address.substr(size - 7, 2)).value_or(0),
        Hex(address.substr(size - 4, 2)).value_or(0), Hex(address.substr(size - 1)).value_or(0)};
}

} // namespace

bool IsPciAddress(const std::string& text) {
    // DDDD:BB:DD.F; domains wider than four digits exist (behind a VMD controller).
    if (text.size() < 12 || text[text.size() - 2] != '.' || text[text.size() - 5] != ':' ||
        text[text.size() - 8] != ':') {
        return false;
    }
    const std::string_view view(text);
    // A device number has five bits and a function number three, so "1f" is accepted and "20"
    // refused, and the last character must be 0 to 7.
    const auto device = Hex(view.substr(text.size() - 4, 2));
    const char function = text.back();
    return AllHex(view.substr(0, text.size() - 8)) && AllHex(view.substr(text.size() - 7, 2)) &&
           AllHex(view.substr(text.size() - 4, 2)) && device && *device < 32 && function >= '0' &&
           function <= '7';
}

std::string Reason(int error) {
    std::string text = std::strerror(error);
    if (error == EACCES) {
        text += " (the kestrel group has access; see docs/pci.md)";
    } else if (error == EPERM) {
        text += " (only a process with CAP_SYS_ADMIN may do this)";
    } else if (error == ENODEV || error == ENOENT) {
        text += " (the device is gone)";
    } else if (error == ELOOP) {
        // open reports ELOOP for a link at the end of the path because OpenAttribute passes
        // O_NOFOLLOW.
        text += " (a symbolic link, which sysfs never has here)";
    }
    return text;
}

AttributeError::AttributeError(const std::filesystem::path& file, int error)
    : AttributeError(file, Reason(error)) {
    // The delegated constructor takes only text, so the number is stored afterwards; an error made
    // from text alone has none to store.
    error_ = error;
}

AttributeError::AttributeError(const std::filesystem::path& file, const std::string& problem)
    : std::runtime_error(file.string() + ": " + problem), problem_(problem) {}

// Returns a descriptor the caller must close; on each failure after the open it is closed here
// before the throw. A null size means the caller does not want it.
int OpenAttribute(const std::filesystem::path& file, int flags, std::uint64_t* size) {
    // A FIFO would block the open, a device node or a link could stand for anything.
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        throw AttributeError(file, errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw AttributeError(file, error);
    }
    // Checks the opened descriptor and not the path, so the file examined is the one that will be
    // read.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw AttributeError(file, "not a regular file, as every sysfs attribute is");
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(status.st_size);
    }
    return fd;
}

std::string ReadSmallFile(const std::filesystem::path& file) {
    const int fd = OpenAttribute(file, O_RDONLY);
    std::string text;
    char buffer[4096];
    for (;;) {
        // Reads until end of file and does not trust the file's stated size, which for sysfs
        // attributes is not the length of the text.
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw AttributeError(file, error);
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so exactly 65536 bytes pass and one more throws; the text
        // never grows more than one buffer beyond the limit.
        if (text.size() > kMaxAttributeBytes) {
            ::close(fd);
            throw AttributeError(file, "longer than the " + std::to_string(kMaxAttributeBytes) +
                                           " bytes a sysfs attribute can hold");
        }
    }
    ::close(fd);
    return text;
}

std::string QuoteFileText(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::string quoted = "\"";
    // Keeps error messages short and on one line: at most 40 bytes are shown, and a newline
    // becomes \x0A.
    for (const char c : text.substr(0, kShown)) {
        if (c >= 0x20 && c < 0x7F) {
            quoted += c;
        } else {
            char escaped[8];
            // Without the cast a negative char would be widened with its sign and print as eight
            // digits instead of two.
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
            quoted += escaped;
        }
    }
    return quoted + (text.size() > kShown ? "...\"" : "\"");
}

std::vector<Bar> ParseResources(std::string_view text) {
    std::vector<Bar> bars;
    std::istringstream lines{std::string(text)};
    std::string line;
    // The index is tested before getline, so lines beyond kBarCount are not read. A shorter text
    // gives fewer bars.
    for (unsigned index = 0; index < kBarCount && std::getline(lines, line); ++index) {
        std::istringstream fields(line);
        std::string startText, endText, flagsText, rest;
        fields >> startText >> endText >> flagsText;
        const auto start = Hex(startText);
        const auto end = Hex(endText);
        const auto flags = Hex(flagsText);
        // A fourth field is an error, and so is a blank line, whose empty fields Hex refuses.
        if (!start || !end || !flags || (fields >> rest)) {
            throw std::runtime_error("resource line " + std::to_string(index + 1) + " " +
                                     QuoteFileText(line) + " is not a start, an end and flags");
        }
        Bar bar{index, BarType::Absent, *start, 0};
        // The end is inclusive and an unused line is all zeros, so an end that is not above the
        // start means no range. The disabled and unset flags also leave the bar Absent, with
        // length 0.
        const bool placed = *end > *start && (*flags & (kResourceDisabled | kResourceUnset)) == 0;
        if (placed && (*flags & kResourceMemory) != 0) {
            bar.type = BarType::Memory;
        } else if (placed && (*flags & kResourceIo) != 0) {
            bar.type = BarType::Io;
        }
        // From 0xf0000000 to 0xf0003fff the difference is 0x3fff and the length 0x4000. Adding 1
        // to the largest difference would wrap to 0.
        if (bar.type != BarType::Absent) {
            // The whole 64-bit space does not fit a length: it is too large for any use anyway.
            bar.length = *end - *start == UINT64_MAX ? UINT64_MAX : *end - *start + 1;
        }
        // Absent bars are kept too, so a bar's position in the list equals its index.
        bars.push_back(bar);
    }
    return bars;
}

std::vector<std::string> ListFunctions(const std::filesystem::path& root) {
    std::vector<std::string> addresses;
    std::error_code error;
    // The error_code forms report failure without throwing. A failure midway also ends the loop,
    // and the names gathered so far are discarded by the throw below.
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (IsPciAddress(name)) {
            addresses.push_back(std::move(name));
        }
    }
    if (error) {
        throw std::runtime_error(root.string() +
                                 ": cannot list the PCI functions: " + error.message());
    }
    // Directory order is arbitrary; sorting makes the order, and with it the card indices
    // HostMachine assigns, repeatable.
    std::sort(addresses.begin(), addresses.end(),
              [](const std::string& a, const std::string& b) { return BusOrder(a) < BusOrder(b); });
    return addresses;
}

FunctionIds ReadIds(const std::filesystem::path& function) {
    auto id = [&function](const char* name) {
        const std::filesystem::path file = function / name;
        std::string text = ReadSmallFile(file);
        // Hex demands that the whole text is a number, so the newline the kernel adds must go:
        // "0x7d4b\n" becomes "0x7d4b".
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        const auto value = Hex(text);
        if (!value || *value > 0xFFFF) {
            throw std::runtime_error(file.string() + ": " + QuoteFileText(text) +
                                     " is not a 16-bit ID");
        }
        return static_cast<std::uint16_t>(*value);
    };
    // Braces evaluate from left to right, so with both files unreadable the error names the vendor
    // file.
    return {id("vendor"), id("device")};
}

} // namespace kestrel::pci
