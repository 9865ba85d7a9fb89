// The path helpers of the POSIX layer, as the pages use them.
#include "cstring.h"
#include "kernel.h"

#include <gtest/gtest.h>

namespace {

// Runs the path helpers on literal inputs; those that edit in place get a writable copy, and the
// combined path goes into one shared buffer.
TEST(Paths, CombineRelativeAndExtension) {
    wchar_t buf[MAX_PATH];
    struct Case {
        const wchar_t* dir;
        const wchar_t* name;
        const wchar_t* want;
    };
    // A separator is added only where the directory lacks one, and an absolute name replaces the
    // directory: "/a" with "/b" gives "/b".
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
    // The directory's 256 characters, a separator and 12 more make 269 before the terminator.
    EXPECT_EQ(PathCombineW(buf, longDir.c_str(), L"LWScript.zip"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    EXPECT_TRUE(PathIsRelativeW(L""));
    EXPECT_TRUE(PathIsRelativeW(L"Scripts/New"));
    // A tilde gets no special meaning; the path counts as relative.
    EXPECT_TRUE(PathIsRelativeW(L"~/x"));
    EXPECT_FALSE(PathIsRelativeW(L"/Scripts"));

    struct Ext {
        const wchar_t* in;
        const wchar_t* out;
    };
    // Only a dot in the last component counts, so "/x.d/file" stays whole while ".hidden" becomes
    // empty.
    const Ext exts[] = {{L"a.b.js", L"a.b"},
                        {L"Summary.js", L"Summary"},
                        {L"README", L"README"},
                        {L"/x.d/file", L"/x.d/file"},
                        {L".hidden", L""}};
    for (const Ext& e : exts) {
        std::wstring s = e.in;
        PathRemoveExtensionW(s.data());
        // Compared through c_str() because the in-place cut leaves the size of s unchanged.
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
