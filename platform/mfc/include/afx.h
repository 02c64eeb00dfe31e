// The dialog framework's core: CObject with run-time class information, CString (UTF-16, the
// platform's printf rules) and the diagnostic macros ASSERT, VERIFY and TRACE.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include <windows.h>

#define afx_msg
#define AFX_CDECL
#define AFXAPI
#define DEBUG_NEW new
#define AFX_IDS_APP_TITLE 0xE000
#define AFX_IDP_PARSE_INT 0xF110
#define AFX_IDP_PARSE_UINT 0xF11B

namespace kestrel::mfc {
// Reports a failed ASSERT on standard error and ends the process, as the C library's assert.
[[noreturn]] void AssertFailed(const char* file, int line, const char* expression);
// Writes a TRACE line on standard error (debug builds only).
void Trace(const char16_t* format, ...);
} // namespace kestrel::mfc

#ifdef NDEBUG
#define ASSERT(f) ((void)0)
#define VERIFY(f) ((void)(f))
#define TRACE(...) ((void)0)
#else
#define ASSERT(f) ((f) ? (void)0 : ::kestrel::mfc::AssertFailed(__FILE__, __LINE__, #f))
#define VERIFY(f) ASSERT(f)
#define TRACE(...) ::kestrel::mfc::Trace(__VA_ARGS__)
#endif
#define ASSERT_VALID(p) ASSERT((p) != nullptr)

class CObject;

// Run-time class information: the name, the base class and, for dynamically creatable
// classes, a factory.
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    CObject* (*m_pfnCreateObject)();
    const CRuntimeClass* (*m_pfnGetBaseClass)();

    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (const_cast<CRuntimeClass*>(&class_name::class##class_name))

#define DECLARE_DYNAMIC(class_name)                                                                \
public:                                                                                            \
    static const CRuntimeClass class##class_name;                                                  \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name)                                                              \
    DECLARE_DYNAMIC(class_name)                                                                    \
    static CObject* CreateObject();

#define KESTREL_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, factory)                       \
    const CRuntimeClass class_name::class##class_name = {                                          \
        #class_name, static_cast<int>(sizeof(class_name)), factory,                                \
        []() -> const CRuntimeClass* { return RUNTIME_CLASS(base_class_name); }};                  \
    CRuntimeClass* class_name::GetRuntimeClass() const {                                           \
        return RUNTIME_CLASS(class_name);                                                          \
    }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                             \
    KESTREL_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                                           \
    CObject* class_name::CreateObject() {                                                          \
        return new class_name;                                                                     \
    }                                                                                              \
    KESTREL_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, class_name::CreateObject)

// The root of the framework's classes; objects are not copyable.
class CObject {
public:
    virtual ~CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    static const CRuntimeClass classCObject;
    virtual CRuntimeClass* GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass* pClass) const;

protected:
    CObject() = default;
};

// A UTF-16 string with the platform's CString interface. Format follows the platform's wide
// printf rules (%s is UTF-16 text, %hs and %S narrow UTF-8 text, %d/%u/%x/%ld 32 bits, %I64d
// 64 bits). Pass a CString to Format as GetString() or (LPCTSTR): C++ does not pass class
// objects through "...".
class CString {
public:
    using XCHAR = WCHAR;
    using PXSTR = WCHAR*;
    using PCXSTR = const WCHAR*;

    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    // A resource name made with MAKEINTRESOURCE loads that string, as on the platform.
    CString(PCXSTR psz);
    CString(PCXSTR pch, int nLength);
    CString(WCHAR ch, int nRepeat = 1);
    CString(const char* pszUtf8);
    explicit CString(std::u16string_view text) : m_str(text) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    WCHAR GetAt(int iChar) const;
    void SetAt(int iChar, WCHAR ch);
    WCHAR operator[](int iChar) const { return GetAt(iChar); }
    PCXSTR GetString() const { return m_str.c_str(); }
    operator PCXSTR() const { return m_str.c_str(); }
    const std::u16string& Str() const { return m_str; }

    // Direct access to the characters; ReleaseBuffer takes the length (or the text up to the
    // first zero with -1) back.
    PXSTR GetBuffer();
    PXSTR GetBuffer(int nMinBufferLength);
    PXSTR GetBufferSetLength(int nLength);
    void ReleaseBuffer(int nNewLength = -1);
    void ReleaseBufferSetLength(int nNewLength) { ReleaseBuffer(nNewLength); }

    CString& operator=(PCXSTR psz);
    CString& operator=(WCHAR ch);
    CString& operator=(const char* pszUtf8);
    CString& operator+=(const CString& str);
    CString& operator+=(PCXSTR psz);
    CString& operator+=(WCHAR ch);
    void Append(PCXSTR psz) { *this += psz; }
    void Append(PCXSTR psz, int nLength);
    void AppendChar(WCHAR ch) { m_str += ch; }

    int Compare(PCXSTR psz) const;
    int CompareNoCase(PCXSTR psz) const;

    CString Mid(int iFirst) const;
    CString Mid(int iFirst, int nCount) const;
    CString Left(int nCount) const;
    CString Right(int nCount) const;
    CString SpanIncluding(PCXSTR pszCharSet) const;
    CString SpanExcluding(PCXSTR pszCharSet) const;
    CString Tokenize(PCXSTR pszTokens, int& iStart) const;

    int Find(WCHAR ch, int iStart = 0) const;
    int Find(PCXSTR pszSub, int iStart = 0) const;
    int ReverseFind(WCHAR ch) const;
    int FindOneOf(PCXSTR pszCharSet) const;

    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    CString& Trim();
    CString& Trim(WCHAR chTarget);
    CString& Trim(PCXSTR pszTargets);
    CString& TrimLeft();
    CString& TrimLeft(WCHAR chTarget);
    CString& TrimLeft(PCXSTR pszTargets);
    CString& TrimRight();
    CString& TrimRight(WCHAR chTarget);
    CString& TrimRight(PCXSTR pszTargets);

    int Replace(WCHAR chOld, WCHAR chNew);
    int Replace(PCXSTR pszOld, PCXSTR pszNew);
    int Remove(WCHAR chRemove);
    int Insert(int iIndex, WCHAR ch);
    int Insert(int iIndex, PCXSTR psz);
    int Delete(int iIndex, int nCount = 1);

    void Format(PCXSTR pszFormat, ...);
    void Format(UINT nFormatID, ...);
    void AppendFormat(PCXSTR pszFormat, ...);
    void FormatV(PCXSTR pszFormat, va_list args);
    void AppendFormatV(PCXSTR pszFormat, va_list args);

    // Loads a string resource of the program; FALSE (and an empty string) if there is none.
    BOOL LoadString(UINT nID);
    BOOL LoadString(HINSTANCE hInstance, UINT nID);

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, PCXSTR b);
    friend CString operator+(PCXSTR a, const CString& b);
    friend CString operator+(const CString& a, WCHAR b);
    friend CString operator+(WCHAR a, const CString& b);
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, PCXSTR b) { return a.Compare(b) == 0; }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }
    friend bool operator>(const CString& a, const CString& b) { return b.m_str < a.m_str; }

private:
    std::u16string m_str;
};

typedef CString CStringW;
