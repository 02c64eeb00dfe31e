// Writing and checking the retention pattern.
#include "RetentionTest.h"

#include <bit>
#include <memory>
#include <new>
#include <tchar.h>

#include <DeviceClient.h>

#include "TestSupport.h"

namespace {

// splitmix64: a cheap generator whose every output bit is well mixed.
ULONGLONG NextPatternWord(ULONGLONG& ullState) {
    // Only the addition reaches the caller's state; the mixing works on the copy z. The same seed
    // therefore gives the same sequence of words each time, which the later check depends on.
    ULONGLONG z = (ullState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Reads the last error code, so it has to directly follow the call that failed.
void FormatError(CString& strError, LPCWSTR pszText) {
    strError.Format(_T("%s Error: %d"), pszText, static_cast<int>(GetLastError()));
}

} // namespace

void MakeRetentionPattern(ULONGLONG ullSeed, BYTE* pBytes, DWORD dwSize) {
    ULONGLONG ullState = ullSeed;
    ULONGLONG ullWord = 0;
    for (DWORD i = 0; i < dwSize; ++i) {
        if (i % 8 == 0) {
            ullWord = NextPatternWord(ullState);
        }
        // Each word serves eight bytes, lowest first: byte 10 takes bits 16 to 23 of the second
        // word. If the size is no multiple of eight, the rest of the last word goes unused.
        pBytes[i] = static_cast<BYTE>(ullWord >> (8 * (i % 8)));
    }
}

ULONGLONG RetentionChecksum(const BYTE* pBytes, DWORD dwSize) {
    ULONGLONG ullHash = 0xCBF29CE484222325ull;
    for (DWORD i = 0; i < dwSize; ++i) {
        // The product wraps modulo 2^64. Changing a constant, or the order of XOR and
        // multiplication, would make VerifyRetentionPattern refuse records written earlier.
        ullHash = (ullHash ^ pBytes[i]) * 0x100000001B3ull;
    }
    return ullHash;
}

BOOL WriteRetentionPattern(HANDLE hDevice, ULONGLONG ullSeed, RETENTION_RECORD& record,
                           CString& strError) {
    const DWORD dwSize = GetMemorySize(hDevice);
    if (dwSize == INVALID_FILE_SIZE) {
        FormatError(strError, _T("Error reading SRAM size."));
        return FALSE;
    }
    const auto pattern = AllocateTestBuffer(dwSize);
    if (!pattern) {
        strError = _T("Can not allocate memory buffer.");
        return FALSE;
    }
    MakeRetentionPattern(ullSeed, pattern.get(), dwSize);
    DWORD dwWritten = 0;
    if (!WriteMemory(hDevice, 0, pattern.get(), dwSize, &dwWritten) || dwWritten != dwSize) {
        FormatError(strError, _T("Can not write to SRAM."));
        return FALSE;
    }
    // Filled only after the complete write, so a failure leaves the caller's record as it was.
    record = {ullSeed, dwSize, RetentionChecksum(pattern.get(), dwSize)};
    return TRUE;
}

BOOL VerifyRetentionPattern(HANDLE hDevice, const RETENTION_RECORD& record,
                            RETENTION_RESULT& result, CString& strError) {
    const DWORD dwSize = GetMemorySize(hDevice);
    if (dwSize == INVALID_FILE_SIZE) {
        FormatError(strError, _T("Error reading SRAM size."));
        return FALSE;
    }
    // The pattern is generated for the recorded size, so a different size is refused before any
    // buffer is allocated.
    if (dwSize != record.dwSize) {
        strError.Format(_T("The pattern was written to %lu bytes, but the SRAM has %lu bytes."),
                        record.dwSize, dwSize);
        return FALSE;
    }
    const auto pattern = AllocateTestBuffer(dwSize);
    const auto memory = AllocateTestBuffer(dwSize);
    if (!pattern || !memory) {
        strError = _T("Can not allocate memory buffer.");
        return FALSE;
    }
    MakeRetentionPattern(record.ullSeed, pattern.get(), dwSize);
    // The pattern is rebuilt from the seed, not stored. This comparison catches a damaged record
    // or a changed generator, which would otherwise show up as lost bits in the memory.
    if (RetentionChecksum(pattern.get(), dwSize) != record.ullChecksum) {
        strError = _T("The record of the written pattern does not match its checksum.");
        return FALSE;
    }
    DWORD dwRead = 0;
    if (!ReadMemory(hDevice, 0, memory.get(), dwSize, &dwRead) || dwRead != dwSize) {
        FormatError(strError, _T("Can not read SRAM."));
        return FALSE;
    }
    for (DWORD i = 0; i < dwSize; ++i) {
        // The XOR leaves a one for each differing bit: 0xF0 against 0xB1 gives 0x41, which adds
        // two lost bits but a single byte to the list.
        const BYTE bLost = pattern[i] ^ memory[i];
        if (bLost != 0) {
            // Adds to what the result already holds, so a count for this check alone needs a fresh
            // RETENTION_RESULT.
            result.ullBitsLost += static_cast<ULONGLONG>(std::popcount(bLost));
            result.bytes.Add(i, pattern[i], memory[i], nullptr);
        }
    }
    return TRUE;
}

CString RetentionSummary(const RETENTION_RECORD& record, const RETENTION_RESULT& result) {
    CString strReport;
    // The size is widened before the multiplication, because a 32-bit product would wrap from 512
    // MB on.
    strReport.Format(_T("%llu bits checked, %llu lost in %llu %s (%u listed)."),
                     ULONGLONG{record.dwSize} * 8, result.ullBitsLost, result.bytes.Count(),
                     result.bytes.Count() == 1 ? _T("byte") : _T("bytes"),
                     static_cast<UINT>(result.bytes.Listed().size()));
    return strReport;
}
