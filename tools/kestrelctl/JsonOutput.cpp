// The one JSON document of a command run with --json.
#include "JsonOutput.h"

#include "Console.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace kestrel::tools {

namespace {

struct Failure {
    std::string message;
    std::optional<long long> errorCode;
};

bool g_jsonMode = false;
std::optional<Failure> g_failure;
int g_realStdout = -1; // standard output while the command's text goes into g_captured
int g_captured = -1;
bool g_printed = false; // a start-up document went out: the one document of the run

Json& Document() {
    static Json document = Json::object();
    return document;
}

// A message as one line: the text output's line ends and trailing full stop stay as they are.
std::string OneLine(std::string_view message) {
    std::string line(message);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

bool JsonMode() {
    return g_jsonMode;
}

void SetJsonMode(bool on) {
    g_jsonMode = on;
    if (!on || g_captured >= 0)
        return;
    std::fflush(stdout);
    g_captured = ::memfd_create("kestrelctl-output", MFD_CLOEXEC);
    g_realStdout = g_captured >= 0 ? ::dup(STDOUT_FILENO) : -1;
    if (g_realStdout < 0 || ::dup2(g_captured, STDOUT_FILENO) < 0) {
        // Without a place for the text it stays where it was: the document still comes last.
        if (g_realStdout >= 0)
            ::close(g_realStdout);
        if (g_captured >= 0)
            ::close(g_captured);
        g_realStdout = g_captured = -1;
    }
}

Json& JsonDocument() {
    return Document();
}

void NoteFailure(std::string_view message, std::optional<long long> errorCode) {
    g_failure = Failure{OneLine(message), errorCode};
}

namespace {

// The text the command wrote, as lines, and standard output back where it was.
std::vector<std::string> EndCapture() {
    std::vector<std::string> lines;
    if (g_captured < 0)
        return lines;
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(g_captured, buffer, sizeof(buffer), at);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::dup2(g_realStdout, STDOUT_FILENO);
    ::close(g_realStdout);
    ::close(g_captured);
    g_realStdout = g_captured = -1;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

namespace {

// False when the document did not reach standard output whole.
bool WriteDocument(int indent) {
    // Text of the card (names, paths) is not always valid UTF-8: replace, never throw.
    const std::string text =
        Document().dump(indent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    g_printed = true;
    return written;
}

void TakeCapturedOutput() {
    if (std::vector<std::string> lines = EndCapture(); !lines.empty())
        Document()["output"] = std::move(lines);
}

} // namespace

void PrintJsonStartupDocument() {
    TakeCapturedOutput();
    WriteDocument(-1);
}

int PrintJsonDocument(int exitStatus) {
    if (g_printed)
        return exitStatus;
    TakeCapturedOutput();
    Json& document = Document();
    if (exitStatus != 0) {
        Json error = Json::object();
        error["message"] = g_failure ? g_failure->message : std::string("The command failed.");
        error["error_code"] =
            g_failure && g_failure->errorCode ? Json(*g_failure->errorCode) : Json(nullptr);
        error["exit_status"] = exitStatus;
        document["error"] = std::move(error);
    }
    if (WriteDocument(2) || exitStatus != 0)
        return exitStatus;
    // The document is the command's whole result: without it the command did not succeed.
    return Fail(std::string_view("The JSON document could not be written to standard output."));
}

} // namespace kestrel::tools
