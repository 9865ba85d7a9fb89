// CString: the wide string the system's code uses, over std::wstring.
// Format and AppendFormat follow the Windows meaning of the conversions in a
// wide format: %s and %ls take a wide string, %hs and %S a narrow (UTF-8) one.
#pragma once

#include "wintypes.h"

#include <cstdarg>
#include <string>
#include <string_view>

class CString {
public:
    CString() = default;
    CString(const wchar_t* s) : m_str(s ? s : L"") {}
    CString(const wchar_t* s, int length) : m_str(s, static_cast<std::size_t>(length)) {}
    CString(std::wstring s) : m_str(std::move(s)) {}
    CString(std::wstring_view s) : m_str(s) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    operator const wchar_t*() const { return m_str.c_str(); }
    wchar_t operator[](int i) const { return m_str[static_cast<std::size_t>(i)]; }
    wchar_t GetAt(int i) const { return m_str[static_cast<std::size_t>(i)]; }

    // Raw access for calls that fill a buffer: GetBuffer(n) gives room for n
    // characters plus a terminator; ReleaseBuffer() cuts at the first zero.
    wchar_t* GetBuffer(int minLength = 0);
    void ReleaseBuffer(int newLength = -1);

    CString& operator=(const wchar_t* s) {
        m_str = s ? s : L"";
        return *this;
    }
    CString& operator+=(const CString& s) {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(const wchar_t* s) {
        if (s)
            m_str += s;
        return *this;
    }
    CString& operator+=(wchar_t c) {
        m_str += c;
        return *this;
    }
    friend CString operator+(CString a, const CString& b) { return a += b; }
    friend CString operator+(CString a, const wchar_t* b) { return a += b; }
    friend CString operator+(const wchar_t* a, const CString& b) { return CString(a) += b; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, const wchar_t* b) { return a.m_str == (b ? b : L""); }

    CString Left(int count) const;
    CString Mid(int first, int count = -1) const;
    int Find(wchar_t c, int start = 0) const;
    int ReverseFind(wchar_t c) const;
    int CompareNoCase(const wchar_t* other) const;

    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list args);
    void AppendFormat(const wchar_t* format, ...);

    const std::wstring& str() const { return m_str; }
    std::wstring& str() { return m_str; }

private:
    std::wstring m_str;
};

namespace lw {
// Windows-semantics formatting into a std::wstring (see CString above).
std::wstring FormatWide(const wchar_t* format, va_list args);
std::wstring FormatWideF(const wchar_t* format, ...);

// Conversions at the boundary to the OS, where names are bytes. FromUtf8 decodes
// each well-formed, shortest-form UTF-8 sequence to its character and every other
// byte b (0x80..0xFF: a stray byte, a cut or overlong sequence, an encoded surrogate)
// to the lone surrogate 0xDC00 + b; ToUtf8 turns those back into the byte. So
// ToUtf8(FromUtf8(bytes)) == bytes for every byte string: a file name that is not
// UTF-8 names the same file after a trip through wide text.
// Wide text that did not come from bytes: a real U+DC80..U+DCFF becomes that raw
// byte, any other lone surrogate its 3-byte form (which decodes as three escaped
// bytes), a value above U+10FFFF becomes U+FFFD.
constexpr wchar_t kEscapeFirst = 0xDC80, kEscapeLast = 0xDCFF;
std::string ToUtf8(std::wstring_view s);
std::wstring FromUtf8(std::string_view s);
// Converting to and from UTF-16, as stored data, version blocks and Qt carry it.
// Unpaired surrogates are kept as the units they are both ways (as Windows keeps them
// in file names), so text from FromUtf8 survives the trip unchanged.
std::u16string ToUtf16(std::wstring_view s);
std::wstring FromUtf16(std::u16string_view s);

// Case-insensitive comparison of wide strings (simple Unicode case folding).
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
wchar_t FoldCase(wchar_t c);
} // namespace lw
