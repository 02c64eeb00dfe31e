// The update tool's transfers on the terminal: the phase text, a progress bar on a terminal
// or percentage lines otherwise, and the failure messages on standard error.
#pragma once

#include <functional>

#include <Transfer.h>

namespace kestrel::tools {

// Runs the transfer on a worker thread, as the transfer dialog does, and shows its progress
// every 100 ms until it ends. With `quiet`, only failures are shown. `beforeWrite` runs on the
// worker just before an image's payload goes to the flash. TRUE when it succeeded.
BOOL RunTransfer(CTransfer& transfer, bool quiet, const std::function<void()>& beforeWrite = {});

} // namespace kestrel::tools
