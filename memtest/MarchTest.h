// March tests of the module memory (March C-, March B, March SS): each element of the algorithm
// walks every cell in its address order and applies its reads and writes to one cell before
// the next, through the driver, with accesses of one width. Words wider than a byte are tested
// on several data backgrounds, so that faults between the bits of one word show too.
#pragma once

#include <functional>
#include <vector>

#include <afx.h>
#include <windows.h>

#include "FailureList.h"

enum MARCH_ALGORITHM {
    MARCH_C_MINUS, // 10 operations per cell
    MARCH_B,       // 17
    MARCH_SS,      // 22
};

// The data backgrounds a test of nWidth bytes (1, 2 or 4) runs on: the "0" of the algorithm is
// the background, its "1" the inverse.
std::vector<DWORD> MarchBackgrounds(UINT nWidth);

// The algorithm's name as reports show it ("March C-").
LPCWSTR MarchName(MARCH_ALGORITHM algorithm);

// Reads and writes per cell and background.
UINT MarchOperationsPerCell(MARCH_ALGORITHM algorithm);

class CMarchTest {
public:
    // nWidth: bytes per access, 1, 2 or 4.
    CMarchTest(HANDLE hDevice, MARCH_ALGORITHM algorithm, UINT nWidth);

    // Runs the algorithm on every background over the whole memory. FALSE when it could not be
    // run to its end: the memory size cannot be had or does not suit the width, an access
    // failed, or pfnStop asked for a stop (checked every few thousand cells); ErrorText() says
    // which. TRUE otherwise, whether or not failures were found.
    BOOL Run(const std::function<bool()>& pfnStop = {});

    // Each failing address once, with the element and background of its first failing read.
    const CFailureList& Failures() const { return m_failures; }
    DWORD MemorySize() const { return m_dwSize; }
    // The cells tested: 0 when the memory could not be tested at all.
    DWORD CellCount() const { return m_dwCells; }
    const CString& ErrorText() const { return m_strError; }

    // "March C- with 8-bit accesses over 524288 bytes (10 operations per cell, 1 background)."
    CString Title() const;
    // "March C- found 25 failing addresses (20 listed)." or "March C- passed."
    CString Summary() const;
    // The listed failures, one per line, then the summary.
    CString Report() const;

private:
    struct Operation {
        bool bWrite;
        bool bOne; // the inverse of the background
    };
    struct Element;

    BOOL RunElement(const Element& element, DWORD dwBackground, const CString& strWhere,
                    const std::function<bool()>& pfnStop);
    BOOL ReadCell(DWORD dwCell, DWORD& dwValue);
    BOOL WriteCell(DWORD dwCell, DWORD dwValue);
    OVERLAPPED CellOffset(DWORD dwCell) const;
    void Fail(LPCWSTR pszText);

    const HANDLE m_hDevice;
    const MARCH_ALGORITHM m_algorithm;
    const UINT m_nWidth;
    DWORD m_dwSize = 0;
    DWORD m_dwCells = 0;
    std::vector<bool> m_failed; // per cell: already listed
    CFailureList m_failures;
    CString m_strError;
};
