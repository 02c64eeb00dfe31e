// Running kestrelctl as a subprocess.
#include "tool_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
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

// Starts the program argv[0] with standard output into `outFd` and standard error into
// `errFile`.
pid_t Start(std::vector<std::string> argv, int outFd, const std::filesystem::path& errFile,
            const std::filesystem::path& folder) {
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        if (errFd < 0 || nullFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
            ::dup2(nullFd, 0) < 0)
            ::_exit(127);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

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

ToolResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
    const std::filesystem::path files = MakeTemporaryFolder("kestrelctl-run");
    const int outFd = ::open((files / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = Start(argv, outFd, files / "err", folder);
    ::close(outFd);
    ToolResult result;
    result.exitCode = WaitForExit(pid);
    result.out = ReadAll(files / "out");
    result.err = ReadAll(files / "err");
    std::filesystem::remove_all(files);
    return result;
}

RunningTool::RunningTool(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    errFile_ = MakeTemporaryFolder("kestrelctl-running") / "err";
    pid_ = Start(ToolArguments(args), fds[1], errFile_, {});
    ::close(fds[1]);
    outFd_ = fds[0];
}

RunningTool::~RunningTool() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitForExit(pid_);
    }
    if (outFd_ >= 0)
        ::close(outFd_);
    std::filesystem::remove_all(errFile_.parent_path());
}

bool RunningTool::WaitForOutput(const std::string& text) {
    char buffer[4096];
    while (out_.find(text) == std::string::npos) {
        const ssize_t n = ::read(outFd_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void RunningTool::Signal(int signal) {
    ::kill(pid_, signal);
}

ToolResult RunningTool::Wait() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(outFd_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    ToolResult result;
    result.exitCode = WaitForExit(pid_);
    pid_ = -1;
    result.out = out_;
    result.err = ReadAll(errFile_);
    return result;
}

} // namespace kestrel::testing
