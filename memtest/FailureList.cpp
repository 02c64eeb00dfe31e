// The failure list of the memory tests and its report lines.
#include "FailureList.h"

#include <tchar.h>

void CFailureList::Add(DWORD dwOffset, DWORD dwExpected, DWORD dwRead, LPCWSTR pszWhere) {
    ++m_nCount;
    // Past the limit only the count grows: after 25 failures Count() is 25 and the first 20 are
    // listed.
    if (m_listed.size() < MAX_LISTED) {
        m_listed.push_back({dwOffset, dwExpected, dwRead, CString(pszWhere)});
    }
}

CString CFailureList::Format(UINT nWidth) const {
    CString strLines;
    // Two hex digits per byte: nWidth 1 pads to 0x0A, nWidth 4 to 0x0000000A. The * in the format
    // takes this as an int.
    const int nDigits = static_cast<int>(2 * nWidth);
    for (const MEMORY_FAILURE& failure : m_listed) {
        strLines.AppendFormat(_T("0x%08lX: expected 0x%0*lX, read 0x%0*lX"), failure.dwOffset,
                              nDigits, failure.dwExpected, nDigits, failure.dwRead);
        if (!failure.strWhere.IsEmpty()) {
            strLines.AppendFormat(_T(" in %s"), failure.strWhere.GetString());
        }
        strLines += _T("\r\n");
    }
    return strLines;
}
