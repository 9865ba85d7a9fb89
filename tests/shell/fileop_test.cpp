// The file operation: the extraction sequence of the Scripts page on real
// archives, hostile and damaged archives, links in the destination, the record of
// what was created and its removal.
#include "errors.h"
#include "shell-internal.h"
#include "shelltest.h"
#include "testsupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace shelltest;

namespace {

// The wide paths of the record become UTF-8 paths below `base`, in their original order, which
// Position relies on. lexically_relative works on the text alone, so items already removed or
// turned into links come out the same: base /t/d and /t/d/Library/Deep give "Library/Deep".
std::vector<std::string> RelativeTo(const fs::path& base, const std::vector<CString>& created) {
    std::vector<std::string> out;
    for (const CString& c : created)
        out.push_back(fs::path(lw::ToUtf8(c.str())).lexically_relative(base).string());
    return out;
}

// Index of the first match, or v.size() if there is none. An absent item thus counts as coming
// after all present ones, so check that both are there before comparing two positions.
std::size_t Position(const std::vector<std::string>& v, const std::string& item) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), item) - v.begin());
}

// A sandbox with the destination folder inside, so that anything written beside
// or above the destination shows up too.
struct Sandbox {
    // Must stay the first member: `dest` and `zip` are initialised from it, and members are
    // initialised in declaration order.
    lwtest::TempDir tmp;
    // Several levels below the temporary root, so "../evil" would land in LWScript, still inside
    // `tmp`, where a snapshot of the root sees it.
    fs::path dest = tmp.path() / "home" / "Documents" / "LWScript" / "2024-05-17";
    fs::path zip = tmp.path() / "LWScript.zip";
    // Only the folder is made here; `zip` is just a path until a test writes an archive to it.
    Sandbox() { fs::create_directories(dest); }
};

} // namespace

TEST(Extraction, UnpacksTopLevelFilesAndSubfoldersWithTheirContents) {
    Sandbox s;
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    // A snapshot maps each relative path to the file's content, or to "<dir>" for a folder.
    // Comparing whole maps reports unexpected extra entries as well as missing ones.
    EXPECT_EQ(Snapshot(s.dest), (std::map<std::string, std::string>{
                                    {"readme.txt", "Read me.\n"},
                                    {"LWTools.js", "// tools\n"},
                                    {"Summary.js", "// summary\n"},
                                    {"Library", "<dir>"},
                                    {"Library/util.js", "// util\n"},
                                    {"Library/Deep", "<dir>"},
                                    {"Library/Deep/deep.js", "// deep\n"},
                                })); // .hidden.js, hidden at the top, is not copied
    // Afterwards the Scripts page lists the top-level files only.
    std::vector<std::wstring> listed = ListNames(s.dest, SHCONTF_NONFOLDERS);
    // Sorted by plain code units, where capitals come before small letters; that is why readme.txt
    // stands last in the expected list.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"LWTools.js", L"Summary.js", L"readme.txt"}));
}

TEST(Extraction, HiddenTopLevelEntriesStayBehindButSubtreesAreWhole) {
    Sandbox s;
    Extraction r = Extract(Fixture("dos-hidden.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    // Anything hidden at the top that slipped through would be an extra key here. Sub/.dotfile
    // shows the other half of the rule: below the top level a leading dot does not hold a file
    // back.
    EXPECT_EQ(Snapshot(s.dest), (std::map<std::string, std::string>{
                                    {"visible.txt", "visible\n"},
                                    {"unix-bit.txt", "unix\n"},
                                    {"Sub", "<dir>"},
                                    {"Sub/.dotfile", "dot\n"},
                                }));
}

TEST(Extraction, ManyAndLargeEntriesArriveByteForByte) {
    // Enough files and bytes to run on several threads and through many blocks.
    Sandbox s;
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The remainders by 5 and 3 spread the files over 15 nested folders, and the running
        // number keeps names unique: i = 7 gives d2/e1/f7.js.
        std::string name = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3) + "/f" +
                           std::to_string(i) + ".js";
        // Files 0, 10, 20 and 30 are 1.5 MiB plus i bytes, the others small: 1037 bytes for i = 1,
        // 2443 for i = 39. No two sizes are equal, so contents swapped between files cannot go
        // unnoticed.
        std::string data = SampleText(i % 10 == 0 ? 1536 * 1024 + i : 1000 + i * 37, i);
        entries.push_back({name, data, std::nullopt, i % 2 == 0});
        expected[name] = data;
    }
    // An entry without data still has to produce a file, of length zero.
    entries.push_back({"empty.txt", ""});
    expected["empty.txt"] = "";
    MakeZip(s.zip, entries);
    Extraction r = Extract(s.zip, s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    // `expected` holds files only, while the snapshot also lists the folders made on the way, so
    // those are dropped before the comparison.
    std::map<std::string, std::string> files;
    for (auto& [rel, content] : Snapshot(s.dest))
        if (content != "<dir>")
            files[rel] = content;
    EXPECT_EQ(files.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps on a failure, more than
    // 6 MB each. The size check above still gives a readable hint.
    EXPECT_TRUE(files == expected);
}

TEST(Extraction, ArchiveWithoutEntriesCopiesNothingAndSucceeds) {
    Sandbox s;
    // The smallest valid ZIP: a 22-byte end-of-central-directory record alone, the 4-byte
    // signature and 18 zero bytes, which makes the entry count zero.
    lwtest::WriteFile(s.zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    Extraction r = Extract(s.zip, s.dest);
    EXPECT_EQ(r.hr, S_OK) << r.step;
    EXPECT_TRUE(r.created.empty());
    EXPECT_TRUE(fs::is_empty(s.dest));
}

TEST(Extraction, MissingDestinationFailsAtTheItemAndIsNotCreated) {
    Sandbox s;
    // Removes just the last, empty folder and leaves its parents. The expected step shows that the
    // sequence ends while the destination item is being made, before the copy is performed.
    fs::remove(s.dest);
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(r.step, "SHCreateItemFromParsingName");
    EXPECT_FALSE(fs::exists(s.dest));
}

TEST(Extraction, ExistingFilesAreReplaced) {
    Sandbox s;
    // Longer than the replacement, 32 bytes against 9, so writing over it without truncating would
    // leave a tail. util.js below covers the opposite case, 3 bytes growing to 8, inside a folder
    // that already exists and has to be merged into.
    lwtest::WriteFile(s.dest / "readme.txt", "an older and longer readme text\n");
    fs::create_directory(s.dest / "Library");
    lwtest::WriteFile(s.dest / "Library" / "util.js", "old");
    ASSERT_EQ(Extract(Fixture("tree.zip"), s.dest).hr, S_OK);
    EXPECT_EQ(lwtest::ReadFile(s.dest / "readme.txt"), "Read me.\n");
    EXPECT_EQ(lwtest::ReadFile(s.dest / "Library" / "util.js"), "// util\n");
}

TEST(Extraction, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    // Names that climb with "..", start at a root or carry a drive letter are bad paths, with '\'
    // counting as a separator. "sub/.." is refused too, although it would only lead back to the
    // destination itself. A lone "." gets the other code, an invalid name.
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"../evil", ERROR_BAD_PATHNAME},
        {"sub/../../evil", ERROR_BAD_PATHNAME},
        {"sub/..", ERROR_BAD_PATHNAME},
        {"/abs", ERROR_BAD_PATHNAME},
        {"C:\\x", ERROR_BAD_PATHNAME},
        {"C:/x", ERROR_BAD_PATHNAME},
        {"a\\..\\..\\x", ERROR_BAD_PATHNAME},
        {"\\server\\share", ERROR_BAD_PATHNAME},
        {".", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        // The harmless entry comes first: nothing of it may be written either.
        MakeZip(s.zip, {{"ok.txt", "ok"}, {"okdir/in.txt", "in"}, {c.name, "bad"}});
        // Taken of the whole temporary root after the archive is made, so the archive is in both
        // snapshots and a file written beside or above the destination shows up as a difference.
        auto before = Snapshot(s.tmp.path());
        Extraction r = Extract(s.zip, s.dest);
        EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(c.error));
        EXPECT_EQ(r.step, "PerformOperations");
        EXPECT_EQ(Snapshot(s.tmp.path()), before);
        EXPECT_TRUE(r.created.empty());
    }
    // The same from archives made by Python's zipfile.
    for (auto [fixture, error] : {std::pair{"hostile.zip", ERROR_BAD_PATHNAME},
                                  std::pair{"nul-name.zip", ERROR_INVALID_NAME}}) {
        SCOPED_TRACE(fixture);
        Sandbox s;
        auto before = Snapshot(s.tmp.path());
        Extraction r = Extract(Fixture(fixture), s.dest);
        EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(error));
        EXPECT_EQ(Snapshot(s.tmp.path()), before);
        EXPECT_NE(MessageText(r.hr), L"");
    }
}

TEST(Extraction, DamagedArchivesFailWithAClearText) {
    lwtest::TempDir tmp;
    // Two names that become one once '\' is a separator, and a file that is
    // also needed as a folder.
    MakeZip(tmp.path() / "samepath.zip", {{"a/b.txt", "1"}, {"a\\b.txt", "2"}});
    MakeZip(tmp.path() / "fileandfolder.zip", {{"a", "1"}, {"a/b.txt", "2"}});
    // Deflated data damaged in the middle.
    MakeZip(tmp.path() / "baddeflate.zip", {{"big.txt", SampleText(200000, 3)}});
    // The finished archive is patched in place. XOR with a nonzero value changes each of the 60
    // bytes, and offset 200 lies beyond the local header, 30 bytes plus the 7 of the name, so the
    // damage hits the compressed data.
    std::string bytes = lwtest::ReadFile(tmp.path() / "baddeflate.zip");
    for (std::size_t i = 200; i < 260; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    lwtest::WriteFile(tmp.path() / "baddeflate.zip", bytes);
    struct Case {
        fs::path archive;
        // More than one code only for the damaged deflate data: the changed bits may break the
        // stream itself, or still inflate to wrong bytes that the checksum then catches.
        std::vector<HRESULT> expected; // any of these
        const char* step;
    } cases[] = {
        {Fixture("corrupt-crc.zip"), {HRESULT_FROM_WIN32(ERROR_CRC)}, "PerformOperations"},
        {Fixture("encrypted.zip"), {HRESULT_FROM_WIN32(ERROR_FILE_ENCRYPTED)}, "PerformOperations"},
        {Fixture("duplicate.zip"), {HRESULT_FROM_WIN32(ERROR_DUP_NAME)}, "PerformOperations"},
        {tmp.path() / "samepath.zip", {HRESULT_FROM_WIN32(ERROR_DUP_NAME)}, "PerformOperations"},
        {tmp.path() / "fileandfolder.zip",
         {HRESULT_FROM_WIN32(ERROR_DUP_NAME)},
         "PerformOperations"},
        {tmp.path() / "baddeflate.zip",
         {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), HRESULT_FROM_WIN32(ERROR_CRC)},
         "PerformOperations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Sandbox s;
        Extraction r = Extract(c.archive, s.dest);
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), r.hr), c.expected.end())
            << std::hex << r.hr;
        EXPECT_EQ(r.step, c.step);
        EXPECT_NE(MessageText(r.hr), L"") << std::hex << r.hr;
    }
}

// No symbolic link is ever made from an archive: a link entry (zip -y, in the
// fixture one to /etc/passwd) is neither listed nor unpacked, and the rest installs.
TEST(Extraction, ALinkEntryIsSkippedAndTheRestUnpacks) {
    EXPECT_EQ(ListNames(Fixture("symlink.zip"), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::wstring>{L"target.txt"}));
    Sandbox s;
    Extraction r = Extract(Fixture("symlink.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    EXPECT_EQ(Snapshot(s.dest), (std::map<std::string, std::string>{{"target.txt", "target\n"}}));
    // A skipped link leaves no trace in the record either, so a later removal has nothing to look
    // for.
    EXPECT_EQ(r.created.size(), 1u);
    // A link where a folder's files go: the folder is made, the link is not.
    MakeZip(s.zip, {{"lib", "/etc", {{3, 0120777u << 16}}}, {"lib/a.js", "a"}});
    // In the archive just made, `lib` is a link by its Unix mode: 0120777 is a symbolic link with
    // all permissions, stored in the upper 16 bits of the external attributes. The second sandbox
    // gives it an empty destination; the archive itself stays in the first.
    Sandbox t;
    ASSERT_EQ(Extract(s.zip, t.dest).hr, S_OK);
    EXPECT_EQ(Snapshot(t.dest),
              (std::map<std::string, std::string>{{"lib", "<dir>"}, {"lib/a.js", "a"}}));
}

// The system's text for `hr` as the fatal box gets it.
std::wstring SystemText(HRESULT hr) {
    // The caller supplies the buffer, its size counted in characters. The returned length excludes
    // the terminator and is 0 on failure, in which case the result is an empty string and the
    // uninitialised buffer is not read.
    wchar_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(hr), 0, buffer,
                             512, nullptr);
    return std::wstring(buffer, n);
}

TEST(Extraction, AFailureOfOneEntryNamesItInItsTextUntilTheNextOperation) {
    struct Case {
        fs::path archive;
        DWORD error;
        const wchar_t* entry;
    } cases[] = {
        {Fixture("corrupt-crc.zip"), ERROR_CRC, L"data.txt"},     // found while inflating
        {Fixture("hostile.zip"), ERROR_BAD_PATHNAME, L"../evil"}, // found before writing
        {Fixture("encrypted.zip"), ERROR_FILE_ENCRYPTED, L"plain.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Sandbox s;
        HRESULT hr = HRESULT_FROM_WIN32(c.error);
        ASSERT_EQ(Extract(c.archive, s.dest).hr, hr);
        // The system text is followed by one extra line, for the first case "Archive entry:
        // data.txt" with its line end. MessageText supplies the plain part to compare with.
        EXPECT_EQ(SystemText(hr), MessageText(hr) + L"Archive entry: " + c.entry + L"\r\n");
        // Only that code, only this thread.
        HRESULT other = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        EXPECT_EQ(SystemText(other), MessageText(other));
        std::wstring elsewhere;
        // The lambda writes to a local by reference, so the thread must be joined before
        // `elsewhere` is read.
        std::thread([&] { elsewhere = SystemText(hr); }).join();
        EXPECT_EQ(elsewhere, MessageText(hr));
        // The next operation that succeeds leaves no stale line behind.
        Sandbox next;
        // Has to run on this thread, since the extra line belongs to the thread whose operation
        // failed.
        ASSERT_EQ(Extract(Fixture("tree.zip"), next.dest).hr, S_OK);
        EXPECT_EQ(SystemText(hr), MessageText(hr));
    }
}

TEST(Extraction, LinksInTheDestinationAreNeverWrittenThrough) {
    Sandbox s;
    fs::path outside = s.tmp.path() / "outside";
    fs::create_directories(outside / "dir");
    lwtest::WriteFile(outside / "victim.txt", "precious");
    // Three kinds of link: to a file, whose content would be overwritten; to a folder, which would
    // receive util.js; and to nothing, where following the link would create a new file in
    // `outside`.
    struct Case {
        const char* linkName; // an entry of tree.zip, made a link beforehand
        fs::path target;
    } cases[] = {
        {"readme.txt", outside / "victim.txt"},
        {"Library", outside / "dir"},
        {"Summary.js", outside / "does-not-exist-yet.js"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkName);
        // The sandbox is shared by all cases, so the destination is rebuilt for each. remove_all
        // deletes the previous link itself and leaves its target alone.
        fs::remove_all(s.dest);
        fs::create_directories(s.dest);
        fs::create_symlink(c.target, s.dest / c.linkName);
        auto before = Snapshot(outside);
        Extraction r = Extract(Fixture("tree.zip"), s.dest);
        EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_STOPPED_ON_SYMLINK));
        EXPECT_EQ(Snapshot(outside), before);
        // The link must not be replaced by a real file or folder either; the copy stops and leaves
        // it as it was.
        EXPECT_TRUE(fs::is_symlink(s.dest / c.linkName));
    }
}

TEST(Extraction, RecordListsWhatWasCreatedFoldersFirst) {
    Sandbox s;
    lwtest::WriteFile(s.dest / ".keep", "mine");
    lwtest::WriteFile(s.dest / "readme.txt", "replaced: counts as written");
    fs::create_directory(s.dest / "Library"); // there before: not created by the copy
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK);
    // Library is missing from the record because it existed before, and so is .keep, which the
    // copy did not touch. readme.txt is listed although it existed, since its content was written
    // anew.
    std::vector<std::string> rel = RelativeTo(s.dest, r.created);
    std::vector<std::string> sorted = rel;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"LWTools.js", "Library/Deep", "Library/Deep/deep.js",
                                        "Library/util.js", "Summary.js", "readme.txt"}));
    // Checked on the unsorted list, because sorting would put the parent first whatever the
    // record's order. The comparison above has already shown that both names are present.
    EXPECT_LT(Position(rel, "Library/Deep"), Position(rel, "Library/Deep/deep.js"));
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix:
    // each recorded path is a full one below the destination.
    for (const CString& c : r.created)
        EXPECT_EQ(c.str().rfind(W(s.dest) + L"/", 0), 0u);
}

TEST(RemoveCreatedItems, RemovesOnlyWhatTheCopyCreated) {
    Sandbox s;
    lwtest::WriteFile(s.dest / ".keep", "there before");
    fs::create_directory(s.dest / ".config");
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK);
    // Added afterwards by someone else inside a created folder.
    lwtest::WriteFile(s.dest / "Library" / "notes.txt", "user's");
    // Outside the folder: must be ignored even if listed.
    lwtest::WriteFile(s.tmp.path() / "elsewhere.txt", "x");
    r.created.push_back(CString(W(s.tmp.path() / "elsewhere.txt")));
    lw::RemoveCreatedItems(r.created, W(s.dest).c_str());
    // Library/Deep is emptied and goes, while Library stays because notes.txt is still in it. The
    // entries from before the copy are not in the record and so remain.
    EXPECT_EQ(Snapshot(s.dest), (std::map<std::string, std::string>{
                                    {".keep", "there before"},
                                    {".config", "<dir>"},
                                    {"Library", "<dir>"},
                                    {"Library/notes.txt", "user's"},
                                }));
    EXPECT_TRUE(fs::exists(s.tmp.path() / "elsewhere.txt"));
}

TEST(RemoveCreatedItems, KeepsTheFolderItselfEvenWhenLeftEmpty) {
    Sandbox s;
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK);
    // The trailing slash is deliberate: the folder must be recognised with or without it.
    lw::RemoveCreatedItems(r.created, (W(s.dest) + L"/").c_str());
    EXPECT_TRUE(fs::is_directory(s.dest));
    EXPECT_TRUE(fs::is_empty(s.dest));
    // Again, with the folder gone: nothing happens.
    fs::remove(s.dest);
    // Nothing to compare afterwards: the call only has to return normally when the folder and all
    // recorded paths are missing.
    lw::RemoveCreatedItems(r.created, W(s.dest).c_str());
}

// Folders recorded by full path, taken away under "/": deepest first, each only when
// empty, never through a link, never one named with "." or "..".
TEST(RemoveCreatedItems, FoldersByFullPathGoDeepestFirstWhenEmpty) {
    lwtest::TempDir dir;
    const fs::path a = dir.path() / "a", full = dir.path() / "full";
    fs::create_directories(a / "b" / "c");
    fs::create_directories(full);
    lwtest::WriteFile(full / "user.txt", "mine");
    fs::create_directories(dir.path() / "real" / "inner");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    fs::create_directories(dir.path() / "dotted");
    // Parents stand before their children here, so deleting in list order would find `a` and `a/b`
    // still occupied and leave them behind.
    std::vector<CString> created = {
        CString(W(a)),
        CString(W(a / "b")),
        CString(W(a / "b" / "c")),
        CString(W(full)),
        CString(W(dir.path() / "link" / "inner")),
        CString(W(dir.path() / "a" / ".." / "dotted")),
    };
    // With "/" as the folder, all absolute paths lie inside it, so the limit to one folder
    // excludes nothing and the other rules must do the protecting.
    lw::RemoveCreatedItems(created, L"/");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(Snapshot(full), (std::map<std::string, std::string>{{"user.txt", "mine"}}));
    // real/inner and dotted are both empty and could be deleted. They survive only because one was
    // recorded by way of a link and the other with ".." in its path.
    EXPECT_TRUE(fs::is_directory(dir.path() / "real" / "inner"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "dotted"));
}

TEST(RemoveCreatedItems, NeverFollowsALink) {
    Sandbox s;
    fs::path outside = s.tmp.path() / "outside";
    // The names match recorded ones, Library/util.js and Library/Deep/deep.js, so once Library is
    // a link to this folder those paths lead to real files here.
    fs::create_directories(outside / "Deep");
    lwtest::WriteFile(outside / "util.js", "keep me");
    lwtest::WriteFile(outside / "Deep" / "deep.js", "keep me too");
    lwtest::WriteFile(outside / "target.js", "target");
    Extraction r = Extract(Fixture("tree.zip"), s.dest);
    ASSERT_EQ(r.hr, S_OK);
    // After the copy, a created file and a created folder become links.
    fs::remove(s.dest / "Summary.js");
    fs::create_symlink(outside / "target.js", s.dest / "Summary.js");
    fs::remove_all(s.dest / "Library");
    fs::create_directory_symlink(outside, s.dest / "Library");
    auto before = Snapshot(outside);
    lw::RemoveCreatedItems(r.created, W(s.dest).c_str());
    EXPECT_EQ(Snapshot(outside), before);
    // symlink_status looks at the link itself. A plain exists() would follow it and report on the
    // target instead. The links are removed, as they stand at recorded paths; what they point to
    // is not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.dest / "Summary.js")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.dest / "Library")));
    EXPECT_TRUE(fs::is_empty(s.dest));
}

TEST(FileOperation, CopiesDirectoryTreesWithoutFollowingLinks) {
    Sandbox s;
    fs::path src = s.tmp.path() / "src";
    fs::path outside = s.tmp.path() / "outside";
    fs::create_directories(src / "sub" / "inner");
    fs::create_directories(outside);
    lwtest::WriteFile(outside / "secret.txt", "outside");
    lwtest::WriteFile(src / "a.txt", "a");
    lwtest::WriteFile(src / "sub" / "inner" / "b.txt", "b");
    lwtest::WriteFile(src / "sub" / ".c", "c");
    lwtest::WriteFile(src / ".top", "hidden at the top");
    fs::create_directory_symlink(outside, src / "linkdir");
    // The source is a plain folder this time, sent through the same sequence as an archive. The
    // rule for hidden names holds here too: .top stays behind, sub/.c is copied.
    Extraction r = Extract(src, s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    // linkdir arrives as a link with the same target, not as a folder holding secret.txt.
    EXPECT_EQ(Snapshot(s.dest), (std::map<std::string, std::string>{
                                    {"a.txt", "a"},
                                    {"sub", "<dir>"},
                                    {"sub/inner", "<dir>"},
                                    {"sub/inner/b.txt", "b"},
                                    {"sub/.c", "c"},
                                    {"linkdir", "-> " + outside.string()},
                                }));
    // Copying a folder onto itself leaves its files intact.
    ASSERT_EQ(Extract(src, src).hr, S_OK);
    // Opening the target with truncation before reading the source would leave this file empty, as
    // both are the same file.
    EXPECT_EQ(lwtest::ReadFile(src / "a.txt"), "a");
}

TEST(FileOperation, FullDiskAndFileSizeLimitFail) {
    // A write that fills the disk.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // On Linux, writes to /dev/full fail with "no space left", which gives a full disk without
    // filling one.
    ASSERT_GE(full, 0);
    EXPECT_EQ(lw::shell::WriteAll(full, "data", 4), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    close(full);

    // A file that cannot grow past a limit: a short write, then a refused one.
    Sandbox s;
    MakeZip(s.zip, {{"big.txt", SampleText(2 * 1024 * 1024, 9)}});
    struct rlimit old;
    // The old limit is kept for restoring. Only the soft limit is lowered below, so raising it
    // again needs no privilege. The archive is written beforehand, as the limit applies to the
    // whole process.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = 100 * 1024;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead, so this must come before the limit is set.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Extraction r = Extract(s.zip, s.dest);
    // Limit and signal handling are put back before any expectation runs, so a failure report or a
    // later test is not affected.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // Differs from the full disk above: reaching the size limit gives ERROR_HANDLE_DISK_FULL, a
    // full device ERROR_DISK_FULL.
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL));
    EXPECT_EQ(r.step, "PerformOperations");
    EXPECT_NE(MessageText(r.hr), L"");
}

TEST(FileOperation, ComCreationAndArguments) {
    // Starts as a non-null dummy, so the null check below proves that a failed creation clears the
    // pointer.
    void* out = reinterpret_cast<void*>(1);
    static const CLSID kOther{"Other"};
    EXPECT_EQ(CoCreateInstance(kOther, nullptr, CLSCTX_ALL, IID_IFileOperation, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    // A known class asked for an interface it lacks is told apart from an unknown class.
    EXPECT_EQ(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IShellFolder, &out),
              E_NOINTERFACE);
    IFileOperation* op = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                               reinterpret_cast<void**>(&op)),
              S_OK);
    EXPECT_EQ(op->CopyItems(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(op->PerformOperations(), S_OK); // nothing queued
    op->Release();
    // A relative path is rejected as an argument, not looked up and reported as missing.
    EXPECT_EQ(SHCreateItemFromParsingName(L"relative", nullptr, IID_IShellItem, &out),
              E_INVALIDARG);
    // S_OK requires that COM is not yet initialised on this thread, so a test that left it open
    // would turn this into S_FALSE. The repeated call succeeds with S_FALSE and still counts,
    // hence two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}
