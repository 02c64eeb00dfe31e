// The process command line: built from main's arguments (or /proc/self/cmdline) with the
// platform's quoting, and split again by CommandLineToArgvW with the platform's rules.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <kestrel_win32.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

std::mutex gCommandLineMutex;
std::u16string gCommandLine;
bool gCommandLineSet = false;

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Quotes one argument so that the splitting rules give it back: backslashes count only
// before a quote, so those are doubled, and the quotes inside are escaped.
void AppendQuoted(std::u16string& line, std::u16string_view argument, bool first) {
    const bool needsQuotes =
        argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string_view::npos;
    if (!needsQuotes) {
        line += argument;
        return;
    }
    if (first) {
        // The program name takes no escapes: it is a path and holds no quote.
        line += u'"';
        for (const char16_t c : argument) {
            if (c != u'"') {
                line += c;
            }
        }
        line += u'"';
        return;
    }
    line += u'"';
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            line.append(backslashes * 2 + 1, u'\\');
        } else {
            line.append(backslashes, u'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
}

std::u16string JoinArguments(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            line += u' ';
        }
        AppendQuoted(line, arguments[i], i == 0);
    }
    return line;
}

std::vector<std::u16string> ArgumentsOfThisProcess() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<std::u16string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        const std::size_t stop = end == std::string::npos ? bytes.size() : end;
        arguments.push_back(ToUtf16(std::string_view(bytes).substr(start, stop - start)));
        start = stop + 1;
    }
    return arguments;
}

// The platform's splitting: the program name ends at the first blank outside quotes and takes
// no escapes; then 2n backslashes before a quote give n and the quote toggles quoting, 2n+1
// give n and a literal quote, other backslashes are literal, and a doubled quote inside
// quotes gives a literal quote and ends the quoted part.
std::vector<std::u16string> Split(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::size_t i = 0;

    std::u16string program;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
        if (line[i] == u'"') {
            quoted = !quoted;
        } else {
            program += line[i];
        }
        ++i;
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::u16string argument;
        quoted = false;
        while (i < line.size() && (quoted || !IsBlank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t backslashes = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument += u'"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, u'\\');
                }
                continue;
            }
            if (line[i] == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    argument += u'"';
                    quoted = false;
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += line[i++];
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

} // namespace

void SetCommandLineFromArgv(int argc, const char* const* argv) {
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        arguments.push_back(ToUtf16(argv[i]));
    }
    std::lock_guard lock(gCommandLineMutex);
    gCommandLine = JoinArguments(arguments);
    gCommandLineSet = true;
}

} // namespace kestrel::win32

using namespace kestrel::win32;

LPWSTR WINAPI GetCommandLineW() {
    std::lock_guard lock(gCommandLineMutex);
    if (!gCommandLineSet) {
        gCommandLine = JoinArguments(ArgumentsOfThisProcess());
        gCommandLineSet = true;
    }
    return gCommandLine.data();
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> arguments;
    if (lpCmdLine == nullptr || *lpCmdLine == 0) {
        // An empty command line stands for the program itself.
        WCHAR path[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
        arguments.emplace_back(path, length);
    } else {
        arguments = Split(lpCmdLine);
    }
    // One block: the pointer array (with a closing null) followed by the strings.
    std::size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
    for (const auto& argument : arguments) {
        bytes += (argument.size() + 1) * sizeof(char16_t);
    }
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) {
        return nullptr;
    }
    auto* text = reinterpret_cast<char16_t*>(block + arguments.size() + 1);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        block[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(char16_t));
        text += arguments[i].size() + 1;
    }
    block[arguments.size()] = nullptr;
    *pNumArgs = static_cast<int>(arguments.size());
    return block;
}
