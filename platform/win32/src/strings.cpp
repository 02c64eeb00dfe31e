// The few kernel32 string and arithmetic helpers the programs and the dialog framework use.
#include <cstdio>

#include "internal.h"

// Small helpers that put up with null strings: length and comparisons treat null as empty, while
// copying and debug output do nothing with it. MulDiv works in 64 bits so that the product of two
// ints cannot overflow before the division.
int WINAPI lstrlenW(LPCWSTR lpString) {
    return lpString == nullptr ? 0 : static_cast<int>(wcslen(lpString));
}

int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return wcscmp(lpString1 != nullptr ? lpString1 : u"", lpString2 != nullptr ? lpString2 : u"");
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return _wcsicmp(lpString1 != nullptr ? lpString1 : u"", lpString2 != nullptr ? lpString2 : u"");
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0) {
        return lpString1;
    }
    int i = 0;
    // iMaxLength counts the terminator: with 4, "abcdef" becomes "abc", and with 1 only the
    // terminator is written.
    for (; i + 1 < iMaxLength && lpString2[i] != 0; ++i) {
        lpString1[i] = lpString2[i];
    }
    lpString1[i] = 0;
    return lpString1;
}

int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator) {
    if (nDenominator == 0) {
        return -1;
    }
    // Rounded half away from zero, as the platform does; -1 when the result overflows.
    const long long product = static_cast<long long>(nNumber) * nNumerator;
    const long long half = (nDenominator < 0 ? -nDenominator : nDenominator) / 2;
    const bool negative = (product < 0) != (nDenominator < 0);
    // Magnitudes are divided and the sign is put back afterwards: -7 * 1 / 2 gives (7 + 1) / 2 =
    // 4, then -4.
    long long result = ((product < 0 ? -product : product) + half) /
                       (nDenominator < 0 ? -static_cast<long long>(nDenominator) : nDenominator);
    result = negative ? -result : result;
    if (result > INT32_MAX || result < INT32_MIN) {
        return -1;
    }
    return static_cast<int>(result);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) {
        return;
    }
    if (const auto text = kestrel::win32::ToUtf8(lpOutputString)) {
        // Printed through "%s" so that percent signs in the text stay literal.
        std::fprintf(stderr, "%s", text->c_str());
    }
}
