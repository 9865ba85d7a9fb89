// BindToShellFolder: the shared helper of the Folder and Scripts pages.
#include "shelltest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace shelltest;

TEST(BindToShellFolder, APathOf260CharactersOrMoreIsAnErrorNeverCut) {
    lwtest::TempDir tmp;
    // Folders nested until the path is exactly 259 characters long.
    fs::path p = tmp.path();
    while (p.string().size() < 259) {
        // One character is kept back for the separator. From a path of 20 characters, three names
        // of 60 give 81, 142 and 203; then room is 55, and 203 + 1 + 55 is 259.
        std::size_t room = 259 - p.string().size() - 1;
        p /= std::string(std::min<std::size_t>(room ? room : 1, 60), 'x');
    }
    ASSERT_EQ(p.string().size(), 259u);
    fs::create_directories(p);
    lwtest::WriteFile(p / "a.js", "a");

    IShellFolder* folder = nullptr;
    ASSERT_EQ(BindToShellFolder(W(p).c_str(), &folder), S_OK);
    folder->Release();
    // The file's own path has 264 characters, yet it is listed: the limit checked here concerns
    // the folder's path.
    EXPECT_EQ(ListNames(p, SHCONTF_NONFOLDERS), std::vector<std::wstring>{L"a.js"});

    // One more character: cut to 259 it would name the folder above; it must fail.
    for (std::wstring longer : {W(p) + L"/", W(p) + L"y", W(p) + L"/" + std::wstring(300, L'z')}) {
        SCOPED_TRACE(longer.size());
        // A non-null start value shows that the call itself clears the pointer when it fails.
        folder = reinterpret_cast<IShellFolder*>(1);
        EXPECT_EQ(BindToShellFolder(longer.c_str(), &folder), static_cast<HRESULT>(0x800700CE));
        EXPECT_EQ(folder, nullptr);
    }
}

// An absent path, a relative one and an existing file that is no folder each have their own code,
// so a caller can tell the cases apart.
TEST(BindToShellFolder, ReturnsTheFirstFailingStep) {
    lwtest::TempDir tmp;
    lwtest::WriteFile(tmp.path() / "plain.txt", "text");
    struct Case {
        std::wstring path;
        HRESULT hr;
    } cases[] = {
        {W(tmp.path() / "missing"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {L"relative", E_INVALIDARG},
        {W(tmp.path() / "plain.txt"), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lw::ToUtf8(c.path));
        IShellFolder* folder = reinterpret_cast<IShellFolder*>(1);
        EXPECT_EQ(BindToShellFolder(c.path.c_str(), &folder), c.hr);
        EXPECT_EQ(folder, nullptr);
    }
}
