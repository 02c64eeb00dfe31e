// Text on the terminal, failure messages, numbers of the command line, the updater's mutex.
#include "Console.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>

#include <utf8.h>

#include <poll.h>
#include <unistd.h>

#include <kestrel_resources.h>
#include <kestrel_win32.h>
#include <machine/machine.h>

#include "../../update/resource.h"

#include "JsonOutput.h"

namespace kestrel::tools {

namespace {

// The number after the last "Error: " of a message, as the programs word a failure.
std::optional<long long> ErrorNumberIn(std::string_view message) {
    // The wording matches what WithLastError appends, blank included; changing one without the
    // other would lose the number.
    constexpr std::string_view kLabel = "Error: ";
    // Searches from the end, so the same words earlier in the message, in a file name for
    // instance, do not hide the real number.
    const std::size_t at = message.rfind(kLabel);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = message.substr(at + kLabel.size());
    // WithLastError prints the error as a signed int, so a code such as 0xC0000182 appears as
    // -1073741438 and has to be read back with its sign.
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    long long value = 0;
    // Stops at the first character that is not a digit, so a newline or more text after the number
    // does no harm.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end == digits.data())
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

// Turns the CR LF line ends of Windows texts into LF by leaving out a CR that an LF follows; a
// lone CR is kept. The text must be valid UTF-16, as utf8::utf16to8 throws on an unpaired
// surrogate.
std::string ToUtf8(std::u16string_view text) {
    std::u16string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;
        lines.push_back(text[i]);
    }
    std::string result;
    utf8::utf16to8(lines.begin(), lines.end(), std::back_inserter(result));
    return result;
}

std::u16string ToUtf16(std::string_view text) {
    std::string valid;
    // Invalid bytes become U+FFFD first, because utf8to16 would throw on them.
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    std::u16string result;
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(result));
    return result;
}

void PrintOut(std::u16string_view text) {
    const std::string bytes = ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Flushed at once, so text appears in step with standard error. A failed write is not reported
    // here; it stays in the stream's error flag, which FinishStandardOutput looks at.
    std::fflush(stdout);
}

void PrintError(std::u16string_view text) {
    PrintError(std::string_view(ToUtf8(text)));
}

void PrintError(std::string_view text) {
    // Pending output goes first, so that on a shared terminal the message follows the text printed
    // before it.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Whether the descriptor is a pipe or socket whose reading end is closed.
bool ReaderGone(int fd) {
    // A timeout of 0 makes this a look at the current state, not a wait. POLLERR and POLLHUP are
    // reported without being asked for.
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace

// Turns a successful status into a failure when the output was lost. A command that has failed
// already keeps its own status, and a caller may accept a reader that left early, as in a pipe to
// head.
int FinishStandardOutput(int status, bool closedPipeAccepted) {
    const bool flushed = std::fflush(stdout) == 0;
    // Saved at once, since the calls that follow may change errno.
    const int error = errno;
    // ferror also catches a write that failed in an earlier PrintOut, where the flush just now may
    // succeed because nothing is left to write.
    if (status != EXIT_OK || (flushed && !std::ferror(stdout)) ||
        (closedPipeAccepted && ReaderGone(STDOUT_FILENO)))
        return status;
    std::string message = "The output could not be written to standard output";
    // The saved errno explains the flush above and nothing else; for an earlier failure the reason
    // is no longer known and is left out.
    if (!flushed)
        message += std::string(": ") + std::strerror(error);
    return Fail(std::string_view(message + "."));
}

int Fail(std::u16string_view message) {
    return Fail(std::string_view(ToUtf8(message)));
}

// Records the message with the number found in it, prints it with exactly one line end added if it
// has none, and returns EXIT_FAILED so that callers can write "return Fail(...)".
int Fail(std::string_view message) {
    NoteFailure(message, ErrorNumberIn(message));
    PrintError(message);
    if (message.empty() || message.back() != '\n')
        PrintError(std::string_view("\n"));
    return EXIT_FAILED;
}

// Call this before anything else can change the last error. The cast to int shows codes from
// 0x80000000 up as negative numbers, which ErrorNumberIn expects.
std::string WithLastError(std::string_view text) {
    return std::string(text) + " Error: " + std::to_string(static_cast<int>(GetLastError()));
}

std::u16string PloverString(UINT nId) {
    LPCWSTR pszText = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself in place
    // of copying it. That text need not end in a zero, so the returned length decides how much is
    // copied.
    const int nLength = LoadStringW(kestrel::win32::FindResourceUnit("Plover"), nId,
                                    reinterpret_cast<LPWSTR>(&pszText), 0);
    return nLength > 0 ? std::u16string(pszText, nLength) : std::u16string();
}

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t maximum,
                                         std::string& problem) {
    const std::string quoted = "'" + std::string(text) + "'";
    unsigned base = 10;
    std::string_view digits = text;
    // Hexadecimal needs the 0x prefix and a leading zero alone means nothing: 010 is ten. A bare
    // 0x leaves no digits and is refused below, as are signs and blanks.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        problem = quoted + " is not a number (decimal, or hexadecimal after 0x)";
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            problem = quoted + " is not a number (decimal, or hexadecimal after 0x)";
            return std::nullopt;
        }
        // Checked before multiplying, so the value can never wrap. With a maximum of 255 and value
        // 25, digit 5 passes since (255 - 5) / 10 is 25, but digit 6 gives 24 and is refused. The
        // first test keeps maximum - digit from going below zero.
        if (digit > maximum || value > (maximum - digit) / base) {
            char szMaximum[32];
            std::snprintf(szMaximum, sizeof(szMaximum), "0x%llX",
                          static_cast<unsigned long long>(maximum));
            problem = quoted + " is too large (at most " + szMaximum + ")";
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

CLI::Validator NumberCheck(std::uint64_t maximum) {
    // CLI11 takes an empty string from a validator as success and any other text as the error to
    // show.
    return CLI::Validator(
        [maximum](std::string& text) {
            std::string problem;
            return ParseNumber(text, maximum, problem) ? std::string() : problem;
        },
        "");
}

// Meant for text that NumberCheck has accepted: no limit is applied here, and text that is no
// number gives 0, just like a real zero.
std::uint64_t NumberValue(const std::string& text) {
    std::string problem;
    return ParseNumber(text, UINT64_MAX, problem).value_or(0);
}

namespace {

// An unset variable, a malformed number and one above 0xFFFFFFFF all quietly give the default. The
// limit also makes the cast to DWORD lossless.
DWORD MillisecondsFromEnvironment(const char* name, DWORD dwDefault) {
    const char* text = std::getenv(name);
    std::string problem;
    const std::optional<std::uint64_t> value =
        text != nullptr ? ParseNumber(text, 0xFFFFFFFF, problem) : std::nullopt;
    return value ? static_cast<DWORD>(*value) : dwDefault;
}

constexpr const char16_t* UPDATER_MUTEX = u"VlSramUpdater";

} // namespace

LockWaits GetLockWaits() {
    LockWaits waits;
    // The default passed in is the value LockWaits starts with, so each variable overrides its own
    // field alone.
    waits.dwNoticeMs = MillisecondsFromEnvironment("KESTREL_LOCK_NOTICE_MS", waits.dwNoticeMs);
    waits.dwLimitMs = MillisecondsFromEnvironment("KESTREL_LOCK_LIMIT_MS", waits.dwLimitMs);
    return waits;
}

void InstallMachineLockWaits() {
    const LockWaits waits = GetLockWaits();
    kestrel::machine::LockWaitPolicy policy;
    policy.notice = std::chrono::milliseconds(waits.dwNoticeMs);
    policy.limit = std::chrono::milliseconds(waits.dwLimitMs);
    // The command may open the machine several times (the driver's start, each look at the
    // card): one limit, and one notice, for all of them together.
    policy.deadline = std::chrono::steady_clock::now() + policy.limit;
    // An atomic cannot be copied, so the flag sits behind a shared pointer and all copies of the
    // callback use the same one. exchange returns the old value, which lets just the first caller
    // print.
    policy.onWaiting = [noticed = std::make_shared<std::atomic<bool>>(false)](
                           const std::filesystem::path& lockFile) {
        if (noticed->exchange(true))
            return;
        PrintError("Waiting for the machine's lock file " + lockFile.string() +
                   ", which another program holds...\n");
    };
    kestrel::machine::SetLockWaitPolicy(std::move(policy));
}

// Why the mutex could not be opened: a path of the mutex folder that is not this user's own,
// no descriptor left, or the platform's error.
std::string CUpdaterLock::OpenProblem() {
    // Asked first because a refused path explains more than the error number. The last error must
    // still be the one CreateMutexW left, since each branch here reads it.
    const std::string& refused = kestrel::win32::RefusedNamedObjectPath();
    if (!refused.empty()) {
        return WithLastError(refused + " is not this user's own (a symlink, a folder, another " +
                             "user's file or open to others): the mutex VlSramUpdater cannot " +
                             "be used there.");
    }
    if (GetLastError() == ERROR_TOO_MANY_OPEN_FILES)
        return WithLastError("Can not create the mutex VlSramUpdater: too many open files.");
    return WithLastError("Can not create the mutex VlSramUpdater.");
}

int CUpdaterLock::Acquire() {
    // FALSE creates or opens the mutex without owning it; ownership comes from the waits below.
    m_hMutex = CreateMutexW(nullptr, FALSE, UPDATER_MUTEX);
    if (m_hMutex == nullptr) {
        m_problem = OpenProblem();
        return Fail(m_problem);
    }
    const LockWaits waits = GetLockWaits();
    // The first wait is silent. With a notice of 1000 ms and a limit of 5000 ms it lasts 1000,
    // then the message appears and 4000 remain. A limit no longer than the notice is waited out
    // without a message, and the condition below keeps the subtraction from wrapping.
    DWORD dwResult = WaitForSingleObject(m_hMutex, std::min(waits.dwNoticeMs, waits.dwLimitMs));
    if (dwResult == WAIT_TIMEOUT && waits.dwLimitMs > waits.dwNoticeMs) {
        PrintError(std::string_view("Waiting for another program that uses the flash (the mutex "
                                    "VlSramUpdater) to end...\n"));
        dwResult = WaitForSingleObject(m_hMutex, waits.dwLimitMs - waits.dwNoticeMs);
    }
    if (dwResult == WAIT_TIMEOUT) {
        m_problem = ToUtf8(PloverString(IDS_ALREADY_RUNNING)) + " Gave up after " +
                    std::to_string(waits.dwLimitMs) + " ms.";
        return Fail(m_problem);
    }
    // WAIT_ABANDONED means the previous owner ended without releasing the mutex; the wait has
    // still given it to this thread, so it counts as success.
    if (dwResult != WAIT_OBJECT_0 && dwResult != WAIT_ABANDONED) {
        m_problem = WithLastError("Can not take the mutex VlSramUpdater.");
        return Fail(m_problem);
    }
    m_bHeld = TRUE;
    return EXIT_OK;
}

// Like Acquire, but it neither waits nor prints: the reason for a failure is left in m_problem for
// the caller.
BOOL CUpdaterLock::TryAcquire() {
    m_hMutex = CreateMutexW(nullptr, FALSE, UPDATER_MUTEX);
    if (m_hMutex == nullptr) {
        m_problem = OpenProblem();
        return FALSE;
    }
    const DWORD dwResult = WaitForSingleObject(m_hMutex, 0);
    m_bHeld = dwResult == WAIT_OBJECT_0 || dwResult == WAIT_ABANDONED;
    if (dwResult == WAIT_TIMEOUT)
        m_problem = ToUtf8(PloverString(IDS_ALREADY_RUNNING));
    else if (!m_bHeld)
        m_problem = WithLastError("Can not take the mutex VlSramUpdater.");
    return m_bHeld;
}

CUpdaterLock::~CUpdaterLock() {
    if (m_hMutex == nullptr)
        return;
    // Released only when a wait succeeded, and before the handle is closed. A mutex belongs to the
    // thread that took it, so the lock must be destroyed on that same thread.
    if (m_bHeld)
        ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
}

} // namespace kestrel::tools
