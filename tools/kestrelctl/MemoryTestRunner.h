// Wren's memory tests on the terminal: the test procedures run unchanged on a worker thread
// with a console host in place of the Advanced dialog, and Ctrl+C stops them as Stop does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"

namespace kestrel::tools {

struct MemoryTestResult {
    bool passed = false;  // the test showed no failure and did its work
    bool stopped = false; // ended by Ctrl+C rather than by itself or its cycle limit
    std::uint32_t cycles = 0;
    std::u16string text; // the last output text, as the dialog's box would show it
    // A failure the test's own output does not show (the log file could not be written).
    std::string failure;
    // Not EXIT_OK when the test did not start: its arguments were refused (message shown).
    int refusal = 0;
};

// Runs one test. `show` receives every new piece of output text (with "\r\n" line breaks), in
// order: what a growing report added, or a replaced text whole on a line of its own.
MemoryTestResult RunMemoryTest(const TestOptions& options,
                               const std::function<void(std::u16string_view)>& show);

} // namespace kestrel::tools
