// Whole-program runs (the test driver against a real archive server on 127.0.0.1,
// under a temporary HOME) on the user's own folders and names: Cancel takes away
// only the folders the run made, a folder that cannot be listed is refused in a box,
// and names the host's entries cannot carry never reach the store.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using lwarchive::ArchiveServerProcess;
using namespace runs;

namespace {

using Tree = std::map<std::string, std::string>;

class UserFolders : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    // Where the cases make their folders; there before every run.
    fs::path area = home.home() / "area";

    UserFolders() { fs::create_directories(area); }

    void ServeSample() { MakeZip(served, FolderEntries(LW_SAMPLE_DIR)); }
    // The message boxes the run showed, in order.
    static std::vector<std::string> Boxes(const Child& run) {
        std::vector<std::string> boxes;
        for (const std::string& line : run.lines())
            if (line.rfind("box|", 0) == 0)
                boxes.push_back(line);
        return boxes;
    }
};

// ---- Cancel after unpacking ----

struct CancelCase {
    const char* name;
    // Makes what the user had and gives the text to type ("": keep the proposal).
    std::function<std::string(const fs::path& area, const fs::path& documents)> prepare;
};

const CancelCase kCancelCases[] = {
    {"DocumentsItselfEmpty",
     [](const fs::path&, const fs::path& documents) { return documents.string(); }},
    {"TheProposalInAnLWScriptFolderTheUserHad",
     [](const fs::path&, const fs::path& documents) {
         fs::create_directory(documents / "LWScript");
         return std::string();
     }},
    {"MissingParents", [](const fs::path& area,
                          const fs::path&) { return (area / "new1" / "new2" / "dest").string(); }},
    {"DotAndDotDot",
     [](const fs::path& area, const fs::path&) { return area.string() + "/x/a/../b/./c"; }},
    {"ThroughALinkToAFolder",
     [](const fs::path& area, const fs::path&) {
         fs::create_directory(area / "real");
         fs::create_directory_symlink(area / "real", area / "link");
         return (area / "link" / "new" / "dest").string();
     }},
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelAfterUnpacking : public UserFolders,
                             public ::testing::WithParamInterface<CancelCase> {};

// What the user had stays exactly as it was, empty folders and Documents itself
// included; every folder the run made is gone.
TEST_P(CancelAfterUnpacking, LeavesTheUsersFoldersAsTheyWere) {
    std::string text = GetParam().prepare(area, home.documents());
    const Tree documentsBefore = Snapshot(home.documents()), areaBefore = Snapshot(area);
    ServeSample();
    ArchiveServerProcess server({"--file", served.string()});
    // Each step one argument: the typed folder goes in whole, whatever it holds.
    std::vector<std::string> steps = lwtest::Words("page:107 click:next page:109");
    if (!text.empty())
        steps.push_back("settext:1002:" + text);
    for (const std::string& step : lwtest::Words("click:next page:110 dump click:cancel"))
        steps.push_back(step);
    Child run(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(Boxes(run), std::vector<std::string>{}) << run.Transcript();
    // The cancel came after the archive was unpacked and listed.
    EXPECT_FALSE(ListedItems(run.Line("state|page=110")).empty()) << run.Transcript();

    EXPECT_TRUE(fs::is_directory(home.documents()));
    EXPECT_EQ(Snapshot(home.documents()), documentsBefore);
    EXPECT_EQ(Snapshot(area), areaBefore);
}

INSTANTIATE_TEST_SUITE_P(UserFolders, CancelAfterUnpacking, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The documents folder the user's settings name is not there (deleted, or never made):
// the proposal is made under it all the same, Next makes it with the rest, and Cancel
// takes away all of it again, while Finish keeps it with the installation.
TEST_F(UserFolders, AMissingDocumentsFolderIsProposedMadeOnNextAndTakenAwayOnCancel) {
    ServeSample();
    ArchiveServerProcess server({"--file", served.string()});
    for (bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finish" : "cancel");
        fs::remove_all(home.documents());
        const std::string end =
            finish ? "press:1003 click:next page:112 click:finish" : "click:cancel";
        Child run(Installer("page:107 click:next page:109 dump click:next page:110 dump " + end),
                  Env({ArchiveUrlEnv(server.url())}));
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        EXPECT_EQ(Boxes(run), std::vector<std::string>{}) << run.Transcript();
        const std::string proposal = run.Line("state|page=109|");
        EXPECT_NE(proposal.find("|edit=" + (home.documents() / "LWScript").string() + "/"),
                  std::string::npos)
            << proposal;
        EXPECT_FALSE(ListedItems(run.Line("state|page=110|")).empty()) << run.Transcript();
        if (finish) {
            const fs::path dest = ProposedDestination(home.documents());
            ASSERT_FALSE(dest.empty());
            EXPECT_TRUE(fs::is_regular_file(dest / "Summary.js"));
            EXPECT_FALSE(ReadKey().empty());
        } else {
            EXPECT_FALSE(fs::exists(home.documents())) << run.Transcript();
            EXPECT_EQ(ReadKey(), Values{});
        }
    }
}

// Two Next presses: the first makes a folder on the way and is then refused (".."
// leads from it to a folder that is not empty), the second goes on. The refused press
// takes its folder away before its box; Cancel on the Scripts page takes away the
// second's, and Cancel on the Folder page finds nothing left.
TEST_F(UserFolders, CancelTakesAwayTheFoldersOfARefusedNextToo) {
    ServeSample();
    ArchiveServerProcess server({"--file", served.string()});
    // area/first/../.. is the folder that holds area.
    const std::string refused = (area / "first").string() + "/../..";
    const std::string accepted = (area / "second" / "dest").string();
    const fs::path go = home.home() / "go";
    for (const char* end : {"click:next page:110 dump click:cancel", "click:cancel"}) {
        SCOPED_TRACE(end);
        std::vector<std::string> steps = {"page:107",
                                          "click:next",
                                          "page:109",
                                          "settext:1002:" + refused,
                                          "click:next",
                                          "dump",
                                          "waitfile:" + go.string()};
        if (std::string(end) != "click:cancel")
            steps.push_back("settext:1002:" + accepted);
        for (const std::string& step : lwtest::Words(end))
            steps.push_back(step);
        fs::remove(go);
        Child run(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));
        // Between the refusal's box and the next step: the refused press left nothing.
        EXPECT_NE(run.WaitFor("state|page=109"), "") << run.Transcript();
        EXPECT_EQ(Snapshot(area), Tree{}) << run.Transcript();
        lwtest::WriteFile(go, "");
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        EXPECT_EQ(Boxes(run),
                  std::vector<std::string>{"box|LWScriptInstaller|" + refused +
                                           "\\r\\n\\r\\nThis folder is not empty.\\r\\n\\r\\n"
                                           "Please specify an empty or nonexistent folder.|16"});
        EXPECT_EQ(Snapshot(area), Tree{}) << run.Transcript();
    }
}

// ---- Folders the Folder page refuses and the page stays ----

// Folders the user cannot list (the system's text), and a path the host's entries
// cannot carry; a writable folder typed next goes on. As root, the run loses the
// capabilities that would let it list any folder, so the modes bind it too.
TEST_F(UserFolders, AFolderThatCannotBeListedOrCarriedIsRefusedAndTheNextOneGoesOn) {
    struct Refused {
        fs::path folder;
        const char* box;
    };
    const char* kDenied = "box|LWScriptInstaller|Access is denied.\\r\\n|16";
    const Refused refused[] = {
        {area / "locked", kDenied},    // mode 000, a file inside
        {area / "writeonly", kDenied}, // mode 0300: search and write, no reading
        {area / "say\"hi\"", "box|LWScriptInstaller|The folder's path may not contain a double "
                             "quote (\") or a control character.|16"},
    };
    fs::create_directory(area / "locked");
    lwtest::WriteFile(area / "locked" / "theirs.txt", "theirs");
    fs::create_directory(area / "writeonly");
    ::chmod((area / "locked").c_str(), 0);
    ::chmod((area / "writeonly").c_str(), 0300);

    ServeSample();
    ArchiveServerProcess server({"--file", served.string()});
    std::vector<std::string> steps = lwtest::Words("page:107 click:next page:109");
    for (const Refused& r : refused)
        steps.insert(steps.end(), {"settext:1002:" + r.folder.string(), "click:next", "dump"});
    const fs::path good = area / "good" / "dest";
    steps.insert(steps.end(), {"settext:1002:" + good.string(), "click:next", "page:110", "dump",
                               "click:cancel"});
    ChildOptions options = Env({ArchiveUrlEnv(server.url())});
    options.modesBindRoot = true;
    Child run(InstallerSteps(steps), options);
    int status = run.Wait();
    ::chmod((area / "locked").c_str(), 0700);
    ::chmod((area / "writeonly").c_str(), 0700);
    ASSERT_EQ(status, 0) << run.Transcript();

    std::vector<std::string> boxes = Boxes(run), expected;
    for (const Refused& r : refused)
        expected.push_back(r.box);
    EXPECT_EQ(boxes, expected) << run.Transcript();
    // After each refusal the page stayed with the text as typed.
    std::vector<std::string> states;
    for (const std::string& line : run.lines())
        if (line.rfind("state|page=", 0) == 0)
            states.push_back(line);
    ASSERT_EQ(states.size(), std::size(refused) + 1) << run.Transcript();
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        EXPECT_EQ(states[i].rfind("state|page=109|", 0), 0u) << states[i];
        EXPECT_NE(states[i].find("|edit=" + refused[i].folder.string()), std::string::npos)
            << states[i];
    }
    EXPECT_EQ(states.back().rfind("state|page=110|", 0), 0u) << states.back();

    EXPECT_EQ(lwtest::ReadFile(area / "locked" / "theirs.txt"), "theirs");
    EXPECT_TRUE(fs::is_empty(area / "writeonly"));
    EXPECT_FALSE(fs::exists(refused[2].folder));
    EXPECT_FALSE(fs::exists(area / "good"));
}

// ---- Names the host's entries cannot carry ----

// An archive made by Python's zipfile with script names holding a double quote or a
// control character: they are unpacked, but never offered, so no value names them.
TEST_F(UserFolders, ScriptNamesWithAQuoteOrAControlCharacterAreNotOffered) {
    const fs::path script = home.home() / "make.py";
    lwtest::WriteFile(script,
                      "import sys, zipfile\n"
                      "names = ['Good.js', 'Say \"hi\".js', 'Tab\\tin.js', 'Line\\nbreak.js',\n"
                      "         'Return\\rhere.js', 'Del\\x7f.js']\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    for n in names:\n"
                      "        z.writestr(n, '// ' + n + '\\n')\n");
    lwtest::ProgramRun made =
        lwtest::RunProgram({lwtest::Python(), script.string(), served.string()});
    ASSERT_EQ(made.status, 0) << "python3 could not make the archive";
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer("page:107 click:next page:109 click:next page:110 dump press:1003 "
                        "click:next page:112 click:finish"),
              Env({ArchiveUrlEnv(server.url())}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(Boxes(run), std::vector<std::string>{}) << run.Transcript();

    EXPECT_EQ(ListedItems(run.Line("state|page=110")), std::vector<std::string>{"Good.js"});
    const fs::path dest = ProposedDestination(home.documents());
    ASSERT_FALSE(dest.empty());
    for (const char* name :
         {"Say \"hi\".js", "Tab\tin.js", "Line\nbreak.js", "Return\rhere.js", "Del\x7f.js"})
        EXPECT_TRUE(fs::is_regular_file(dest / name)) << name;
    EXPECT_EQ(ReadKey(), (Values{{L"Script1", Text(ScriptData(dest.string(), "Good.js"))}}));
}

} // namespace
