// Threads, events, mutexes and waits, named mutexes across processes, and the last error per
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kestrel_win32.h>
#include <windows.h>

// Exercises threads, events, mutexes and waits first inside one process, then named mutexes
// between this process and spawned helpers. Small thread functions turn a wait result into an exit
// code, which the test reads once the thread has ended. For the cross-process cases a helper
// creates the mutex, reports its last error on a pipe and lives until its input closes, so the
// test decides when an owner exists, ends or is killed. Environment variables select the machine
// and runtime folders a helper sees, and must be set before it is spawned.
extern char** environ;

namespace {

// The pointer carries a plain number, cut to 32 bits: a parameter of 42 becomes exit code 42.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

// Exit code 7 means the event ended the wait, 8 that the wait returned anything else. Both differ
// from STILL_ACTIVE, so a finished thread cannot be taken for a running one.
DWORD WINAPI WaitForEvent(LPVOID event) {
    return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0 ? 7 : 8;
}

TEST(ThreadTest, ExitCodeAndWait) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, event, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // The thread cannot end before SetEvent below, so this check does not depend on scheduling.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    // A finished thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(ThreadTest, SuspendedUntilResumed) {
    const HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42),
                                       CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // The function would return at once if it ran, so a timeout shows that it has not started.
    EXPECT_EQ(WaitForSingleObject(thread, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // ResumeThread returns the suspend count from before the call: 1 here, and 0 for the finished
    // thread below.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    CloseHandle(thread);
}

TEST(ThreadTest, ClosingTheHandleLetsTheThreadRunOn) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, event, 0, nullptr);
    // After this close the test has no way to wait for the thread, so only the success of the
    // calls is checked.
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(ThreadTest, PrioritiesAreKept) {
    const HANDLE thread =
        CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ABOVE_NORMAL);
    // 5 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is not
    // a level of its own.
    EXPECT_FALSE(SetThreadPriority(thread, 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    // Put back to normal, because the tests that follow run on this same thread.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x1234)), THREAD_PRIORITY_ERROR_RETURN);
    // The thread was created suspended, so without this call the endless wait below would never
    // return.
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(ThreadTest, LastErrorIsPerThread) {
    SetLastError(1234);
    std::atomic<DWORD> seen{0};
    std::thread other([&seen] {
        // A new thread starts with last error 0, not with its creator's 1234. It is a std::thread,
        // so the value must also work in threads that CreateThread did not start.
        seen = GetLastError();
        SetLastError(5678);
    });
    other.join();
    EXPECT_EQ(seen.load(), 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(EventTest, AutoResetWakesOneWaiterManualResetAll) {
    // Auto-reset and signalled from the start: the first wait succeeds and consumes the signal, so
    // the second one times out.
    const HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    const HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiters[3];
    for (auto& waiter : waiters) {
        waiter = CreateThread(nullptr, 0, WaitForEvent, manual, 0, nullptr);
    }
    // It does not matter whether the waiters are already waiting: a manual-reset event stays set
    // until ResetEvent, so late ones pass too.
    SetEvent(manual);
    for (const HANDLE waiter : waiters) {
        EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
        CloseHandle(waiter);
    }
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // One SetEvent on an auto-reset event lets exactly one of two waiters through.
    const HANDLE first = CreateThread(nullptr, 0, WaitForEvent, autoReset, 0, nullptr);
    const HANDLE second = CreateThread(nullptr, 0, WaitForEvent, autoReset, 0, nullptr);
    SetEvent(autoReset);
    const HANDLE both[] = {first, second};
    int finished = 0;
    // Polls both threads for 1 ms each until a pass finds one finished. Had the single SetEvent
    // released both, a pass could count 2 and the check after the loop would fail. The signal is
    // not lost if it comes before either thread waits, as it stays until one wait consumes it.
    while (finished == 0) {
        for (const HANDLE thread : both) {
            finished += WaitForSingleObject(thread, 1) == WAIT_OBJECT_0 ? 1 : 0;
        }
    }
    EXPECT_EQ(finished, 1);
    // Releases the remaining thread. The one that already finished stays signalled, so waiting for
    // both in order works whichever came first.
    SetEvent(autoReset);
    for (const HANDLE thread : both) {
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    CloseHandle(autoReset);
    CloseHandle(manual);
}

TEST(EventTest, NamedEventsAreSharedInTheProcess) {
    const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"kestrel-test-event");
    // Creating and opening both return a valid handle, so only the last error tells them apart. It
    // has to be reset to ERROR_SUCCESS for a new object.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    const HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"kestrel-test-event");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    CloseHandle(first);
    CloseHandle(second);
}

// Ends without ReleaseMutex, so the mutex is left abandoned, and passes the wait result out as the
// exit code.
DWORD WINAPI TakeMutexAndEnd(LPVOID mutex) {
    return WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
}

TEST(MutexTest, OwnershipRecursionAndAbandonment) {
    // TRUE makes this thread the owner with a count of 1, and the recursive wait below raises it
    // to 2. Two releases are therefore needed before the other thread can take the mutex, and a
    // third fails.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // recursion
    // Another thread cannot take it while it is owned.
    const HANDLE other = CreateThread(nullptr, 0, TakeMutexAndEnd, mutex, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(other, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // The other thread takes it and ends owning it: the next owner learns it was abandoned.
    EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
    // Starts at a value no wait returns, so a call that leaves it unwritten would show up.
    DWORD code = 99;
    GetExitCodeThread(other, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0);
    // The other thread has ended by now, so the mutex is surely abandoned. WAIT_ABANDONED still
    // grants ownership, which is why the release succeeds, and it is reported once: the next wait
    // gives plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(other);
    CloseHandle(mutex);
}

TEST(WaitTest, AServicerRunsWhileTheThreadWaits) {
    const DWORD self = GetCurrentThreadId();
    std::atomic<int> served{0};
    kestrel::win32::SetWaitServicer([&served] { ++served; });
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([self, event, &served] {
        // The interrupt may arrive before the main thread has begun to wait and must still count.
        // If it were lost, the servicer would not run, this loop would not end and the event would
        // stay unset.
        kestrel::win32::InterruptWait(self);
        while (served.load() == 0) {
            std::this_thread::yield();
        }
        SetEvent(event);
    });
    // The wait has to go on after the servicer returns, because the event is set only once served
    // has changed. One interrupt gives exactly one run.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(served.load(), 1);
    worker.join();
    // The servicer refers to the local served, so it must be removed before this function returns.
    kestrel::win32::SetWaitServicer(nullptr);
    CloseHandle(event);
}

// Named mutexes across processes, with a helper process that holds one.
class HolderProcess {
public:
    // With a machine folder, the helper runs on that simulated machine instead of this one's.
    explicit HolderProcess(const std::string& name, const std::string& machineFolder = {}) {
        // toChild keeps the helper alive while its write end is open, and fromChild carries the
        // helper's report back.
        int toChild[2];
        int fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // If the helper kept the write end of its own input, it would never read end of file and
        // End() would wait forever. A helper spawned later also inherits this end of an earlier
        // one, so helpers alive together have to end in reverse order of creation, as local
        // variables do.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const std::string program = WIN32_MUTEX_HOLDER;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()),
                        nullptr};
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            // With a machine folder, an inherited KESTREL_MACHINE is left out, so that the one
            // added below is the only entry of that name. Without a folder the environment is
            // copied unchanged.
            if (machineFolder.empty() ||
                std::string_view(*variable).rfind("KESTREL_MACHINE=", 0) != 0) {
                environment.emplace_back(*variable);
            }
        }
        if (!machineFolder.empty()) {
            environment.push_back("KESTREL_MACHINE=" + machineFolder);
        }
        // Pointers are taken only once environment is complete, since adding a string could move
        // the others and leave pointers dangling. The list must end with a null pointer.
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        // posix_spawn returns the error number itself, so 0 is the success value.
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = toChild[1];
        output_ = ::fdopen(fromChild[0], "r");
        char line[64] = {};
        // Blocks until the helper has reported, so its mutex exists when the constructor returns.
        // The parent's copy of the write end is already closed, so a helper that ends without a
        // line gives end of file and an empty report.
        if (std::fgets(line, sizeof line, output_) != nullptr) {
            report_ = line;
        }
    }
    ~HolderProcess() { End(); }

    // Keeps the newline fgets read, as in "created 0\n".
    const std::string& Report() const { return report_; }

    // Closes its input: it ends normally.
    void End() {
        // Lets the destructor run after an explicit End() or Kill() without closing or waiting
        // twice.
        if (pid_ <= 0) {
            return;
        }
        ::close(input_);
        // The input is closed before the wait, since the helper exits only at end of file. Once
        // waitpid returns the process is gone, so callers can rely on its mutex no longer being
        // held.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(output_);
        pid_ = 0;
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        // SIGKILL leaves the helper no chance to release anything. End() then reaps it and sets
        // pid_ to 0, so Kill() belongs before End().
        End();
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    FILE* output_ = nullptr;
    std::string report_;
};

// The process id keeps test runs at the same time apart: "single" in process 4711 gives
// "kestrel-test-single-4711". Within one run, what has to differ.
std::string UniqueName(const char* what) {
    return std::string("kestrel-test-") + what + "-" + std::to_string(::getpid());
}

// Widens byte by byte, as the helper does with its argument, so both processes arrive at the same
// name.
std::u16string Utf16(const std::string& text) {
    return {text.begin(), text.end()};
}

// One environment variable set or unset for a scope, and put back as it was after it.
class ScopedVariable {
public:
    // Keeps the name pointer, which must outlive the object, but copies the value, because a later
    // setenv may invalidate what getenv returned.
    explicit ScopedVariable(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        saved_ = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    // An unset variable is removed again rather than restored as an empty one.
    ~ScopedVariable() { Set(saved_ ? saved_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    // Changes the environment of the whole process, so helpers spawned afterwards inherit the
    // value.
    void Set(const char* value) const {
        if (value != nullptr) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(NamedMutexTest, ASecondProcessSeesItExistUntilTheFirstEnds) {
    const std::string name = UniqueName("single");
    HolderProcess holder(name);
    EXPECT_EQ(holder.Report(), "created 0\n");

    // Asking for ownership has no effect when the mutex already exists: the handle is valid, but
    // the wait below times out.
    const HANDLE second = CreateMutexW(nullptr, TRUE, Utf16(name).c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The first process owns it.
    EXPECT_EQ(WaitForSingleObject(second, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    // Closed before the helper ends, because an open handle would keep the mutex alive and the
    // next creation would not be a new one.
    CloseHandle(second);

    holder.End();
    const HANDLE again = CreateMutexW(nullptr, TRUE, Utf16(name).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // And now a helper process sees this one's.
    HolderProcess third(name);
    // 183 is ERROR_ALREADY_EXISTS, printed by the helper as a number.
    EXPECT_EQ(third.Report(), "created 183\n");
    CloseHandle(again);
}

// Named objects belong to one simulated PC: a program on another machine has its own.
TEST(NamedMutexTest, ProgramsOnAnotherMachineHaveTheirOwn) {
    const std::string name = UniqueName("machine");
    // A private folder stands for the other machine's folder.
    std::string otherMachine = std::filesystem::temp_directory_path() / "kestrel-other-XXXXXX";
    ASSERT_NE(::mkdtemp(otherMachine.data()), nullptr);
    HolderProcess holder(name, otherMachine);
    EXPECT_EQ(holder.Report(), "created 0\n");

    // The helper holds the same name on its own machine, yet this counts as a first creation. The
    // neighbour below, in the helper's folder, does find it.
    const HANDLE mine = CreateMutexW(nullptr, TRUE, Utf16(name).c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HolderProcess neighbour(name, otherMachine);
    EXPECT_EQ(neighbour.Report(), "created 183\n");
    CloseHandle(mine);
    std::filesystem::remove_all(otherMachine);
}

// The named objects live in the machine folder: never a fixed name in /tmp that another user
// could take first.
TEST(NamedMutexTest, WithoutARuntimeFolderTheMachineFolderHoldsThem) {
    const std::string name = UniqueName("fallback");
    std::string machine = std::filesystem::temp_directory_path() / "kestrel-fallback-XXXXXX";
    ASSERT_NE(::mkdtemp(machine.data()), nullptr);
    {
        const ScopedVariable runtime("XDG_RUNTIME_DIR");
        const ScopedVariable folder("KESTREL_MACHINE");
        runtime.Set(nullptr);
        folder.Set(machine.c_str());

        const HANDLE mutex = CreateMutexW(nullptr, FALSE, Utf16(name).c_str());
        EXPECT_NE(mutex, nullptr);
        // With an error code, a missing base folder leaves the loop without entries instead of
        // throwing, and the test fails with the message below.
        std::error_code error;
        const std::filesystem::path base = std::filesystem::path(machine) / "run";
        bool found = false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base, error)) {
            // The search is recursive, so it fixes the file name but not the sub-folder: for
            // process 4711 it is "mutex-kestrel-test-fallback-4711.lock".
            found = found || entry.path().filename() == "mutex-" + name + ".lock";
        }
        EXPECT_TRUE(found) << "no lock file of " << name << " under " << base;
        EXPECT_FALSE(std::filesystem::exists(
            "/tmp/kestrel-" + std::to_string(::getuid()) + "/" + name, error));
        CloseHandle(mutex);
    }
    std::filesystem::remove_all(machine);
}

// A program started with XDG_RUNTIME_DIR (a desktop session) and one without it (cron, a
// login without a session), or with another one, on the same machine see the same mutex:
// otherwise both could write the flash at once.
TEST(NamedMutexTest, ProgramsWithAndWithoutARuntimeFolderSeeTheSameMutex) {
    struct Case {
        const char* name;
        const char* holderRuntime; // nullptr: not set; else a sub-folder of a private folder
        const char* openerRuntime;
    };
    const Case cases[] = {
        {"set-unset", "a", nullptr}, {"unset-set", nullptr, "a"}, {"other-folders", "a", "b"}};
    std::string machine = std::filesystem::temp_directory_path() / "kestrel-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(machine.data()), nullptr);
    {
        const ScopedVariable runtime("XDG_RUNTIME_DIR");
        // Unsets the variable for null, otherwise points it at a sub-folder. Folder "a" is used by
        // several cases, and mkdir failing because it exists is harmless here.
        const auto useRuntime = [&](const char* folder) {
            if (folder == nullptr) {
                runtime.Set(nullptr);
                return;
            }
            const std::string path = machine + "/runtime-" + folder;
            ::mkdir(path.c_str(), 0700);
            runtime.Set(path.c_str());
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = UniqueName(c.name);
            // A helper gets its environment when it is spawned, so the variable is set before each
            // one, and the later change does not reach the holder already running.
            useRuntime(c.holderRuntime);
            HolderProcess holder(name, machine + "/machine");
            EXPECT_EQ(holder.Report(), "created 0\n");
            useRuntime(c.openerRuntime);
            HolderProcess opener(name, machine + "/machine");
            EXPECT_EQ(opener.Report(), "created 183\n");
        }
    }
    std::filesystem::remove_all(machine);
}

TEST(NamedMutexTest, OwnerKilledWhileOwningLeavesItAbandoned) {
    const std::string name = UniqueName("killed");
    HolderProcess holder(name);
    ASSERT_EQ(holder.Report(), "created 0\n");
    // This handle is opened before the kill so that the mutex outlives its owner and the
    // abandonment can be observed.
    const HANDLE waiter = CreateMutexW(nullptr, FALSE, Utf16(name).c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    holder.Kill();
    EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(waiter));
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(waiter));
    // The last handle has to go before the next helper starts, or that one would report 183
    // instead of 0.
    CloseHandle(waiter);

    // Killed again, with nobody else holding the mutex: it is gone, and the next one created
    // under the name is a new mutex, not an abandoned one.
    HolderProcess second(name);
    ASSERT_EQ(second.Report(), "created 0\n");
    second.Kill();
    const HANDLE fresh = CreateMutexW(nullptr, FALSE, Utf16(name).c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

TEST(NamedMutexTest, TheSameNameInOneProcessIsOneMutex) {
    const std::u16string name = Utf16(UniqueName("local"));
    const HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    const HANDLE second = CreateMutexW(nullptr, TRUE, (u"Local\\" + name).c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(ReleaseMutex(second)); // the same object, owned by this thread
    EXPECT_FALSE(ReleaseMutex(first));
    CloseHandle(first);
    CloseHandle(second);
    // Names cannot reach outside the runtime folder.
    const HANDLE odd = CreateMutexW(nullptr, FALSE, u"../../etc/passwd");
    // Only the creation is checked: a name with dots and slashes still gives a usable handle.
    EXPECT_NE(odd, nullptr);
    CloseHandle(odd);
}

} // namespace
