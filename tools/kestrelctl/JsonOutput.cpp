// The one JSON document of a command run with --json.
#include "JsonOutput.h"

#include <cstdio>
#include <string>

namespace kestrel::tools {

namespace {

struct Failure {
    std::string message;
    std::optional<long long> errorCode;
};

bool g_jsonMode = false;
std::optional<Failure> g_failure;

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
}

Json& JsonDocument() {
    return Document();
}

void NoteFailure(std::string_view message, std::optional<long long> errorCode) {
    g_failure = Failure{OneLine(message), errorCode};
}

int PrintJsonDocument(int exitStatus) {
    Json& document = Document();
    if (exitStatus != 0) {
        Json error = Json::object();
        error["message"] = g_failure ? g_failure->message : std::string("The command failed.");
        error["error_code"] =
            g_failure && g_failure->errorCode ? Json(*g_failure->errorCode) : Json(nullptr);
        error["exit_status"] = exitStatus;
        document["error"] = std::move(error);
    }
    // Text of the card (names, paths) is not always valid UTF-8: replace, never throw.
    const std::string text =
        document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return exitStatus;
}

} // namespace kestrel::tools
