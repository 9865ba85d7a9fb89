// The string and path helpers everything else is written against.
#include "cstring.h"
#include "kernel.h"

#include <gtest/gtest.h>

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
        {lw::FormatWideF(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Utf, RoundTripsAndReplacesWhatIsNotText) {
    const std::wstring text = L"R\u00e9sum\u00e9 \u2713 \U0001D11E";
    EXPECT_EQ(lw::FromUtf8(lw::ToUtf8(text)), text);
    EXPECT_EQ(lw::FromUtf16(lw::ToUtf16(text)), text);
    EXPECT_EQ(lw::ToUtf16(L"\U0001D11E").size(), 2u);
    // Truncated, overlong and stray bytes become U+FFFD, never a crash or a skip.
    EXPECT_EQ(lw::FromUtf8("a\xE2\x9C"), L"a\uFFFD\uFFFD");
    EXPECT_EQ(lw::FromUtf8("\xC0\xAF"), L"\uFFFD\uFFFD");
    EXPECT_EQ(lw::FromUtf8("\xFF"), L"\uFFFD");
    EXPECT_EQ(lw::FromUtf16(std::u16string(1, u'\xD800')), L"\uFFFD");
}

TEST(Paths, CombineRelativeAndExtension) {
    wchar_t buf[MAX_PATH];
    struct Case {
        const wchar_t* dir;
        const wchar_t* name;
        const wchar_t* want;
    };
    const Case cases[] = {
        {L"/tmp/x/", L"LWScript.zip", L"/tmp/x/LWScript.zip"},
        {L"/tmp/x", L"LWScript.zip", L"/tmp/x/LWScript.zip"},
        {L"/home/u/Documents", L"LWScript", L"/home/u/Documents/LWScript"},
        {L"/a", L"/b", L"/b"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(PathCombineW(buf, c.dir, c.name), nullptr);
        EXPECT_STREQ(buf, c.want);
    }
    // No path is ever cut: a result that does not fit is refused.
    std::wstring longDir = L"/" + std::wstring(255, L'd');
    EXPECT_EQ(PathCombineW(buf, longDir.c_str(), L"LWScript.zip"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    EXPECT_TRUE(PathIsRelativeW(L""));
    EXPECT_TRUE(PathIsRelativeW(L"Scripts/New"));
    EXPECT_TRUE(PathIsRelativeW(L"~/x"));
    EXPECT_FALSE(PathIsRelativeW(L"/Scripts"));

    struct Ext {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Ext exts[] = {{L"a.b.js", L"a.b"}, {L"Summary.js", L"Summary"}, {L"README", L"README"},
                        {L"/x.d/file", L"/x.d/file"}, {L".hidden", L""}};
    for (const Ext& e : exts) {
        std::wstring s = e.in;
        PathRemoveExtensionW(s.data());
        EXPECT_STREQ(s.c_str(), e.out) << lw::ToUtf8(e.in);
    }
    char file[] = "/work/app/PageFolder.cpp";
    PathStripPathA(file);
    EXPECT_STREQ(file, "PageFolder.cpp");
    char plain[] = "PageFolder.cpp";
    PathStripPathA(plain);
    EXPECT_STREQ(plain, "PageFolder.cpp");
}

} // namespace
