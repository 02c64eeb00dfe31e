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

// A kestrelctl that runs while the test goes on: its standard output and error can be waited
// for, its standard input (a pipe) closed, its standard output cut off, and it can be sent a
// signal. `environment` adds NAME=value entries.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Reads until standard output (error) holds `text`; false when the program ended first.
    bool WaitForOutput(const std::string& text);
    bool WaitForError(const std::string& text);
    // What standard output (error) held so far.
    const std::string& Output() const { return out_; }
    const std::string& ErrorOutput() const { return err_; }
    // Ends the program's standard input.
    void CloseInput();
    // Closes the reading end of standard output, as `| head` does when it has enough.
    void CloseOutput();
    void Signal(int signal);
    pid_t Pid() const { return pid_; }
    // Waits for the end and returns everything.
    ToolResult Wait();

private:
    bool WaitFor(const std::string& text, bool error);
    bool ReadSome();

    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

} // namespace kestrel::testing
