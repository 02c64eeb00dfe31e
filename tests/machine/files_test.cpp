// The files of a machine folder under bad state: links and other objects where state files
// belong, private permissions of new folders and files, bad power state, configurations whose
// ranges do not fit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <machine/machine.h>

#include <testing/test_machine.h>

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs `open` and returns the message it threw, or fails the test.
template <typename Open> std::string ErrorOf(Open open) {
    // Only std::runtime_error and what derives from it is caught, which includes the
    // std::system_error of failed system calls. An exception of another type leaves this helper
    // and fails the test through the framework.
    try {
        open();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // ADD_FAILURE records the failure and goes on, because the fatal ASSERT macros cannot be used
    // in a function that returns a value. The caller then gets an empty string, so its own check
    // of the text fails too and prints the case.
    ADD_FAILURE() << "no error";
    return {};
}

// A file that cannot be opened reads as an empty string, so a comparison with known contents also
// notices a file that has gone.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// lstat describes a link itself and not its target. The mask keeps the permission bits with
// set-user-ID, set-group-ID and sticky, and drops the file type. If lstat fails, the zeroed
// structure gives mode 0.
unsigned Mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Each case lets a machine set up its folder, puts a link or a folder under one file's name, and
// reopens. The error must name the file and the problem, and the link's target must keep its
// contents.
TEST(Files, StateFilesAreNeverReachedThroughALinkOrAsOtherObjects) {
    const struct {
        const char* file;
        bool directory; // a folder in its place instead of a link
        const char* problem;
    } cases[] = {
        {"card0-memory.bin", false, "is a symbolic link"},
        {"card0-flash.bin", false, "is a symbolic link"},
        {"card0-flash-status.bin", false, "is a symbolic link"},
        {"state.toml", false, "is a symbolic link"},
        {"machine.lock", false, "is a symbolic link"},
        {"card0-memory.bin", true, "is not a regular file"},
        {"state.toml", true, "is not a regular file"},
        {"machine.toml", true, "is not a regular file"},
    };
    // The links lead out of the machine folder, to a file that no machine owns.
    const fs::path elsewhere = MakeTemporaryFolder("kestrel-victim");
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.file) + (test.directory ? " as a folder" : " as a link"));
        TestMachine m{"[[card]]\nmemory_size = 4096\n"};
        const fs::path file = m.Folder() / test.file;
        const fs::path victim = elsewhere / "victim";
        // The stream is a temporary, so the text is on disk before the reopen. It is written anew
        // for each case, so that one case that damages the file does not make the following ones
        // fail.
        std::ofstream(victim) << "keep";
        fs::remove(file);
        if (test.directory) {
            fs::create_directory(file);
        } else {
            // The target comes first and the new link second.
            fs::create_symlink(victim, file);
        }
        const std::string error = ErrorOf([&] { m.Reopen(); });
        EXPECT_NE(error.find(file.string() + ": " + test.problem), std::string::npos) << error;
        // A reopen that followed the link and then truncated, resized or rewrote the file would
        // show here, even if it reported an error afterwards.
        EXPECT_EQ(ReadAll(victim), "keep");
    }
    fs::remove_all(elsewhere);
}

// A folder or state file that another local user could write, or that belongs to one, is
// refused naming it, root included; KESTREL_ALLOW_FOREIGN_OWNER=1 lets root use another user's.
TEST(Files, AFolderOrStateFileThatOthersMayWriteOrOwnIsRefused) {
    // The modes cover write permission for the group alone (0620), for others alone (0602) and for
    // both (0622). The rows for another user have no such bit, so the owner is the only thing that
    // can be refused there.
    const struct {
        const char* file; // empty: the machine folder
        bool otherUser;   // chowned to nobody (needs root); otherwise made writable by others
        mode_t mode;
    } cases[] = {
        {"", false, 0777},
        {"", false, 0770},
        {"machine.lock", false, 0622},
        {"card0-memory.bin", false, 0666},
        {"card0-flash.bin", false, 0620},
        {"card0-flash-status.bin", false, 0602},
        {"state.toml", false, 0666},
        {"machine.toml", false, 0646},
        {"", true, 0700},
        {"machine.lock", true, 0600},
        {"card0-memory.bin", true, 0600},
        {"card0-flash.bin", true, 0600},
        {"state.toml", true, 0600},
        {"machine.toml", true, 0600},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(*test.file ? test.file : "the folder") +
                     (test.otherUser ? " of another user" : " open to others"));
        // Only this row is left out, so the permission rows still run for an ordinary user.
        if (test.otherUser && ::geteuid() != 0) {
            continue; // another uid needs root
        }
        TestMachine m{"[[card]]\nmemory_size = 4096\n"};
        // The folder is not written as m.Folder() / "", because joining an empty path appends a
        // slash and the path would no longer match the one in the message.
        const fs::path path = *test.file ? m.Folder() / test.file : m.Folder();
        ASSERT_EQ(::chmod(path.c_str(), test.mode), 0);
        if (test.otherUser) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        const std::string error = ErrorOf([&] { m.Reopen(); });
        // The second text stops before the mode's digits, so those are not compared.
        const std::string problem = test.otherUser ? ": belongs to uid 65534, not to this user"
                                                   : ": others may write it (mode ";
        EXPECT_NE(error.find(path.string() + problem), std::string::npos) << error;
        if (test.otherUser) {
            ::setenv("KESTREL_ALLOW_FOREIGN_OWNER", "1", 1);
            // This is the same folder that was refused just before, so the variable alone makes
            // the difference. The check does not end the test on failure, so the variable is
            // removed in either case and cannot let the following rows through.
            EXPECT_NO_THROW(m.Reopen());
            ::unsetenv("KESTREL_ALLOW_FOREIGN_OWNER");
        }
    }
}

// A wait for the lock file another program holds ends at the policy's deadline when that comes
// before its limit (a program's one limit for several opens), with ETIMEDOUT and a text of its
// own.
TEST(Files, ALockWaitEndsAtTheDeadlineWithItsOwnMessage) {
    TestMachine machine;
    const fs::path folder = machine.Folder();
    machine.Close();
    // flock locks belong to the open file description, not to the process. A second open of the
    // file in this same process therefore conflicts just as another program's would.
    const int holder = ::open((folder / "machine.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The policy is shared by the whole process, so it is kept here and put back below for the
    // tests that follow.
    const machine::LockWaitPolicy before = machine::GetLockWaitPolicy();
    machine::LockWaitPolicy policy;
    policy.limit = std::chrono::minutes(10);
    // The deadline has passed by the time the open looks at it, so the test does not wait, while
    // the message still names the limit: 10 minutes, or 600 s.
    policy.deadline = std::chrono::steady_clock::now();
    machine::SetLockWaitPolicy(policy);
    try {
        machine::Machine::Open(folder);
        ADD_FAILURE() << "the lock was taken";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
        // The whole text is compared. std::system_error normally appends the description of its
        // code to what(), and such an ending would fail here.
        EXPECT_EQ(std::string(error.what()),
                  (folder / "machine.lock").string() +
                      ": held by another program; gave up waiting at the limit of 600 s");
    }
    machine::SetLockWaitPolicy(before);
    ::close(holder);
}

TEST(Files, NewMachineFolderAndStateFilesArePrivate) {
    const fs::path parent = MakeTemporaryFolder("kestrel-private");
    const fs::path folder = parent / "machine";
    {
        // The folder does not exist yet, only its parent does, so the open has to create it and
        // its mode is the machine's own choice.
        const auto machine = machine::Machine::Open(folder);
        machine->PowerOff(); // writes state.toml anew
    }
    // The modes are compared exactly, so a missing permission for the owner fails as well as an
    // extra one for others.
    EXPECT_EQ(Mode(folder), 0700u);
    for (const char* file : {"machine.toml", "state.toml", "machine.lock", "card0-memory.bin",
                             "card0-flash.bin", "card0-flash-status.bin"}) {
        EXPECT_EQ(Mode(folder / file), 0600u) << file;
    }
    fs::remove_all(parent);
}

TEST(Files, BadPowerStateNamesFileAndKey) {
    const struct {
        const char* text;
        const char* expected; // after "<folder>/state.toml"
    } cases[] = {
        {"powered_on = \"maybe\"\n", ": powered_on: expected true or false"},
        {"power_cycles = -1\n", ": power_cycles: expected a count from 0"},
        {"power_cycles = 1.5\n", ": power_cycles: expected a count from 0"},
        {"colour = 1\n", ": colour: unknown key"},
        {"powered_on = \n", ":1:"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        TestMachine m{""};
        std::ofstream(m.Folder() / "state.toml") << test.text;
        const std::string expected = (m.Folder() / "state.toml").string() + test.expected;
        // The same file is read in two ways, by the power state query alone and by a full open,
        // and both must report the same place. An error of the parser is compared only up to its
        // line number, ":1:".
        for (const std::string& error :
             {ErrorOf([&] { machine::Machine::ReadPowerState(m.Folder()); }),
              ErrorOf([&] { m.Reopen(); })}) {
            // rfind with position 0 matches only at the start of the text.
            EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        }
    }
}

TEST(Files, PowerCyclesCountBeyond32Bits) {
    TestMachine m{""};
    std::ofstream(m.Folder() / "state.toml") << "powered_on = false\npower_cycles = 4294967295\n";
    // Opening a machine that was off powers it on and counts one cycle: 4294967295 + 1 =
    // 4294967296, where a 32-bit counter would wrap to 0. The file must hold the new count while
    // the machine is still open.
    m.Reopen();
    EXPECT_EQ(m.Machine()->PowerCycles(), 4294967296u);
    EXPECT_EQ(machine::Machine::ReadPowerState(m.Folder()).powerCycles, 4294967296u);
}

// Indices in keys count from 0, so card[1] is the second card. In the last case its memory range
// fits and its register window does not, so the message names a key that the configuration never
// sets.
TEST(Files, RangesThatDoNotFitNameFileAndKey) {
    std::string eightLargeCards;
    for (int i = 0; i < 8; ++i) {
        eightLargeCards += "[[card]]\nmemory_size = 0x10000000\n";
    }
    const struct {
        const char* name;
        std::string toml;
        const char* key;
    } cases[] = {
        {"eight cards of 256 MiB", eightLargeCards, "card[1].memory_size"},
        {"a register window past 4 GiB",
         "[[card]]\nmemory_size = 0x10000000\n[[card]]\nmemory_size = 0x8000000\n",
         "card[1].register_size"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The folder is filled by hand, since a TestMachine opens its machine when constructed and
        // would throw outside ErrorOf.
        const fs::path folder = MakeTemporaryFolder("kestrel-layout");
        std::ofstream(folder / "machine.toml") << test.toml;
        const std::string error = ErrorOf([&] { machine::Machine::Open(folder); });
        EXPECT_EQ(error.rfind((folder / "machine.toml").string() + ": " + test.key + ": ", 0), 0u)
            << error;
        EXPECT_FALSE(fs::exists(folder / "state.toml")) << "no power state for a machine that "
                                                           "cannot be built";
        fs::remove_all(folder);
    }
}

} // namespace
} // namespace kestrel::testing
