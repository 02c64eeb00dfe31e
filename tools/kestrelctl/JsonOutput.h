// kestrelctl's --json: a command fills one document, printed once on standard output, with a
// failure as an error object that carries the platform's error number and the exit status.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::tools {

// Keeps the order in which a command sets its fields, so the documents read as the text does.
using Json = nlohmann::ordered_json;

// Whether the command runs with --json. Switching it on takes the text the command writes to
// standard output into the document's "output" lines instead, so that only the document
// reaches standard output.
bool JsonMode();
void SetJsonMode(bool on);

// The document the running command fills.
Json& JsonDocument();

// Notes a failure for the error object: its message, and the error number when the message
// carries one (see WithLastError). The last failure noted is the one reported.
void NoteFailure(std::string_view message, std::optional<long long> errorCode);

// Prints the document on standard output; with a non-zero exit status it holds
// "error": {"message", "error_code", "exit_status"}. Returns the exit status. Once the
// document was printed as a start-up document, nothing more is printed.
int PrintJsonDocument(int exitStatus);

// For a command that keeps running once it has started (serprog): prints the document now, on
// one line, so that a script can read it while the command runs. Later failures are reported
// on standard error and by the exit status only.
void PrintJsonStartupDocument();

} // namespace kestrel::tools
