// What kestrelctl's commands share: UTF-16 text on the terminal, the messages of failed
// operations, the numbers of the command line, and the exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include <windows.h>

namespace kestrel::tools {

// Exit statuses: success, the operation failed (its message on standard error), a usage error.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// UTF-16 text of the programs as UTF-8, with the edit controls' "\r\n" as "\n".
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

// Writes a program's text to standard output or standard error, as UTF-8.
void PrintOut(std::u16string_view text);
void PrintError(std::u16string_view text);
void PrintError(std::string_view text);

// The exit status once standard output is flushed: a command that succeeded fails, saying so,
// when its output was lost (a full disk, an I/O error, a pipe whose reader went away while
// SIGPIPE was ignored). A closed pipe is accepted only for a command that chose to go on
// without its reader (`closedPipeAccepted`).
int FinishStandardOutput(int status, bool closedPipeAccepted);

// Prints a failure on standard error (a line end is added unless the text has one) and returns
// EXIT_FAILED.
int Fail(std::u16string_view message);
int Fail(std::string_view message);

// "<text> Error: <n>" with the thread's last-error value, as the programs word it.
std::string WithLastError(std::string_view text);

// Wren's message for a missing card, for the commands on module memory.
constexpr std::string_view NO_SRAM_DEVICE = "No SRAM device present.";

// A string of the update tool's table (Plover's messages).
std::u16string PloverString(UINT nId);

// Numbers of the command line: decimal or with a 0x prefix, unsigned, at most `maximum`.
// Returns nothing and says what is wrong in `problem` otherwise.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t maximum,
                                         std::string& problem);

// A CLI11 check for such numbers.
CLI::Validator NumberCheck(std::uint64_t maximum);

// The value of a string that NumberCheck has passed.
std::uint64_t NumberValue(const std::string& text);

// The module memory's offsets are 31-bit (the signed distance of the file position).
constexpr std::uint64_t MAX_MEMORY_OFFSET = 0x7FFFFFFF;
// The flash has 24-bit byte addresses.
constexpr std::uint64_t FLASH_ADDRESS_SPACE = 0x1000000;

// How long a command waits for a lock that another program holds: after the notice it says on
// standard error what it waits for, after the limit it fails. 1 s and 30 s unless the
// environment variables KESTREL_LOCK_NOTICE_MS and KESTREL_LOCK_LIMIT_MS say otherwise.
struct LockWaits {
    DWORD dwNoticeMs = 1000;
    DWORD dwLimitMs = 30000;
};
LockWaits GetLockWaits();

// Reports the waits for the machine's lock file on standard error, and makes the limit one for
// the whole command from now on. Call before the machine is opened.
void InstallMachineLockWaits();

// Holds the update tool's single-instance mutex "VlSramUpdater" while the programming
// interface is in use: the driver does not keep command frames of two clients apart.
class CUpdaterLock {
public:
    CUpdaterLock() = default;
    ~CUpdaterLock();
    CUpdaterLock(const CUpdaterLock&) = delete;
    CUpdaterLock& operator=(const CUpdaterLock&) = delete;

    // Takes the mutex, waiting for another program that holds it as GetLockWaits says.
    // EXIT_OK once held, or the exit status after the message.
    int Acquire();
    // Takes the mutex only if no other program holds it; no wait, no message.
    BOOL TryAcquire();
    // Whether the mutex is held here.
    BOOL IsHeld() const { return m_bHeld; }
    // Why the last Acquire or TryAcquire failed: Plover's "already running" only when another
    // program holds the mutex, else what kept it from being opened or taken.
    const std::string& Problem() const { return m_problem; }

private:
    static std::string OpenProblem();

    HANDLE m_hMutex = nullptr;
    BOOL m_bHeld = FALSE;
    std::string m_problem;
};

} // namespace kestrel::tools
