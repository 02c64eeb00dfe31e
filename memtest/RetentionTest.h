// The retention test of the battery-backed memory: a pattern derived from a seed is written
// over the whole memory, the PC is powered off and on, and every byte is checked against the
// pattern again. The record of what was written (seed, size, checksum) is kept by the caller.
#pragma once

#include <afx.h>
#include <windows.h>

#include "FailureList.h"

struct RETENTION_RECORD {
    ULONGLONG ullSeed;
    DWORD dwSize;
    ULONGLONG ullChecksum; // of the pattern, so that a record that does not fit is refused
};

struct RETENTION_RESULT {
    ULONGLONG ullBitsLost = 0;
    CFailureList bytes; // each byte that differs
};

// The pattern of a seed: pseudo-random bytes, every bit 0 or 1 with equal chance.
void MakeRetentionPattern(ULONGLONG ullSeed, BYTE* pBytes, DWORD dwSize);

// FNV-1a, 64 bits.
ULONGLONG RetentionChecksum(const BYTE* pBytes, DWORD dwSize);

// Writes the pattern of the seed over the whole memory and fills the record. FALSE with the
// reason in strError when the memory size cannot be had or the write fails.
BOOL WriteRetentionPattern(HANDLE hDevice, ULONGLONG ullSeed, RETENTION_RECORD& record,
                           CString& strError);

// Reads the whole memory and compares it with the record's pattern. FALSE with the reason in
// strError when the record does not fit this memory or the read fails.
BOOL VerifyRetentionPattern(HANDLE hDevice, const RETENTION_RECORD& record,
                            RETENTION_RESULT& result, CString& strError);

// "4194304 bits checked, 12 lost in 12 bytes (12 listed).", the line after the listed bytes.
CString RetentionSummary(const RETENTION_RECORD& record, const RETENTION_RESULT& result);
