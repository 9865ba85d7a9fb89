// Folders over zip archives: which top-level entries are listed, their names,
// folders inside archives, and archives that cannot be opened.
#include "shelltest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace shelltest;

namespace {
constexpr std::uint8_t kDos = 0;
constexpr std::uint8_t kUnix = 3;
constexpr std::uint8_t kNtfs = 10;
constexpr SHCONTF kAll = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS;
} // namespace

// Stored in no order; listed in name order (FolderOrder has the rules).
TEST(ZipFolder, ListsTopLevelEntriesInNameOrder) {
    lwtest::TempDir tmp;
    fs::path zip = tmp.path() / "a.zip";
    MakeZip(zip, {{"a.txt", "a"},
                  {"implied/x.txt", "x"}, // a folder with no entry of its own
                  {"empty/", ""},
                  {"deep/er/f.txt", "f"},
                  {".hidden.txt", "h"},
                  {".hdir/y.txt", "y"},
                  {"implied/z.txt", "z"},
                  {"b.js", "b"}});
    struct Case {
        SHCONTF flags;
        std::vector<std::wstring> names;
    } cases[] = {
        {kAll, {L"a.txt", L"b.js", L"deep", L"empty", L"implied"}},
        {SHCONTF_NONFOLDERS, {L"a.txt", L"b.js"}},
        {SHCONTF_FOLDERS, {L"deep", L"empty", L"implied"}},
        {kAll | SHCONTF_INCLUDEHIDDEN,
         {L".hdir", L".hidden.txt", L"a.txt", L"b.js", L"deep", L"empty", L"implied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ListNames(zip, c.flags), c.names);
    }
}

TEST(ZipFolder, MsDosHiddenAttributeHidesOnlyEntriesMadeOnWindows) {
    // Made by Python's zipfile with host system 0 and attribute 0x02, plus the same
    // bit on an entry made on Unix.
    EXPECT_EQ(ListNames(Fixture("dos-hidden.zip"), kAll),
              (std::vector<std::wstring>{L"Sub", L"unix-bit.txt", L"visible.txt"}));
    EXPECT_EQ(ListNames(Fixture("dos-hidden.zip"), kAll | SHCONTF_INCLUDEHIDDEN),
              (std::vector<std::wstring>{L"Hidden Folder", L"secret.txt", L"Sub", L"unix-bit.txt",
                                         L"visible.txt"}));
    // The same attributes set through libzip; made on Windows NTFS, the bit counts too.
    lwtest::TempDir tmp;
    MakeZip(tmp.path() / "attr.zip", {{"shown.js", "1", {{kDos, 0x20}}},
                                      {"hidden.js", "2", {{kDos, 0x22}}},
                                      {"unix.js", "3", {{kUnix, (0100644u << 16) | 0x02}}},
                                      {"ntfs.js", "4", {{kNtfs, 0x22}}}});
    EXPECT_EQ(ListNames(tmp.path() / "attr.zip", kAll),
              (std::vector<std::wstring>{L"shown.js", L"unix.js"}));
}

TEST(ZipFolder, DecodesNamesByTheirOrigin) {
    lwtest::TempDir tmp;
    MakeZip(tmp.path() / "utf8.zip", {{"Grüße.js", "1"}, {"日本/x.js", "2"}});
    EXPECT_EQ(ListNames(tmp.path() / "utf8.zip", kAll),
              (std::vector<std::wstring>{L"Grüße.js", L"日本"}));
    // Made on Windows without the UTF-8 flag: byte 0x81 is CP437's u with diaeresis.
    EXPECT_EQ(ListNames(Fixture("cp437.zip"), kAll), std::vector<std::wstring>{L"München.txt"});
    // Made on Unix: the bytes themselves, a stray 0xE9 and a cut sequence each kept
    // as one escaped byte, so the names give back the stored bytes.
    std::vector<std::wstring> raw = ListNames(Fixture("raw-names.zip"), kAll);
    EXPECT_EQ(raw, (std::vector<std::wstring>{L"caf\xDCE9.txt", L"cut\xDCE2.txt"}));
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(lw::ToUtf8(raw[0]), "caf\xE9.txt");
}

TEST(ZipFolder, BindsToFoldersInsideTheArchive) {
    IShellFolder* archive = nullptr;
    ASSERT_EQ(BindToShellFolder(W(Fixture("tree.zip")).c_str(), &archive), S_OK);
    IEnumIDList* items = nullptr;
    ASSERT_EQ(archive->EnumObjects(nullptr, SHCONTF_FOLDERS, &items), S_OK);
    PITEMID_CHILD library = nullptr;
    ASSERT_EQ(items->Next(1, &library, nullptr), S_OK);
    IShellFolder* inner = nullptr;
    ASSERT_EQ(
        archive->BindToObject(library, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&inner)),
        S_OK);
    std::vector<std::wstring> names;
    IEnumIDList* innerItems = nullptr;
    ASSERT_EQ(inner->EnumObjects(nullptr, kAll, &innerItems), S_OK);
    PITEMID_CHILD child = nullptr;
    while (innerItems->Next(1, &child, nullptr) == S_OK) {
        STRRET ret;
        wchar_t* name = nullptr;
        EXPECT_EQ(inner->GetDisplayNameOf(child, SHGDN_FORPARSING | SHGDN_INFOLDER, &ret), S_OK);
        EXPECT_EQ(StrRetToStrW(&ret, child, &name), S_OK);
        names.emplace_back(name);
        CoTaskMemFree(name);
        // A file inside an archive is not a folder.
        IShellFolder* none = nullptr;
        if (names.back() == L"util.js") {
            EXPECT_EQ(inner->BindToObject(child, nullptr, IID_IShellFolder,
                                          reinterpret_cast<void**>(&none)),
                      HRESULT_FROM_WIN32(ERROR_DIRECTORY));
        }
        ILFree(child);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Deep", L"util.js"}));
    innerItems->Release();
    inner->Release();
    ILFree(library);
    items->Release();
    archive->Release();
}

TEST(ZipFolder, ArchivesThatCannotBeOpenedFailTheBind) {
    lwtest::TempDir tmp;
    MakeZip(tmp.path() / "good.zip", {{"a.txt", SampleText(5000, 1)}, {"b.txt", "b"}});
    std::string good = lwtest::ReadFile(tmp.path() / "good.zip");
    lwtest::WriteFile(tmp.path() / "truncated.zip", good.substr(0, good.size() - 30));
    lwtest::WriteFile(tmp.path() / "html.zip", "<html><body>Not found</body></html>");
    // The local header's name no longer matches the central directory's.
    std::string renamed = good;
    renamed[renamed.find("a.txt")] = 'q';
    lwtest::WriteFile(tmp.path() / "badheader.zip", renamed);
    struct Case {
        fs::path path;
        HRESULT hr;
    } cases[] = {
        {tmp.path() / "truncated.zip", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {tmp.path() / "html.zip", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {tmp.path() / "badheader.zip", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        IShellFolder* folder = reinterpret_cast<IShellFolder*>(1);
        EXPECT_EQ(BindToShellFolder(W(c.path).c_str(), &folder), c.hr);
        EXPECT_EQ(folder, nullptr);
        EXPECT_NE(MessageText(c.hr), L"");
    }
}

// What the Folder page compares with the free space: the files' declared sizes,
// the whole archive's from any folder of it; a link, never unpacked, does not count.
TEST(ZipFolder, ArchiveInfoSumsTheFilesThatAreUnpacked) {
    lwtest::TempDir tmp;
    const fs::path zip = tmp.path() / "sizes.zip";
    MakeZip(zip, {{"a.js", SampleText(70000, 2)},
                  {"lib/", ""},
                  {"lib/b.js", std::string(1234, 'b'), std::nullopt, true},
                  {"link.js", "a-long-link-target.js", {{kUnix, 0120777u << 16}}},
                  {"empty.js", ""}});
    IShellFolder* archive = nullptr;
    ASSERT_EQ(BindToShellFolder(W(zip).c_str(), &archive), S_OK);
    IArchiveInfo* info = nullptr;
    ASSERT_EQ(archive->QueryInterface(IID_IArchiveInfo, reinterpret_cast<void**>(&info)), S_OK);
    ULONGLONG bytes = 0;
    EXPECT_EQ(info->GetUnpackedSize(&bytes), S_OK);
    EXPECT_EQ(bytes, 70000u + 1234u);
    EXPECT_EQ(info->GetUnpackedSize(nullptr), E_POINTER);
    info->Release();

    IEnumIDList* folders = nullptr;
    ASSERT_EQ(archive->EnumObjects(nullptr, SHCONTF_FOLDERS, &folders), S_OK);
    PITEMID_CHILD libId = nullptr;
    ASSERT_EQ(folders->Next(1, &libId, nullptr), S_OK);
    folders->Release();
    IShellFolder* lib = nullptr;
    ASSERT_EQ(
        archive->BindToObject(libId, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&lib)),
        S_OK);
    ILFree(libId);
    ASSERT_EQ(lib->QueryInterface(IID_IArchiveInfo, reinterpret_cast<void**>(&info)), S_OK);
    EXPECT_EQ(info->GetUnpackedSize(&bytes), S_OK);
    EXPECT_EQ(bytes, 70000u + 1234u);
    info->Release();
    lib->Release();
    archive->Release();

    // A folder of the file system is no archive.
    IShellFolder* dir = nullptr;
    ASSERT_EQ(BindToShellFolder(W(tmp.path()).c_str(), &dir), S_OK);
    info = reinterpret_cast<IArchiveInfo*>(1);
    EXPECT_EQ(dir->QueryInterface(IID_IArchiveInfo, reinterpret_cast<void**>(&info)),
              E_NOINTERFACE);
    EXPECT_EQ(info, nullptr);
    dir->Release();
}

// A name longer than the file system takes is found when the archive is bound,
// before anything is made: the detail names the entry and says why. Bytes count
// here, not characters; a link is never unpacked, so its name is no reason.
TEST(ZipFolder, ANameTooLongForTheFileSystemFailsTheBindNamingTheEntry) {
    const std::string longest(255, 'n');
    std::string accented;
    for (int i = 0; i < 128; ++i)
        accented += "\xC3\xA9"; // 128 characters, 256 bytes
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {
        {longest + "x", true}, {"Library/" + longest + ".js", true}, {accented, true},
        {longest, false},      {"Library/" + longest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        lwtest::TempDir tmp;
        const fs::path zip = tmp.path() / "long.zip";
        MakeZip(zip, {{"a.js", "a"}, {c.name, "named"}});
        IShellFolder* folder = reinterpret_cast<IShellFolder*>(1);
        HRESULT hr = BindToShellFolder(W(zip).c_str(), &folder);
        if (!c.refused) {
            ASSERT_EQ(hr, S_OK);
            folder->Release();
            continue;
        }
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
        EXPECT_EQ(folder, nullptr);
        EXPECT_EQ(lw::ErrorDetail(static_cast<DWORD>(hr)),
                  L"Archive entry: " + lw::FromUtf8(c.name) + L" (a name longer than 255 bytes)");
    }
    lwtest::TempDir tmp;
    const fs::path zip = tmp.path() / "link.zip";
    MakeZip(zip, {{"a.js", "a"}, {longest + "x", "a.js", {{kUnix, 0120777u << 16}}}});
    IShellFolder* folder = nullptr;
    ASSERT_EQ(BindToShellFolder(W(zip).c_str(), &folder), S_OK);
    folder->Release();
}
