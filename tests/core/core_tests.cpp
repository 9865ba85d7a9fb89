// The string helpers everything else is written against, on either width of wchar_t.
#include "cstring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>

namespace {

TEST(Format, WideAndNarrowStringsHaveTheirWindowsMeaning) {
    CString s;
    s.Format(L"Fatal Error:\r\n\r\n%s\r\nFile: %hs\r\nLine: %d", L"Text\r\n", "Page.cpp", 42);
    EXPECT_EQ(s, L"Fatal Error:\r\n\r\nText\r\n\r\nFile: Page.cpp\r\nLine: 42");
    struct Case {
        CString got;
        const wchar_t* want;
    };
    const Case cases[] = {
        {lw::FormatWideF(L"HRESULT=0x%08X\r\n", 0x800700CEu), L"HRESULT=0x800700CE\r\n"},
        {lw::FormatWideF(L"\\StringFileInfo\\%08x\\ProductName", 0x040904b0u),
         L"\\StringFileInfo\\040904b0\\ProductName"},
        {lw::FormatWideF(L"Script%d", 12), L"Script12"},
        {lw::FormatWideF(L"\"%s\",\"%s/%s\"", L"a.b", L"/d", L"a.b.js"), L"\"a.b\",\"/d/a.b.js\""},
        {lw::FormatWideF(L"%u.%u", 1u, 4u), L"1.4"},
        {lw::FormatWideF(L" (%d)", 511), L" (511)"},
        {lw::FormatWideF(L"%ls|%S|%hs", L"w", "n", "\xC3\xA9"), L"w|n|\u00e9"},
        {lw::FormatWideF(L"%-4s|%4s|%.2s", L"ab", L"ab", L"abc"), L"ab  |  ab|ab"},
        {lw::FormatWideF(L"100%% %c", L'x'), L"100% x"},
        // 64-bit sizes on both systems, also where long has 32 bits, and what follows
        // them still read in its place.
        {lw::FormatWideF(L"%zu|%zx|%d", std::size_t{5000000000}, std::size_t{0x123456789}, 7),
         L"5000000000|123456789|7"},
        {lw::FormatWideF(L"%jd|%td|%d", std::intmax_t{-5000000000}, std::ptrdiff_t{6000000000}, 8),
         L"-5000000000|6000000000|8"},
        {lw::FormatWideF(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Utf, TextRoundTripsThroughUtf8AndUtf16) {
    const std::wstring texts[] = {
        L"R\u00e9sum\u00e9 \u2713 \U0001D11E",
        L"\uFFFD is a character of its own", // not an escaped byte
        L"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF",
        std::wstring(L"a\0b", 3),
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(lw::FromUtf8(lw::ToUtf8(text)), text);
        EXPECT_EQ(lw::FromUtf16(lw::ToUtf16(text)), text);
    }
    EXPECT_EQ(lw::ToUtf16(L"\U0001D11E"), u"\xD834\xDD1E");
}

// A name on disk is bytes. What is not UTF-8 becomes one escape per byte, and the
// escapes become the bytes again.
TEST(Utf, BytesThatAreNotUtf8AreEscapedOneByOne) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"Latin-1 e acute", "caf\xE9", L"caf\xDCE9"},
        {"valid two bytes", "caf\xC3\xA9", L"caf\u00E9"},
        {"cut sequence", "a\xE2\x9C", L"a\xDCE2\xDC9C"},
        {"cut sequence, then ASCII",
         "\xE2\x9C"
         "b",
         L"\xDCE2\xDC9C"
         L"b"},
        {"overlong two bytes", "\xC0\xAF", L"\xDCC0\xDCAF"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", L"\xDCF0\xDC8F\xDCBF\xDCBF"},
        {"encoded high surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
        {"encoded escape itself", "\xED\xB3\xA9", L"\xDCED\xDCB3\xDCA9"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
        {"stray continuation", "\x80", L"\xDC80"},
        {"bytes never in UTF-8", "\xC1\xF5\xFF", L"\xDCC1\xDCF5\xDCFF"},
        {"last valid four bytes", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"real replacement character", "\xEF\xBF\xBD", L"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lw::FromUtf8(c.bytes), c.wide);
        EXPECT_EQ(lw::ToUtf8(c.wide), c.bytes);
    }
}

void ExpectBytesSurvive(const std::string& bytes) {
    std::wstring wide = lw::FromUtf8(bytes);
    ASSERT_EQ(lw::ToUtf8(wide), bytes) << testing::PrintToString(bytes);
    // No lone surrogate but the escapes (a 16-bit wchar_t carries characters above
    // U+FFFF as pairs), so UTF-16 and back leaves it alone.
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() &&
            wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        ASSERT_TRUE(c < 0xD800 || c > 0xDFFF || (c >= lw::kEscapeFirst && c <= lw::kEscapeLast))
            << testing::PrintToString(bytes);
    }
    ASSERT_EQ(lw::FromUtf16(lw::ToUtf16(wide)), wide) << testing::PrintToString(bytes);
}

// Both ends of every range of bytes that UTF-8's rules tell apart: ASCII, the three
// parts of the continuation bytes, the bytes never used, and each kind of lead byte.
constexpr unsigned char kEdges[] = {0x00, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

TEST(Utf, EveryByteStringComesBackAsItWas) {
    // Every string of one or two bytes.
    for (int a = 0; a < 256; ++a) {
        ExpectBytesSurvive(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            ExpectBytesSurvive(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    // Every string of three and four bytes over the edges: any other byte is treated
    // as the edges of its range are.
    std::string s(4, '\0');
    for (unsigned char a : kEdges)
        for (unsigned char b : kEdges)
            for (unsigned char c : kEdges) {
                s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                ExpectBytesSurvive(s);
                s.push_back('\0');
                for (unsigned char d : kEdges) {
                    s[3] = static_cast<char>(d);
                    ExpectBytesSurvive(s);
                }
            }
    // Longer ones at random, half of their bytes edges.
    std::mt19937 random(20261216);
    for (int n = 0; n < 20000; ++n) {
        std::string bytes(random() % 24, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() % 2 ? kEdges[random() % sizeof kEdges] : random() % 256);
        ExpectBytesSurvive(bytes);
    }
}

TEST(Utf, Utf16KeepsUnpairedSurrogates) {
    const std::u16string units[] = {
        u"a\xD800z", u"\xDC00", u"\xDBFF", u"\xDCE9\xD800", u"z\xDFFF\xD800", u"\xD83D\xDE00",
    };
    for (const std::u16string& u : units) {
        SCOPED_TRACE(testing::PrintToString(u));
        EXPECT_EQ(lw::ToUtf16(lw::FromUtf16(u)), u);
    }
    EXPECT_EQ(lw::FromUtf16(u"a\xD800z"), L"a\xD800z");
    EXPECT_EQ(lw::FromUtf16(u"\xD83D\xDE00"), L"\U0001F600");
    // A file name's escaped byte is stored as the unit a Windows name would hold.
    EXPECT_EQ(lw::ToUtf16(lw::FromUtf8("caf\xE9")), u"caf\xDCE9");
}

// Wide text that did not come from bytes: a chosen, documented encoding.
TEST(Utf, WideTextWithoutBytesBehindItEncodesAsDocumented) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string bytes;
        std::wstring back;
    };
    const Case cases[] = {
        {"lone high surrogate: its 3-byte form", L"\xD800", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
        {"lone low surrogate outside the escapes", L"\xDC7F", "\xED\xB1\xBF",
         L"\xDCED\xDCB1\xDCBF"},
        {"escapes that spell UTF-8 join up", L"\xDCC3\xDCA9", "\xC3\xA9", L"\u00E9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lw::ToUtf8(c.wide), c.bytes);
        EXPECT_EQ(lw::FromUtf8(c.bytes), c.back);
    }
    // A 32-bit wide character can hold a value no character has.
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_EQ(lw::ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    }
}

} // namespace
