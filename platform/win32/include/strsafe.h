// Bounded string copies of the platform's strsafe family, for UTF-16 text.
#pragma once

#include <kestrel_wchar.h>
#include <winbase.h>

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

inline HRESULT StringCchLengthW(const WCHAR* psz, size_t cchMax, size_t* pcchLength) {
    if (psz == nullptr || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) {
        if (pcchLength != nullptr) {
            *pcchLength = 0;
        }
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const size_t n = wcsnlen(psz, cchMax);
    if (pcchLength != nullptr) {
        *pcchLength = n == cchMax ? 0 : n;
    }
    return n == cchMax ? STRSAFE_E_INVALID_PARAMETER : S_OK;
}

// Copies as much as fits, always terminated; a truncated copy reports the insufficient buffer.
inline HRESULT StringCchCopyNW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszSrc,
                               size_t cchToCopy) {
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t i = 0;
    for (; pszSrc != nullptr && i < cchToCopy && pszSrc[i] != 0; ++i) {
        if (i + 1 == cchDest) {
            pszDest[i] = 0;
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        pszDest[i] = pszSrc[i];
    }
    pszDest[i] = 0;
    return S_OK;
}

inline HRESULT StringCchCopyW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszSrc) {
    return StringCchCopyNW(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

inline HRESULT StringCchCatW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszSrc) {
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const size_t used = wcsnlen(pszDest, cchDest);
    if (used == cchDest) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return StringCchCopyNW(pszDest + used, cchDest - used, pszSrc, STRSAFE_MAX_CCH);
}

// Formats with the wide printf rules of kestrel_wchar.h, cut to the buffer when it is too small.
HRESULT StringCchPrintfW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszFormat, ...);

#define StringCchLength StringCchLengthW
#define StringCchPrintf StringCchPrintfW
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCchCat StringCchCatW
