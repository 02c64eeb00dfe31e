// The memory size check and buffer allocation that the test procedures share.
#include "TestSupport.h"

#include <new>

#include "MemoryTests.h"

BOOL GetTestMemorySize(CTestSession& session, DWORD dwMinimum, DWORD& dwSize) {
    dwSize = GetMemorySize(session.GetDevice());
    CString strMessage;
    if (dwSize == INVALID_FILE_SIZE) {
        strMessage.Format(_T("Error reading SRAM size. Error: %d"),
                          static_cast<int>(GetLastError()));
    } else if (dwSize < dwMinimum) {
        // A card without a memory range reports 0 bytes; a test needs its minimum to have
        // anything to write.
        strMessage.Format(_T("The SRAM size of %lu bytes is too small for this test."), dwSize);
    } else {
        return TRUE;
    }
    session.SetOutputText(strMessage);
    return FALSE;
}

std::unique_ptr<BYTE[]> AllocateTestBuffer(DWORD dwSize) {
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[dwSize]);
}

TESTPROC GetTestProcedure(DWORD_PTR nTestId) {
    switch (nTestId) {
    case TEST_ALIGNMENT:
        return AlignmentTestThread;
    case TEST_RANDOM_PATTERNS:
        return RandomPatternTestThread;
    case TEST_CYCLIC_WRITE:
        return CyclicWriteTestThread;
    case TEST_PERFORMANCE:
        return PerformanceTestThread;
    default:
        return nullptr;
    }
}
