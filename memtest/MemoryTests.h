// The memory tests: their identifiers (the item data of the test list) and worker procedures.
//
// Each procedure runs one test to its end on the calling thread. Its parameter is a
// CTestSession reference from CTestSession::WorkerParam(), which it releases when it returns;
// the session's m_bRunning must be set before the call. The exit code is not used by the
// dialog.
#pragma once

#include <windows.h>

#define TEST_ALIGNMENT 0
#define TEST_RANDOM_PATTERNS 1
#define TEST_CYCLIC_WRITE 2
#define TEST_PERFORMANCE 3

// Writes one pattern three times (1-byte writes, then 2- and 4-byte blocks from offset 1),
// reading it back after each pass.
UINT AlignmentTestThread(LPVOID pParam);
// Writes, reads back and compares a fresh pattern in large blocks, cycle after cycle.
UINT RandomPatternTestThread(LPVOID pParam);
// Increments the memory's first byte about twice a second and logs its value to a file.
UINT CyclicWriteTestThread(LPVOID pParam);
// Measures write and read rates of the whole memory in one block and in 4-, 2- and 1-byte
// transfers.
UINT PerformanceTestThread(LPVOID pParam);

// The throughput of dwSize bytes moved in llElapsed counts of a counter of llFrequency counts
// per second, in kB/s (a kB being 1024 bytes), the fraction dropped. An interval shorter than one
// count counts as one count, a rate beyond the 32-bit range shows as its largest value, and a
// counter without a frequency gives 0, so every measurement has a finite result.
int ThroughputRate(DWORD dwSize, LONGLONG llElapsed, LONGLONG llFrequency);

typedef UINT (*TESTPROC)(LPVOID pParam);

// The worker procedure of a test identifier, or nullptr for an unknown identifier.
TESTPROC GetTestProcedure(DWORD_PTR nTestId);
