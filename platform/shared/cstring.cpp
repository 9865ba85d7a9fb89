/*
 * Holds the string class's editing and searching members, a printf-style formatter, and the
 * conversions between wide text, UTF-8 and UTF-16. The formatting members hand their arguments to
 * FormatWide, which parses each conversion itself, leaves numbers to swprintf and pads text on its
 * own. wchar_t may be 16 or 32 bits wide, so the converters split or join surrogate pairs where
 * the widths differ. Bytes that are not valid UTF-8 become escape characters in FromUtf8, which
 * ToUtf8 turns back into the bytes.
 */
#include "cstring.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <type_traits>
#include <vector>

// Growing fills the new places with nulls, and they count towards the length until ReleaseBuffer
// sets it again. The string is never shortened here, and the pointer is good only until the string
// next changes.
wchar_t* CString::GetBuffer(int minLength) {
    if (minLength > GetLength())
        m_str.resize(static_cast<std::size_t>(minLength));
    return m_str.data();
}

void CString::ReleaseBuffer(int newLength) {
    // A negative length means to cut at the first null: GetBuffer(260), writing "abc" with its
    // null and ReleaseBuffer(-1) leave a length of 3. Without a null the length stays.
    if (newLength < 0) {
        std::size_t n = m_str.find(L'\0');
        if (n != std::wstring::npos)
            m_str.resize(n);
    } else {
        m_str.resize(static_cast<std::size_t>(newLength));
    }
}

CString CString::Left(int count) const {
    if (count < 0)
        count = 0;
    return CString(m_str.substr(0, static_cast<std::size_t>(count)));
}

CString CString::Mid(int first, int count) const {
    if (first < 0)
        first = 0;
    // substr throws when the start is past the end, so such a start is answered here with an empty
    // string.
    if (first >= GetLength())
        return CString();
    return CString(m_str.substr(static_cast<std::size_t>(first),
                                count < 0 ? std::wstring::npos : static_cast<std::size_t>(count)));
}

int CString::Find(wchar_t c, int start) const {
    auto n = m_str.find(c, static_cast<std::size_t>(start < 0 ? 0 : start));
    return n == std::wstring::npos ? -1 : static_cast<int>(n);
}

int CString::ReverseFind(wchar_t c) const {
    auto n = m_str.rfind(c);
    return n == std::wstring::npos ? -1 : static_cast<int>(n);
}

// Orders by folded character value, not by a language's sorting rules. When one string begins with
// the other, the shorter comes first: "AB" against "abc" gives -1. A null other counts as empty.
int CString::CompareNoCase(const wchar_t* other) const {
    std::wstring_view b = other ? other : L"";
    std::size_t n = std::min(m_str.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t x = lw::FoldCase(m_str[i]), y = lw::FoldCase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return m_str.size() == b.size() ? 0 : (m_str.size() < b.size() ? -1 : 1);
}

void CString::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The text is complete before m_str is replaced, so an argument may point into this very
    // string.
    m_str = lw::FormatWide(format, args);
    va_end(args);
}

void CString::FormatV(const wchar_t* format, va_list args) {
    m_str = lw::FormatWide(format, args);
}

void CString::AppendFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    m_str += lw::FormatWide(format, args);
    va_end(args);
}

namespace lw {

namespace {

// Formats one numeric conversion with the C library, which agrees with Windows on these.
template <typename T>
void AppendNumber(std::wstring& out, const std::wstring& conversion, T value) {
    // swprintf returns a negative number when the result and its null do not fit in the 128
    // places; nothing is appended then.
    wchar_t buf[128];
    int n = std::swprintf(buf, 128, conversion.c_str(), value);
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(n));
}

// Precision cuts first and width pads afterwards: "abc" with width 5 and precision 2 becomes three
// spaces and "ab", or "ab" and three spaces when left-aligned. A negative precision cuts nothing.
void AppendPadded(std::wstring& out, std::wstring_view text, bool leftAlign, int width,
                  int precision) {
    if (precision >= 0 && static_cast<std::size_t>(precision) < text.size())
        text = text.substr(0, static_cast<std::size_t>(precision));
    std::size_t pad =
        width > 0 && static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
    if (!leftAlign)
        out.append(pad, L' ');
    out.append(text);
    if (leftAlign)
        out.append(pad, L' ');
}

} // namespace

// Reads each conversion in the C order of flags, width, precision, length and letter, and takes
// arguments in step with that, so format and arguments must agree in order and type. A null format
// gives an empty string.
std::wstring FormatWide(const wchar_t* format, va_list args) {
    std::wstring out;
    if (!format)
        return out;
    va_list ap;
    va_copy(ap, args);
    for (const wchar_t* p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        std::wstring flags;
        // The test of *p must stay: wcschr also finds the terminating null, and the loop would run
        // off the end of the format.
        while (*p && std::wcschr(L"-+ #0", *p))
            flags += *p++;
        int width = -1, precision = -1;
        if (*p == L'*') {
            width = va_arg(ap, int);
            ++p;
        } else if (std::iswdigit(*p)) {
            width = 0;
            while (std::iswdigit(*p))
                width = width * 10 + (*p++ - L'0');
        }
        if (*p == L'.') {
            ++p;
            precision = 0;
            if (*p == L'*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (std::iswdigit(*p))
                    precision = precision * 10 + (*p++ - L'0');
            }
        }
        // The size modifiers name their own types (size_t, intmax_t, ptrdiff_t): 64 bits
        // on both back ends, while long is 32 bits on Windows.
        enum { None, Short, Long, LongLong, SizeT, IntMax, PtrDiff } length = None;
        // h matters only to s and S below: a short passed through the ellipsis arrives as an int
        // and is read as one.
        if (*p == L'h') {
            length = Short;
            ++p;
            if (*p == L'h')
                ++p;
        } else if (*p == L'l') {
            length = Long;
            ++p;
            if (*p == L'l') {
                length = LongLong;
                ++p;
            }
        } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {
            length = LongLong;
            p += 3;
        } else if (*p == L'z' || *p == L'j' || *p == L't') {
            length = *p == L'z' ? SizeT : *p == L'j' ? IntMax : PtrDiff;
            ++p;
        }
        // A format that ends inside a conversion leaves conv null and p on the terminator, so
        // "50%" comes out whole through the default case.
        wchar_t conv = *p ? *p++ : L'\0';
        bool leftAlign = flags.find(L'-') != std::wstring::npos;
        std::wstring conversion = L"%" + flags;
        if (width >= 0)
            conversion += std::to_wstring(width);
        if (precision >= 0)
            conversion += L"." + std::to_wstring(precision);
        // va_arg must name the type that was passed, or this value and those after it are misread;
        // the length letters handed to swprintf are rebuilt to fit the type read.
        switch (conv) {
        case L'd':
        case L'i':
            if (length == LongLong)
                AppendNumber(out, conversion + L"lld", va_arg(ap, long long));
            else if (length == SizeT)
                AppendNumber(out, conversion + L"lld",
                             static_cast<long long>(va_arg(ap, std::make_signed_t<std::size_t>)));
            else if (length == IntMax)
                AppendNumber(out, conversion + L"lld",
                             static_cast<long long>(va_arg(ap, intmax_t)));
            else if (length == PtrDiff)
                AppendNumber(out, conversion + L"lld",
                             static_cast<long long>(va_arg(ap, std::ptrdiff_t)));
            else if (length == Long)
                AppendNumber(out, conversion + L"ld", va_arg(ap, long));
            else
                AppendNumber(out, conversion + L"d", va_arg(ap, int));
            break;
        case L'u':
        case L'x':
        case L'X':
        case L'o':
            if (length == LongLong)
                AppendNumber(out, conversion + L"ll" + conv, va_arg(ap, unsigned long long));
            else if (length == SizeT)
                AppendNumber(out, conversion + L"ll" + conv,
                             static_cast<unsigned long long>(va_arg(ap, std::size_t)));
            else if (length == IntMax)
                AppendNumber(out, conversion + L"ll" + conv,
                             static_cast<unsigned long long>(va_arg(ap, uintmax_t)));
            else if (length == PtrDiff)
                AppendNumber(out, conversion + L"ll" + conv,
                             static_cast<unsigned long long>(
                                 va_arg(ap, std::make_unsigned_t<std::ptrdiff_t>)));
            else if (length == Long)
                AppendNumber(out, conversion + L"l" + conv, va_arg(ap, unsigned long));
            else
                AppendNumber(out, conversion + conv, va_arg(ap, unsigned int));
            break;
        case L'c':
            AppendPadded(out, std::wstring(1, static_cast<wchar_t>(va_arg(ap, int))), leftAlign,
                         width, -1);
            break;
        case L's':
        case L'S': {
            // As in Windows' wide printf, plain %s takes wide text and %S narrow text; h makes %s
            // narrow and l makes %S wide. Narrow text is read as UTF-8, so precision counts
            // decoded characters, not bytes. The text must end in a null even when a precision is
            // given.
            bool narrow = (conv == L's') ? length == Short : length != Long;
            if (narrow) {
                const char* s = va_arg(ap, const char*);
                AppendPadded(out, s ? FromUtf8(s) : std::wstring(L"(null)"), leftAlign, width,
                             precision);
            } else {
                const wchar_t* s = va_arg(ap, const wchar_t*);
                AppendPadded(out, s ? s : L"(null)", leftAlign, width, precision);
            }
            break;
        }
        case L'p':
            AppendNumber(out, conversion + L"p", va_arg(ap, void*));
            break;
        default:
            // Unknown conversion: keep the text as written.
            out.append(start, p);
            break;
        }
    }
    va_end(ap);
    return out;
}

std::wstring FormatWideF(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatWide(format, args);
    va_end(args);
    return s;
}

namespace {

// Expects c to be at most 0x10FFFF, which ToUtf8 sees to, and encodes surrogate values like any
// other. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of the well-formed, shortest-form UTF-8 sequence that starts at s[i]
// (never an encoded surrogate), or 0 when there is none.
std::size_t SequenceAt(std::string_view s, std::size_t i) {
    // Past the end this gives 0x100, which lies outside each range tested below, so a cut-off
    // sequence fails without a read outside s.
    auto at = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
    };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = at(k);
        return b >= lo && b <= hi;
    };
    unsigned b = at(0);
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // E0 needs A0.. (shortest form); ED stops at 9F (no surrogates).
        unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // F0 needs 90 or more, since less would fit in three bytes; F4 stops at 8F, which ends at
        // U+10FFFF.
        unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::string ToUtf8(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<std::uint32_t>(s[i]);
        // A 16-bit wide string carries characters above U+FFFF as surrogate pairs.
        if constexpr (sizeof(wchar_t) == 2) {
            // A pair has to be joined before the escape test below, or a low half in the escape
            // range would be written as a raw byte. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
                s[i + 1] <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
                ++i;
                continue;
            }
        }
        if (c >= kEscapeFirst && c <= kEscapeLast)
            out += static_cast<char>(c - 0xDC00); // an escaped byte goes back as itself
        else if (c > 0x10FFFF)
            AppendUtf8(out, 0xFFFD);
        else
            AppendUtf8(out, c); // other lone surrogates: their 3-byte form
    }
    return out;
}

std::wstring FromUtf8(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = SequenceAt(s, i);
        auto b = static_cast<unsigned char>(s[i]);
        // Only one byte is escaped before decoding starts again at the next, so ED A0 80, an
        // encoded surrogate, becomes DCED DCA0 DC80. Such bytes are 0x80 or higher, as SequenceAt
        // accepts the lower ones.
        if (n == 0) {
            out += static_cast<wchar_t>(0xDC00 + b);
            ++i;
            continue;
        }
        // Indexed by sequence length, the mask strips the lead byte's length bits. For E2 82 AC, c
        // is 2, then 0x82, then 0x20AC.
        static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        std::uint32_t c = b & kLeadMask[n];
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 | (c >> 10));
            out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += n;
    }
    return out;
}

std::u16string ToUtf16(std::wstring_view s) {
    if constexpr (sizeof(wchar_t) == 2)
        return std::u16string(s.begin(), s.end()); // already UTF-16, lone surrogates and all
    std::u16string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF)
            c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c); // a lone surrogate stays the unit it is
        }
    }
    return out;
}

std::wstring FromUtf16(std::u16string_view s) {
    if constexpr (sizeof(wchar_t) == 2)
        return std::wstring(s.begin(), s.end());
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        // A high surrogate at the very end, or without a low one after it, is copied alone, and
        // ToUtf16 turns it back into the same unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// Maps one character to one, by the C locale in force, so folding never changes a length;
// EqualsNoCase relies on that when it compares sizes first.
wchar_t FoldCase(wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

} // namespace lw
