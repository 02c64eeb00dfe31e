// Runs the built kestrelctl as a subprocess and keeps what it wrote and how it ended.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrel::testing {

struct ToolResult {
    int exitCode = -1; // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// Runs kestrelctl with the arguments and waits for its end. The working folder is `folder`
// when given.
ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder = {});

// Runs another program (argv[0], a path) the same way.
ToolResult RunProgram(const std::vector<std::string>& argv,
                      const std::filesystem::path& folder = {});

// A kestrelctl that runs while the test goes on: its standard output can be waited for, and it
// can be sent a signal.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args);
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Reads standard output until it holds `text`; false when the program ended first.
    bool WaitForOutput(const std::string& text);
    // What standard output held so far.
    const std::string& Output() const { return out_; }
    void Signal(int signal);
    // Waits for the end and returns everything.
    ToolResult Wait();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::filesystem::path errFile_;
    std::string out_;
};

} // namespace kestrel::testing
