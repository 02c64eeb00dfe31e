// Reading the sysfs files of PCI functions: folder names, ID files and the resource table.
#include <pci/sysfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <pci/host_bus.h>

namespace kestrel::pci {
namespace {

// A hexadecimal number with an optional 0x, the whole of text; nullopt otherwise.
std::optional<std::uint64_t> Hex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool AllHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Domain, bus, device and function of an address (DDDD:BB:DD.F), for sorting in bus order.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>
BusOrder(std::string_view address) {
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
    const auto device = Hex(view.substr(text.size() - 4, 2));
    const char function = text.back();
    return AllHex(view.substr(0, text.size() - 8)) && AllHex(view.substr(text.size() - 7, 2)) &&
           AllHex(view.substr(text.size() - 4, 2)) && device && *device < 32 && function >= '0' &&
           function <= '7';
}

std::string ReadSmallFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), file.string());
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::vector<Bar> ParseResources(std::string_view text) {
    std::vector<Bar> bars;
    std::istringstream lines{std::string(text)};
    std::string line;
    for (unsigned index = 0; index < kBarCount && std::getline(lines, line); ++index) {
        std::istringstream fields(line);
        std::string startText, endText, flagsText, rest;
        fields >> startText >> endText >> flagsText;
        const auto start = Hex(startText);
        const auto end = Hex(endText);
        const auto flags = Hex(flagsText);
        if (!start || !end || !flags || (fields >> rest)) {
            throw std::runtime_error("resource line " + std::to_string(index + 1) + " \"" + line +
                                     "\" is not a start, an end and flags");
        }
        Bar bar{index, BarType::Absent, *start, 0};
        const bool placed = *end > *start && (*flags & (kResourceDisabled | kResourceUnset)) == 0;
        if (placed && (*flags & kResourceMemory) != 0) {
            bar.type = BarType::Memory;
        } else if (placed && (*flags & kResourceIo) != 0) {
            bar.type = BarType::Io;
        }
        if (bar.type != BarType::Absent) {
            bar.length = *end - *start + 1;
        }
        bars.push_back(bar);
    }
    return bars;
}

std::vector<std::string> ListFunctions(const std::filesystem::path& root) {
    std::vector<std::string> addresses;
    std::error_code error;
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
    std::sort(addresses.begin(), addresses.end(),
              [](const std::string& a, const std::string& b) { return BusOrder(a) < BusOrder(b); });
    return addresses;
}

FunctionIds ReadIds(const std::filesystem::path& function) {
    auto id = [&function](const char* name) {
        const std::filesystem::path file = function / name;
        std::string text = ReadSmallFile(file);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        const auto value = Hex(text);
        if (!value || *value > 0xFFFF) {
            throw std::runtime_error(file.string() + ": \"" + text + "\" is not a 16-bit ID");
        }
        return static_cast<std::uint16_t>(*value);
    };
    return {id("vendor"), id("device")};
}

} // namespace kestrel::pci
