// Pieces the test procedures share: the memory size with its messages, and their buffers.
#pragma once

#include <memory>

#include "TestHost.h"

// The memory size for a test that needs at least dwMinimum bytes. If the size cannot be had or
// is too small, shows the message and returns FALSE.
BOOL GetTestMemorySize(CTestSession& session, DWORD dwMinimum, DWORD& dwSize);

// A byte buffer of dwSize bytes, or an empty pointer if it cannot be had.
std::unique_ptr<BYTE[]> AllocateTestBuffer(DWORD dwSize);
