// Whole-program runs of the installer's code (the test driver) on a store the user
// made read-only: registration ends through the fatal box with the system's text and
// leaves the store and its folder as the user set them; once the user restores the
// file's mode, the next run registers, with nothing removed by hand.
#include "archive_server_process.h"
#include "modes.h"
#include "runsupport.h"
#include "testsupport.h"

#include "cstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/stat.h>

using lwarchive::ArchiveServerProcess;
using namespace runs;

namespace {

const Values kTheirs = {
    {L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")},
    {L"Other", Dword(7)},
};

constexpr const char* kSteps = "page:107 click:next page:109 dump click:next page:110 check:0 "
                               "check:1 dump click:next page:112 click:finish";

std::set<std::pair<std::string, int>> Listing(const fs::path& folder) {
    std::set<std::pair<std::string, int>> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out.emplace(e.path().filename().string(), st.st_mode & 0777);
    }
    return out;
}

// The text of a dump line's field: "|edit=/x/y|" gives "/x/y".
std::string Field(const std::string& line, const std::string& name) {
    std::size_t at = line.find("|" + name + "=");
    if (at == std::string::npos)
        return "";
    std::string rest = line.substr(at + name.size() + 2);
    return rest.substr(0, rest.find('|'));
}

TEST(ReadOnlyStoreRuns, RegistrationFailsClearlyThenWorksOnceTheUserRestoresTheMode) {
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
    Seed(kTheirs);
    const fs::path db = StoreFile();
    ASSERT_EQ(Listing(db.parent_path()),
              (std::set<std::pair<std::string, int>>{{"user.db", 0600}}));

    regtest::ModesApply modes;
    if (!modes.why().empty())
        GTEST_SKIP() << "file modes do not bind here: " << modes.why();
    struct Restore {
        fs::path db;
        ~Restore() { ::chmod(db.c_str(), 0600); }
    } restore{db};
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    ArchiveServerProcess server({"--file", served.string()});

    {
        Child run(regtest::WithModes(Installer(kSteps)), Env({ArchiveUrlEnv(server.url())}));
        EXPECT_EQ(run.Wait(), 1) << run.Transcript();
        std::string box = run.Line("box|");
        EXPECT_EQ(box.rfind("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\nAccess is denied."
                            "\\r\\nThe settings store " +
                                db.string() +
                                ", or its folder, may not be written.\\r\\n\\r\\nFile: "
                                "PageScripts.cpp\\r\\nLine: ",
                            0),
                  0u)
            << run.Transcript();
    }
    EXPECT_EQ(ReadKey(), kTheirs);
    EXPECT_EQ(Listing(db.parent_path()),
              (std::set<std::pair<std::string, int>>{{"user.db", 0444}}));

    // The user restores the mode; the next run registers.
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    Child run(regtest::WithModes(Installer(kSteps)), Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
    std::string dest = Field(run.Line("state|page=109"), "edit");
    std::vector<std::string> items = ListedItems(run.Line("state|page=110"));
    ASSERT_GE(items.size(), 2u) << run.Transcript();
    Values expected = kTheirs;
    expected[L"Script2"] = Text(ScriptData(dest, items[0]));
    expected[L"Script3"] = Text(ScriptData(dest, items[1]));
    EXPECT_EQ(ReadKey(), expected);
    EXPECT_EQ(Listing(db.parent_path()),
              (std::set<std::pair<std::string, int>>{{"user.db", 0600}}));
}

// A store that this program cannot use ends the run in the fatal box, and the box says
// which file it is, as it does for a store that another program holds.
TEST(BrokenStoreRuns, TheFatalBoxNamesTheStoresFile) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& db);
        bool modes;        // needs file modes to bind
        std::string lines; // the box's text before "File:", after "Fatal Error:"; %s is the file
    };
    const Case cases[] = {
        {"not a store", [](const fs::path& db) { lwtest::WriteFile(db, std::string(8192, 'x')); },
         false,
         "The configuration registry database is corrupt.\\r\\nThe settings store %s is "
         "damaged or is not a settings store."},
        {"another program's database",
         [](const fs::path& db) {
             fs::remove(db);
             Sqlite(db, {"CREATE TABLE t(x);"});
         },
         false,
         "The configuration registry database is corrupt.\\r\\nThe settings store %s is "
         "damaged or is not a settings store."},
        {"a read-only file", [](const fs::path& db) { ::chmod(db.c_str(), 0444); }, true,
         "Access is denied.\\r\\nThe settings store %s, or its folder, may not be written."},
        {"a read-only folder", [](const fs::path& db) { ::chmod(db.parent_path().c_str(), 0500); },
         true, "Access is denied.\\r\\nThe settings store %s, or its folder, may not be written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome home;
        fs::path served = home.home() / "served.zip";
        MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
        Seed(kTheirs);
        const fs::path db = StoreFile();
        regtest::ModesApply modes;
        if (c.modes && !modes.why().empty()) {
            std::printf("skipped (%s): file modes do not bind here: %s\n", c.name,
                        modes.why().c_str());
            continue;
        }
        struct Restore {
            fs::path db;
            ~Restore() {
                ::chmod(db.parent_path().c_str(), 0700);
                ::chmod(db.c_str(), 0600);
            }
        } restore{db};
        c.spoil(db);
        ArchiveServerProcess server({"--file", served.string()});
        Child run(c.modes ? regtest::WithModes(Installer(kSteps)) : Installer(kSteps),
                  Env({ArchiveUrlEnv(server.url())}));
        EXPECT_EQ(run.Wait(), 1) << run.Transcript();
        std::string lines = c.lines;
        lines.replace(lines.find("%s"), 2, db.string());
        EXPECT_EQ(run.Line("box|").rfind("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n" + lines +
                                             "\\r\\n\\r\\nFile: PageScripts.cpp\\r\\nLine: ",
                                         0),
                  0u)
            << run.Transcript();
    }
}

} // namespace
