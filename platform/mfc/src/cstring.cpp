// CString: UTF-16 text with the platform's CString operations. No window code: programs
// without windows (the command-line tool) use it too. Case rules are the C library's.
#include <afx.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <string>

#include <utf8.h>

namespace {

// Maps one unit to one unit, so the case methods never change a string's length. The halves of a
// surrogate pair are looked up singly, not as one character.
char16_t ToUpper(char16_t c) {
    return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

char16_t ToLower(char16_t c) {
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

// Counts units up to the first NUL. A null pointer counts as empty, because char_traits::length
// would read through it.
std::size_t Length(const WCHAR* text) {
    return text == nullptr ? 0 : std::char_traits<char16_t>::length(text);
}

// The terminator ends the search before it is compared, so a NUL in the text is never in a set. A
// null or empty set contains nothing.
bool InSet(WCHAR c, const WCHAR* set) {
    for (; set != nullptr && *set != 0; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

} // namespace

CString::CString(PCXSTR psz) {
    // A pointer value that fits in 16 bits is a string resource id and not an address, so it must
    // be sorted out before anything reads through it. If the load fails, the string stays empty.
    if (psz != nullptr && IS_INTRESOURCE(psz)) {
        LoadString(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(psz)));
    } else if (psz != nullptr) {
        m_str = psz;
    }
}

// Takes exactly nLength units, NULs among them included. The caller guarantees that many are
// readable.
CString::CString(PCXSTR pch, int nLength) {
    if (pch != nullptr && nLength > 0) {
        m_str.assign(pch, static_cast<std::size_t>(nLength));
    }
}

// The limit at 0 has to come before the cast: -1 as a size_t would ask for an impossibly long
// string.
CString::CString(WCHAR ch, int nRepeat)
    : m_str(static_cast<std::size_t>(std::max(nRepeat, 0)), ch) {}

CString::CString(const char* pszUtf8) {
    if (pszUtf8 != nullptr) {
        std::string valid;
        // Malformed sequences become the replacement character first, because utf8to16 throws on
        // invalid input.
        utf8::replace_invalid(pszUtf8, pszUtf8 + std::char_traits<char>::length(pszUtf8),
                              std::back_inserter(valid));
        m_str = utf8::utf8to16(valid);
    }
}

WCHAR CString::GetAt(int iChar) const {
    // The position just past the last unit is out of range too and gives 0, like a terminator.
    return iChar >= 0 && iChar < GetLength() ? m_str[static_cast<std::size_t>(iChar)] : WCHAR{0};
}

void CString::SetAt(int iChar, WCHAR ch) {
    if (iChar >= 0 && iChar < GetLength()) {
        m_str[static_cast<std::size_t>(iChar)] = ch;
    }
}

CString::PXSTR CString::GetBuffer() {
    return m_str.data();
}

// Only ever grows the string. The added units are part of its length until ReleaseBuffer: "abc"
// with GetBuffer(10) has length 10. They are zero, so that ReleaseBuffer with a negative length
// can find where the written text ends.
CString::PXSTR CString::GetBuffer(int nMinBufferLength) {
    if (nMinBufferLength > GetLength()) {
        m_str.resize(static_cast<std::size_t>(nMinBufferLength), 0);
    }
    return m_str.data();
}

CString::PXSTR CString::GetBufferSetLength(int nLength) {
    m_str.resize(static_cast<std::size_t>(std::max(nLength, 0)), 0);
    return m_str.data();
}

// A negative length cuts at the first NUL: after GetBuffer(10) and writing "hi" the length becomes
// 2. Any other length can only shorten, so units that were never in the buffer do not become text.
void CString::ReleaseBuffer(int nNewLength) {
    if (nNewLength < 0) {
        m_str.resize(Length(m_str.c_str()));
    } else {
        m_str.resize(std::min(static_cast<std::size_t>(nNewLength), m_str.size()));
    }
}

// Goes through the constructor, so null and resource ids mean the same here as there. The
// temporary is complete before the old text goes, so psz may point into this string.
CString& CString::operator=(PCXSTR psz) {
    *this = CString(psz);
    return *this;
}

CString& CString::operator=(WCHAR ch) {
    m_str.assign(1, ch);
    return *this;
}

CString& CString::operator=(const char* pszUtf8) {
    *this = CString(pszUtf8);
    return *this;
}

CString& CString::operator+=(const CString& str) {
    m_str += str.m_str;
    return *this;
}

CString& CString::operator+=(PCXSTR psz) {
    if (psz != nullptr) {
        m_str += psz;
    }
    return *this;
}

CString& CString::operator+=(WCHAR ch) {
    m_str += ch;
    return *this;
}

void CString::Append(PCXSTR psz, int nLength) {
    if (psz != nullptr && nLength > 0) {
        m_str.append(psz, static_cast<std::size_t>(nLength));
    }
}

int CString::Compare(PCXSTR psz) const {
    // Orders by unit value, with null as the empty string. Only the sign of the library's result
    // means anything, so it is reduced to -1, 0 or 1.
    const int result = m_str.compare(psz != nullptr ? psz : u"");
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

int CString::CompareNoCase(PCXSTR psz) const {
    const int result = _wcsicmp(m_str.c_str(), psz != nullptr ? psz : u"");
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

CString CString::Mid(int iFirst) const {
    // A start past the end makes the count negative, which the other Mid turns into 0: length 5
    // and start 7 give -2 and an empty result.
    return Mid(iFirst, GetLength() - std::max(iFirst, 0));
}

CString CString::Mid(int iFirst, int nCount) const {
    // The start is limited first because the limit of the count depends on it; substr throws on a
    // start past the end. For "hello", Mid(3, 10) becomes start 3, count 2 and gives "lo".
    iFirst = std::clamp(iFirst, 0, GetLength());
    nCount = std::clamp(nCount, 0, GetLength() - iFirst);
    return CString(std::u16string_view(m_str).substr(static_cast<std::size_t>(iFirst),
                                                     static_cast<std::size_t>(nCount)));
}

CString CString::Left(int nCount) const {
    return Mid(0, nCount);
}

CString CString::Right(int nCount) const {
    nCount = std::clamp(nCount, 0, GetLength());
    // For "hello", Right(2) is Mid(3, 2), which gives "lo".
    return Mid(GetLength() - nCount, nCount);
}

CString CString::SpanIncluding(PCXSTR pszCharSet) const {
    int n = 0;
    while (n < GetLength() && InSet(m_str[static_cast<std::size_t>(n)], pszCharSet)) {
        ++n;
    }
    return Left(n);
}

CString CString::SpanExcluding(PCXSTR pszCharSet) const {
    int n = 0;
    while (n < GetLength() && !InSet(m_str[static_cast<std::size_t>(n)], pszCharSet)) {
        ++n;
    }
    return Left(n);
}

// Call it repeatedly with the same iStart until that is negative. Runs of separators count as one,
// so a token is never empty: "a,,b" split at "," gives "a" with iStart 2, then "b" with iStart 5,
// then an empty string with iStart -1.
CString CString::Tokenize(PCXSTR pszTokens, int& iStart) const {
    if (iStart < 0) {
        return CString();
    }
    int start = iStart;
    while (start < GetLength() && InSet(m_str[static_cast<std::size_t>(start)], pszTokens)) {
        ++start;
    }
    if (start >= GetLength()) {
        iStart = -1;
        return CString();
    }
    int end = start;
    while (end < GetLength() && !InSet(m_str[static_cast<std::size_t>(end)], pszTokens)) {
        ++end;
    }
    // Steps over the separator that ended the token. After the last token this can be one past the
    // length, which the next call takes as the end.
    iStart = end + 1;
    return Mid(start, end - start);
}

int CString::Find(WCHAR ch, int iStart) const {
    if (iStart < 0 || iStart >= GetLength()) {
        return -1;
    }
    const auto at = m_str.find(ch, static_cast<std::size_t>(iStart));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(PCXSTR pszSub, int iStart) const {
    // A start equal to the length is allowed here, unlike for a single character, because an empty
    // pszSub is found there.
    if (pszSub == nullptr || iStart < 0 || iStart > GetLength()) {
        return -1;
    }
    const auto at = m_str.find(pszSub, static_cast<std::size_t>(iStart));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(WCHAR ch) const {
    const auto at = m_str.rfind(ch);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(PCXSTR pszCharSet) const {
    for (int i = 0; i < GetLength(); ++i) {
        if (InSet(m_str[static_cast<std::size_t>(i)], pszCharSet)) {
            return i;
        }
    }
    return -1;
}

CString& CString::MakeUpper() {
    std::transform(m_str.begin(), m_str.end(), m_str.begin(), ToUpper);
    return *this;
}

CString& CString::MakeLower() {
    std::transform(m_str.begin(), m_str.end(), m_str.begin(), ToLower);
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(m_str.begin(), m_str.end());
    return *this;
}

CString& CString::Trim() {
    return TrimLeft().TrimRight();
}

CString& CString::Trim(WCHAR chTarget) {
    return TrimLeft(chTarget).TrimRight(chTarget);
}

CString& CString::Trim(PCXSTR pszTargets) {
    return TrimLeft(pszTargets).TrimRight(pszTargets);
}

CString& CString::TrimLeft() {
    return TrimLeft(u" \t\r\n\v\f");
}

CString& CString::TrimLeft(WCHAR chTarget) {
    // Makes a terminated set of one unit. A chTarget of 0 gives an empty set, so nothing is
    // trimmed.
    const WCHAR set[2] = {chTarget, 0};
    return TrimLeft(set);
}

CString& CString::TrimLeft(PCXSTR pszTargets) {
    std::size_t n = 0;
    while (n < m_str.size() && InSet(m_str[n], pszTargets)) {
        ++n;
    }
    // Counts first and erases once, so the rest of the text moves only one time.
    m_str.erase(0, n);
    return *this;
}

CString& CString::TrimRight() {
    return TrimRight(u" \t\r\n\v\f");
}

CString& CString::TrimRight(WCHAR chTarget) {
    const WCHAR set[2] = {chTarget, 0};
    return TrimRight(set);
}

CString& CString::TrimRight(PCXSTR pszTargets) {
    while (!m_str.empty() && InSet(m_str.back(), pszTargets)) {
        m_str.pop_back();
    }
    return *this;
}

int CString::Replace(WCHAR chOld, WCHAR chNew) {
    int count = 0;
    for (WCHAR& c : m_str) {
        if (c == chOld) {
            c = chNew;
            ++count;
        }
    }
    return count;
}

int CString::Replace(PCXSTR pszOld, PCXSTR pszNew) {
    // Both are copied because they may point into this string, whose buffer the loop changes.
    const std::u16string from = pszOld != nullptr ? pszOld : u"";
    const std::u16string to = pszNew != nullptr ? pszNew : u"";
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) {
        return 0;
    }
    int count = 0;
    // The search goes on behind the inserted text, so replacements are not replaced again: "a" to
    // "aa" in "aa" gives "aaaa" and a count of 2.
    for (std::size_t at = m_str.find(from); at != std::u16string::npos;
         at = m_str.find(from, at + to.size())) {
        m_str.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

int CString::Remove(WCHAR chRemove) {
    const auto before = m_str.size();
    // std::remove moves the kept units to the front but leaves the size alone; erase then cuts off
    // the tail.
    m_str.erase(std::remove(m_str.begin(), m_str.end(), chRemove), m_str.end());
    return static_cast<int>(before - m_str.size());
}

int CString::Insert(int iIndex, WCHAR ch) {
    iIndex = std::clamp(iIndex, 0, GetLength());
    m_str.insert(static_cast<std::size_t>(iIndex), 1, ch);
    return GetLength();
}

int CString::Insert(int iIndex, PCXSTR psz) {
    iIndex = std::clamp(iIndex, 0, GetLength());
    if (psz != nullptr) {
        m_str.insert(static_cast<std::size_t>(iIndex), psz);
    }
    return GetLength();
}

int CString::Delete(int iIndex, int nCount) {
    // An index outside the text deletes nothing. A count that is too large is fine, as erase stops
    // at the end.
    if (iIndex >= 0 && iIndex < GetLength() && nCount > 0) {
        m_str.erase(static_cast<std::size_t>(iIndex), static_cast<std::size_t>(nCount));
    }
    return GetLength();
}

void CString::Format(PCXSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

void CString::Format(UINT nFormatID, ...) {
    // The format is held in its own object, because FormatV assigns to this one.
    CString format;
    format.LoadString(nFormatID);
    va_list args;
    va_start(args, nFormatID);
    FormatV(format.GetString(), args);
    va_end(args);
}

void CString::AppendFormat(PCXSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    AppendFormatV(pszFormat, args);
    va_end(args);
}

void CString::FormatV(PCXSTR pszFormat, va_list args) {
    // The result is complete before it is assigned, so an argument may be this string's own text.
    // When VFormat gives no value the string becomes empty; AppendFormatV then leaves the text as
    // it was.
    m_str = kestrel::win32::VFormat(pszFormat, args).value_or(std::u16string());
}

void CString::AppendFormatV(PCXSTR pszFormat, va_list args) {
    m_str += kestrel::win32::VFormat(pszFormat, args).value_or(std::u16string());
}

BOOL CString::LoadString(UINT nID) {
    return LoadString(nullptr, nID);
}

BOOL CString::LoadString(HINSTANCE hInstance, UINT nID) {
    const WCHAR* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text need not end in a NUL, so the length must be used for the
    // copy.
    const int length = LoadStringW(hInstance, nID, reinterpret_cast<LPWSTR>(&text), 0);
    // An empty resource string counts as not found. The old text is dropped on failure as well.
    if (length <= 0 || text == nullptr) {
        m_str.clear();
        return FALSE;
    }
    m_str.assign(text, static_cast<std::size_t>(length));
    return TRUE;
}

CString operator+(const CString& a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, CString::PCXSTR b) {
    CString result(a);
    result += b;
    return result;
}

// The left side goes through the constructor, so null gives an empty start and a resource id is
// loaded.
CString operator+(CString::PCXSTR a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, WCHAR b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(WCHAR a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}
