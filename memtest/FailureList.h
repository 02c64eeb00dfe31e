// The failures a memory test found, for its report: the first ones kept with their details,
// all of them counted.
#pragma once

#include <vector>

#include <afx.h>
#include <windows.h>

struct MEMORY_FAILURE {
    DWORD dwOffset;
    DWORD dwExpected;
    DWORD dwRead;
    CString strWhere; // what saw it (a March element), or empty
};

class CFailureList {
public:
    // The report lists at most this many failures, then the count.
    static constexpr size_t MAX_LISTED = 20;

    void Add(DWORD dwOffset, DWORD dwExpected, DWORD dwRead, LPCWSTR pszWhere);

    ULONGLONG Count() const { return m_nCount; }
    const std::vector<MEMORY_FAILURE>& Listed() const { return m_listed; }

    // One line per listed failure, "0x00000010: expected 0x00, read 0x01 in <where>", the
    // values with nWidth bytes, each line ending in "\r\n".
    CString Format(UINT nWidth) const;

private:
    ULONGLONG m_nCount = 0;
    std::vector<MEMORY_FAILURE> m_listed;
};
