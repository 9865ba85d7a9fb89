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
                            "\\r\\n\\r\\nFile: PageScripts.cpp\\r\\nLine: ",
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

} // namespace
