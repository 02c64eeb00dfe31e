// Running kestrelctl as a subprocess.
#include "tool_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <testing/test_machine.h>

namespace kestrel::testing {

namespace {

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ToolArguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRELCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Starts the program argv[0] with the given standard input, output and error, and the
// environment entries added.
pid_t Start(std::vector<std::string> argv, int inFd, int outFd, int errFd,
            const std::filesystem::path& folder, const std::vector<std::string>& environment = {}) {
    // execv takes writable char pointers, so these point into the by-value argv, which must not
    // change or go away before the exec.
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // putenv keeps the pointer it is given instead of copying the text, so the child needs
    // writable entries that last until execv.
    std::vector<std::string> entries = environment;

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execv even
        // when the originals are O_CLOEXEC pipe ends. A child that fails here leaves through
        // _exit, without running the exit handlers or flushing the stdio buffers it inherited; the
        // parent sees this as exit code 127.
        if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
            ::_exit(127);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        for (std::string& entry : entries)
            ::putenv(entry.data());
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

// Reaps the child and folds both ways of ending into one number: an exit gives its own code, a
// signal 128 plus its number, so SIGKILL (9) gives 137.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    return RunProgram(ToolArguments(args), folder);
}

// Output goes to files rather than pipes, so the parent can simply wait for the exit and read
// afterwards; no full pipe can block the program.
ToolResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
    const std::filesystem::path files = MakeTemporaryFolder("kestrelctl-run");
    const int outFd = ::open((files / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open((files / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    const pid_t pid = Start(argv, nullFd, outFd, errFd, folder);
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    ToolResult result;
    result.exitCode = WaitForExit(pid);
    result.out = ReadAll(files / "out");
    result.err = ReadAll(files / "err");
    std::filesystem::remove_all(files);
    return result;
}

RunningTool::RunningTool(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the child drops the parent's pipe ends at exec. If it kept the write end of
    // its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = Start(ToolArguments(args), in[0], out[1], err[1], {}, environment);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
}

// pid_ is still positive only if Wait has not reaped the process, so it is killed and reaped here.
RunningTool::~RunningTool() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitForExit(pid_);
    }
    for (int fd : {inFd_, outFd_, errFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Reads what is there from standard output and error; false once both have ended.
bool RunningTool::ReadSome() {
    // poll skips negative descriptors and sets their revents to 0, so a stream already closed
    // needs no special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    if (::poll(fds, 2, -1) < 0)
        return errno == EINTR;
    int* const owners[2] = {&outFd_, &errFd_};
    std::string* const texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up also counts as an event; the read below then returns 0 and the stream is
        // closed.
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return true;
}

// Searches everything gathered since the start, so text that came earlier matches at once. Both
// streams are drained while waiting for one, which keeps the tool from blocking on the other.
bool RunningTool::WaitFor(const std::string& text, bool error) {
    const std::string& stream = error ? err_ : out_;
    while (stream.find(text) == std::string::npos) {
        if (!ReadSome())
            return false;
    }
    return true;
}

bool RunningTool::WaitForOutput(const std::string& text) {
    return WaitFor(text, false);
}

bool RunningTool::WaitForError(const std::string& text) {
    return WaitFor(text, true);
}

void RunningTool::CloseInput() {
    ::close(inFd_);
    inFd_ = -1;
}

void RunningTool::CloseOutput() {
    ::close(outFd_);
    outFd_ = -1;
}

void RunningTool::Signal(int signal) {
    ::kill(pid_, signal);
}

// Ends the tool's input, then drains both streams before waiting, since a tool stuck on a full
// pipe would never exit.
ToolResult RunningTool::Wait() {
    if (inFd_ >= 0)
        CloseInput();
    while (ReadSome()) {
    }
    ToolResult result;
    result.exitCode = WaitForExit(pid_);
    // Keeps the destructor from signalling a process id that has already been reaped.
    pid_ = -1;
    result.out = out_;
    result.err = err_;
    return result;
}

} // namespace kestrel::testing
