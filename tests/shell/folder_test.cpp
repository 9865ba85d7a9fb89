// Folders over directories: parsing full paths on the desktop, binding, listing
// with the flags the pages use, names, and the emptiness test of the Folder page.
#include "shelltest.h"
#include "testsupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace shelltest;

namespace {

std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(DesktopFolder, ParsesFullPathsAndBindsByContent) {
    lwtest::TempDir tmp;
    fs::create_directory(tmp.path() / "dir");
    MakeZip(tmp.path() / "archive.zip", {{"a.txt", "a"}});
    lwtest::WriteFile(tmp.path() / "plain.txt", "not an archive");
    struct Case {
        std::wstring path;
        HRESULT parse;
        HRESULT bind; // of BindToObject, when the parse succeeded
    } cases[] = {
        {W(tmp.path() / "dir"), S_OK, S_OK},
        {W(tmp.path() / "dir") + L"/", S_OK, S_OK},
        {W(tmp.path() / "archive.zip"), S_OK, S_OK},
        {W(tmp.path() / "plain.txt"), S_OK, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {W(tmp.path() / "missing"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
        {W(tmp.path() / "plain.txt" / "below"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), 0},
        {L"relative/dir", E_INVALIDARG, 0},
        {L"", E_INVALIDARG, 0},
    };
    IShellFolder* desktop = nullptr;
    ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(lw::ToUtf8(c.path));
        std::wstring buffer = c.path;
        PIDLIST_RELATIVE pidl = reinterpret_cast<PIDLIST_RELATIVE>(1);
        ULONG eaten = 0;
        HRESULT hr =
            desktop->ParseDisplayName(nullptr, nullptr, buffer.data(), &eaten, &pidl, nullptr);
        EXPECT_EQ(hr, c.parse);
        if (FAILED(hr)) {
            EXPECT_EQ(pidl, nullptr);
            continue;
        }
        EXPECT_EQ(eaten, c.path.size());
        IShellFolder* folder = reinterpret_cast<IShellFolder*>(1);
        EXPECT_EQ(desktop->BindToObject(pidl, nullptr, IID_IShellFolder,
                                        reinterpret_cast<void**>(&folder)),
                  c.bind);
        EXPECT_EQ(folder == nullptr, FAILED(c.bind));
        if (folder)
            folder->Release();
        ILFree(pidl);
    }
    desktop->Release();
}

TEST(DirectoryFolder, EnumFlagsChooseFoldersFilesAndHidden) {
    lwtest::TempDir tmp;
    fs::path d = tmp.path() / "d";
    fs::create_directories(d / "sub");
    fs::create_directories(d / ".hdir");
    fs::create_directories(tmp.path() / "outside");
    lwtest::WriteFile(d / "a.txt", "a");
    lwtest::WriteFile(d / ".hidden", "h");
    // Links are never folders, whatever they point to.
    fs::create_directory_symlink(tmp.path() / "outside", d / "dirlink");
    fs::create_symlink(d / "a.txt", d / "filelink");
    struct Case {
        SHCONTF flags;
        std::vector<std::wstring> names;
    } cases[] = {
        {SHCONTF_FOLDERS, {L"sub"}},
        {SHCONTF_NONFOLDERS, {L"a.txt", L"dirlink", L"filelink"}},
        {SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, {L"a.txt", L"dirlink", L"filelink", L"sub"}},
        {SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN, {L".hdir", L"sub"}},
        {SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN,
         {L".hdir", L".hidden", L"a.txt", L"dirlink", L"filelink", L"sub"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(Sorted(ListNames(d, c.flags)), c.names);
    }
}

TEST(DirectoryFolder, ScriptsPageListingGivesFileNamesWithExtensions) {
    lwtest::TempDir tmp;
    for (const char* name : {"readme.txt", "LWTools.js", "Summary.js", "a.b.js", "Übersicht.js",
                             "noext", ".hidden.js"})
        lwtest::WriteFile(tmp.path() / name, "x");
    fs::create_directory(tmp.path() / "Library");
    EXPECT_EQ(Sorted(ListNames(tmp.path(), SHCONTF_NONFOLDERS)),
              Sorted({L"readme.txt", L"LWTools.js", L"Summary.js", L"a.b.js", L"Übersicht.js",
                      L"noext"}));
}

TEST(DirectoryFolder, EmptinessTestSkipsOnlyHiddenEntries) {
    struct Case {
        const char* what;
        std::vector<std::string> files, dirs;
        HRESULT first;
    } cases[] = {
        {"empty", {}, {}, S_FALSE},
        {"dot-file only", {".keep"}, {}, S_FALSE},
        {"hidden folder only", {}, {".git"}, S_FALSE},
        {"a visible file", {".keep", "x.js"}, {}, S_OK},
        {"a visible subfolder", {}, {"sub"}, S_OK},
        {"a name with a dot inside", {"a.keep"}, {}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lwtest::TempDir tmp;
        for (const std::string& f : c.files)
            lwtest::WriteFile(tmp.path() / f, "x");
        for (const std::string& d : c.dirs)
            fs::create_directory(tmp.path() / d);
        EXPECT_EQ(FirstVisibleEntry(tmp.path()), c.first);
    }
}

TEST(DirectoryFolder, NamesForParsingAndEnumeratorBatches) {
    lwtest::TempDir tmp;
    lwtest::WriteFile(tmp.path() / "one.js", "1");
    lwtest::WriteFile(tmp.path() / "two.js", "2");
    IShellFolder* folder = nullptr;
    ASSERT_EQ(BindToShellFolder(W(tmp.path()).c_str(), &folder), S_OK);
    IEnumIDList* items = nullptr;
    ASSERT_EQ(folder->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &items), S_OK);
    PITEMID_CHILD batch[3] = {};
    ULONG fetched = 99;
    // Three asked, two there: S_FALSE with the two.
    EXPECT_EQ(items->Next(3, batch, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    STRRET ret;
    wchar_t* full = nullptr;
    ASSERT_EQ(folder->GetDisplayNameOf(batch[0], SHGDN_FORPARSING, &ret), S_OK);
    ASSERT_EQ(StrRetToStrW(&ret, batch[0], &full), S_OK);
    std::wstring name = std::wstring(full).substr(W(tmp.path()).size() + 1);
    EXPECT_EQ(std::wstring(full), W(tmp.path()) + L"/" + name);
    EXPECT_TRUE(name == L"one.js" || name == L"two.js");
    CoTaskMemFree(full);
    EXPECT_EQ(items->Next(1, batch + 2, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    ILFree(batch[0]);
    ILFree(batch[1]);
    items->Release();
    folder->Release();
}

// A folder and an archive list their entries in the order NTFS keeps names in,
// whatever order the file system or the archive holds them in: UTF-16 code units
// compared after uppercase mapping, names equal but for case by their exact units.
// The Scripts list, the Script<n> numbers and the host's menu follow this order.
TEST(FolderOrder, DirectoriesAndArchivesListInNameOrder) {
    // Each neighbour pair shows one rule: case ignored (a/B), uppercase rather
    // than lowercase folding ('Z' < '_' < 'a' only when upcased), ordinal rather
    // than numeric (10 before 9), ties by the exact name (A before a), UTF-16
    // rather than code point order (a surrogate pair before U+FF21).
    const std::vector<std::string> expected = {
        "A.js",
        "a.js",
        "B.js",
        "Script10.js",
        "Script9.js",
        "z.js",
        "_x.js",
        "\xC3\xA9.js",         // U+00E9, upcased U+00C9
        "\xF0\x9D\x92\x9C.js", // U+1D49C, the pair D835 DC9C
        "\xEF\xBC\xA1.js",     // U+FF21
    };
    lwtest::TempDir tmp;
    const fs::path dir = tmp.path() / "dir";
    fs::create_directory(dir);
    // Created in reverse, so that creation order cannot pass for name order.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it)
        lwtest::WriteFile(dir / *it, *it);
    const fs::path zip = tmp.path() / "made.zip";
    ASSERT_EQ(
        std::system(
            ("cd '" + dir.string() + "' && ls -U | zip -q '" + zip.string() + "' -@").c_str()),
        0);
    std::vector<std::wstring> wanted;
    for (const std::string& name : expected)
        wanted.push_back(lw::FromUtf8(name));
    EXPECT_EQ(ListNames(dir, SHCONTF_NONFOLDERS), wanted);
    EXPECT_EQ(ListNames(zip, SHCONTF_NONFOLDERS), wanted);

    // Many names, as a large library brings them: Script1, Script10, Script100, ...
    const fs::path many = tmp.path() / "many";
    fs::create_directory(many);
    std::vector<std::wstring> names;
    for (int i = 300; i >= 1; --i) {
        std::string name = "Script" + std::to_string(i) + ".js";
        lwtest::WriteFile(many / name, "");
        names.push_back(lw::FromUtf8(name));
    }
    std::sort(names.begin(), names.end()); // ASCII digits and letters of one case: ordinal
    EXPECT_EQ(ListNames(many, SHCONTF_NONFOLDERS), names);
}
