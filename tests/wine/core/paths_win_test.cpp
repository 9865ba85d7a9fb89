// The Windows path syntax as the pages meet it: the system's path helpers, the
// texts and formats that name it, and folder trees made with drive-letter paths.
#include "app/App.h"
#include "pages/PageFolder.h"

#include "cstring.h"
#include "kernel.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A path counts as full only with a drive or a server name in front. A leading forward slash alone
// does not do it, so /Scripts is expected to be relative.
TEST(WinPaths, FullPathsTakeADriveLetterOrAServer) {
    struct Case {
        const wchar_t* path;
        bool relative;
    };
    const Case cases[] = {
        {L"", true},
        {L"Scripts\\New", true},
        {L"..\\x", true},
        {L"C:\\Scripts", false},
        {L"\\\\server\\share\\x", false},
        {L"/Scripts", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathIsRelativeW(c.path) != FALSE, c.relative) << lw::ToUtf8(c.path);

    // PathCombineW takes no size and expects room for MAX_PATH characters. It adds the separator
    // between the two parts itself.
    wchar_t buf[MAX_PATH];
    ASSERT_NE(PathCombineW(buf, L"C:\\users\\u\\Documents", L"LWScript"), nullptr);
    EXPECT_STREQ(buf, L"C:\\users\\u\\Documents\\LWScript");
}

TEST(WinPaths, TextsAndFormatsNameTheWindowsSyntax) {
    EXPECT_STREQ(lw::kFullPathHint,
                 L"Please provide a full path (starting with the drive letter [or \\\\])");
    CString data;
    // The folder, the separator and the file name go in as three pieces, so the expected text also
    // pins kPathSeparator to a single backslash.
    data.Format(L"\"%s\",\"%s%s%s\"", L"Tool", L"C:\\LWScript\\2026-12-16", lw::kPathSeparator,
                L"Tool.js");
    EXPECT_EQ(data, L"\"Tool\",\"C:\\LWScript\\2026-12-16\\Tool.js\"");
}

// Gives each test an empty folder of its own and removes it with everything the test made below
// it.
class FolderTree : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        m_root = std::filesystem::path(temp) / L"lw-tree-test";
        // The folder name is fixed, so a run that was cut short can leave it behind.
        // create_directory returns false for a folder that already exists, and the assertion below
        // would then fail.
        std::filesystem::remove_all(m_root);
        ASSERT_TRUE(std::filesystem::create_directory(m_root));
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::filesystem::path m_root;
};

TEST_F(FolderTree, MakesMissingParentsAndRecordsOnlyThose) {
    // This parent exists beforehand and must stay out of the record: of had, new and café, only
    // the last two are expected.
    std::filesystem::create_directory(m_root / L"had");
    const std::wstring target = (m_root / L"had" / L"new" / L"caf\u00e9").wstring();
    CString error;
    std::vector<CString> created;
    ASSERT_TRUE(CreateFolderTree(target.c_str(), error, &created)) << lw::ToUtf8(error.str());
    EXPECT_TRUE(std::filesystem::is_directory(target));
    ASSERT_EQ(created.size(), 2u);
    // Parents are recorded before their children, so a caller that undoes the work has to go
    // through the list backwards.
    EXPECT_TRUE(lw::EqualsNoCase(created[0].str(), (m_root / L"had" / L"new").wstring()));
    EXPECT_TRUE(lw::EqualsNoCase(created[1].str(), target));

    // Forward slashes and a trailing separator name the same tree; nothing new is made.
    std::wstring forward = target + L"\\";
    for (wchar_t& c : forward)
        c = c == L'\\' ? L'/' : c;
    // Emptied first, so that what the second call records is not mixed with the two entries above.
    created.clear();
    EXPECT_TRUE(CreateFolderTree(forward.c_str(), error, &created));
    EXPECT_TRUE(created.empty());
}

TEST_F(FolderTree, RefusesAFileInTheWay) {
    const std::filesystem::path file = m_root / L"file";
    {
        std::FILE* f = _wfopen(file.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    CString error;
    std::vector<CString> created;
    // The parent of sub is a plain file, so no folder can be made there. The refusal must record
    // nothing and leave a message.
    EXPECT_FALSE(CreateFolderTree((file / L"sub").c_str(), error, &created));
    EXPECT_TRUE(created.empty());
    EXPECT_FALSE(error.IsEmpty());
}

} // namespace
