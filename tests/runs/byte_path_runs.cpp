// Whole runs where the user's folders and an archive entry are named with bytes that
// are not UTF-8 (a Latin-1 0xE9): the program must work in exactly those folders and
// write exactly those names, never a look-alike with U+FFFD, and the host's values
// must name them.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using lwarchive::ArchiveServerProcess;
using namespace runs;

namespace {

const std::string kLatin1Script = "caf\xE9.js";

// Every name below `root`, its bytes as they are, that holds U+FFFD's encoding.
std::vector<std::string> ReplacedNames(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        if (it->path().filename().string().find("\xEF\xBF\xBD") != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

// The sample library and one script whose stored name holds a Latin-1 byte, zipped
// by Python's zipfile (host Unix, no UTF-8 flag). zipfile writes a name that is not
// ASCII as flagged UTF-8, so the name goes in under a stand-in of its length and its
// bytes are patched into both headers.
void MakeArchiveWithPython(const fs::path& out, const fs::path& work) {
    const fs::path script = work / "make.py";
    lwtest::WriteFile(script, R"(import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(src):
        for f in sorted(files):
            p = os.path.join(root, f)
            z.write(p, os.path.relpath(p, src))
    z.writestr("caf#.js", "// Latin-1\n")
data = open(out, "rb").read()
assert data.count(b"caf#.js") == 2
open(out, "wb").write(data.replace(b"caf#.js", b"caf\xe9.js"))
)");
    lwtest::ProgramRun made =
        lwtest::RunProgram({lwtest::Python(), script.string(), LW_SAMPLE_DIR, out.string()});
    ASSERT_EQ(made.status, 0) << "python3 could not make the archive";
}

struct Case {
    const char* name;
    std::string homeName;       // "" for the UserHome's own
    std::string userDirs;       // the user-dirs.dirs line; "" for no file
    std::string documentsBelow; // the Documents folder below HOME ("" for HOME itself)
    std::string tmpName;        // TMPDIR below the UserHome's folder
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"DocumentsFromUserDirsAndTmpdir", "", "XDG_DOCUMENTS_DIR=\"$HOME/Dok\xE9mente\"\n",
     "Dok\xE9mente", "t\xE9mp"},
    {"HomeItselfWithoutUserDirs", "h\xE9me", "", "", "tmp"},
};

class BytePathRuns : public ::testing::TestWithParam<Case> {
protected:
    lwtest::UserHome user;
};

TEST_P(BytePathRuns, FilesLandInTheGivenFoldersUnderTheirOwnBytes) {
    const Case& c = GetParam();
    const fs::path home = c.homeName.empty() ? user.home() : user.home() / c.homeName;
    const fs::path documents = c.documentsBelow.empty() ? home : home / c.documentsBelow;
    const fs::path tmp = user.home() / c.tmpName;
    fs::create_directories(documents);
    fs::create_directories(tmp);
    if (c.userDirs.empty())
        fs::remove(user.config() / "user-dirs.dirs");
    else
        lwtest::WriteFile(user.config() / "user-dirs.dirs", c.userDirs);

    const fs::path served = user.home() / "served.zip";
    MakeArchiveWithPython(served, user.home());
    ArchiveServerProcess server({"--file", served.string()});
    Child run(
        Installer("page:107 click:next page:109 click:next page:110 dump press:1003 "
                  "click:next page:112 click:finish"),
        Env({ArchiveUrlEnv(server.url()), "HOME=" + home.string(), "TMPDIR=" + tmp.string()}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();

    // The library and the Latin-1 script, in the proposed folder inside Documents.
    const fs::path dest = ProposedDestination(documents);
    ASSERT_FALSE(dest.empty()) << run.Transcript();
    std::map<std::string, std::string> expected = lwtest::Snapshot(LW_SAMPLE_DIR);
    expected[kLatin1Script] = "// Latin-1\n";
    EXPECT_EQ(lwtest::Snapshot(dest), expected);
    EXPECT_EQ(ReplacedNames(user.home()), std::vector<std::string>{});

    // The list shows people the replacement character where the byte is.
    std::vector<std::string> items = ListedItems(run.Line("state|page=110"));
    EXPECT_NE(std::find(items.begin(), items.end(), "caf\uFFFD.js"), items.end())
        << run.Transcript();

    // The archive came through the private folder in that TMPDIR and is gone.
    EXPECT_TRUE(fs::is_directory(TempFolder(tmp)));
    EXPECT_FALSE(fs::exists(TempArchive(tmp)));
    if (tmp != user.tmp()) {
        EXPECT_FALSE(fs::exists(TempFolder(user.tmp())));
    }

    // Each value names its file by the very bytes, carried in UTF-16 as the units a
    // Windows name would hold (0xE9 as U+DCE9).
    std::set<std::wstring> texts, wanted;
    for (const auto& [name, value] : ReadKey())
        texts.insert(TextOf(value));
    for (const char* file :
         {"Summary.js", "Timestamp.js", "WordCount.js", "readme.txt", kLatin1Script.c_str()})
        wanted.insert(ScriptData(dest.string(), file));
    EXPECT_EQ(texts, wanted);
    const std::string stored = Sqlite(StoreFile(), {"SELECT hex(data) FROM vals;"});
    // "caf" U+DCE9 ".js" as UTF-16LE.
    EXPECT_NE(stored.find("630061006600E9DC2E006A007300"), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(Latin1, BytePathRuns, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
