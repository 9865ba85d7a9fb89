// Whole-program runs of the installer's code (the test driver) against a real
// archive server on 127.0.0.1, under a temporary HOME: what ends up in the folder,
// in the store and in the substitute host's menu, the exit status, and the
// exit-time clean-up, which only a separate process shows.
#include "archive_server_process.h"
#include "cstring.h"
#include "scriptstest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <unistd.h>

using lwarchive::ArchiveServerProcess;
using namespace scriptstest;

namespace {

using lwtest::ProgramRun;
using lwtest::RunProgram;

// `steps` as words: none of these steps holds a path.
ProgramRun RunInstaller(const ArchiveServerProcess& server, const std::string& steps) {
    return lwtest::RunDriverSteps({"LWTEST_ARCHIVE_URL=" + server.url()}, lwtest::Words(steps));
}

// The substitute host's Script menu.
ProgramRun RunHost() {
    return RunProgram({(lwtest::BuildDir() / "tools" / "host" / "lwhost").string()});
}

// The list in a dump line: "items=a*,b,c" gives {"a*", "b", "c"}.
std::vector<std::string> ListedItems(const std::string& dump) {
    std::vector<std::string> items;
    std::size_t at = dump.find("|items=");
    if (at == std::string::npos)
        return items;
    std::string list = dump.substr(at + 7);
    list = list.substr(0, list.find('|'));
    std::stringstream s(list);
    for (std::string item; std::getline(s, item, ',');)
        items.push_back(item);
    return items;
}

class ScriptsProgram : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    fs::path TempArchive() const {
        return home.tmp() / ("LWScriptInstaller-" + std::to_string(getuid())) / "LWScript.zip";
    }
    // The folder the Folder page proposed and created: the one entry of Documents/LWScript.
    fs::path Destination() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home.documents() / "LWScript", ec))
            found.push_back(e.path());
        return found.size() == 1 ? found[0] : fs::path();
    }
};

TEST_F(ScriptsProgram, StartToFinishInstallsTheSampleLibraryAndRegistersTheCheckedScripts) {
    ZipFolder(served, LW_SAMPLE_DIR);
    ArchiveServerProcess server({"--file", served.string()});
    ProgramRun r = RunInstaller(server, "page:107 click:next page:109 click:next page:110 check:0 "
                                        "check:2 dump click:next page:112 dump click:finish");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.Line("box|"), "") << r.output;
    EXPECT_EQ(r.Line("exit|"), "exit|0");
    // Next while something is checked, Back never.
    EXPECT_EQ(r.Line("state|page=110").rfind("state|page=110|back=0|next=1|finish=0|cancel=1|", 0),
              0u)
        << r.output;
    EXPECT_NE(r.Line("state|page=112").find("|back=1|next=0|finish=1|"), std::string::npos)
        << r.output;

    // Every file and folder of the library, LWTools.js and Examples/ included.
    fs::path dest = Destination();
    ASSERT_FALSE(dest.empty()) << r.output;
    EXPECT_EQ(Snapshot(dest), Snapshot(LW_SAMPLE_DIR));

    // The scripts offered: the top-level files but the helper, the two checked in list order.
    std::vector<std::string> items = ListedItems(r.Line("state|page=110"));
    std::vector<std::string> names, checked;
    for (std::string item : items) {
        bool isChecked = !item.empty() && item.back() == '*';
        if (isChecked)
            item.pop_back();
        names.push_back(item);
        if (isChecked)
            checked.push_back(item);
    }
    // In name order without regard to case, as a Windows folder lists them.
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "Summary.js", "Timestamp.js",
                                               "WordCount.js"}));
    ASSERT_EQ(checked.size(), 2u) << r.output;
    std::map<std::wstring, Value> expected;
    std::string menu =
        "Script menu of HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts:\n";
    for (std::size_t i = 0; i < checked.size(); ++i) {
        std::string display = checked[i].substr(0, checked[i].rfind('.'));
        std::string path = dest.string() + "/" + checked[i];
        expected[L"Script" + std::to_wstring(i + 1)] =
            Text(lw::FromUtf8("\"" + display + "\",\"" + path + "\""));
        menu += "  " + std::to_string(i + 1) + ". " + display + " -> " + path + " [file exists]\n";
    }
    EXPECT_EQ(ReadKey(), expected);

    // The substitute host shows them in its Script menu.
    ProgramRun host = RunHost();
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(host.output, menu);

    // The exit-time clean-up removed the downloaded archive.
    EXPECT_FALSE(fs::exists(TempArchive()));
}

// Three hundred files packed by Info-ZIP's zip in a shuffled order, named so that
// byte order, number order and order without regard to case all differ: the list,
// the Script<n> numbers that Check All gives and the host's menu follow the names
// as a Windows folder lists them, whatever order the archive and the disk keep.
TEST_F(ScriptsProgram, ThreeHundredFilesAreListedRegisteredAndShownInNameOrder) {
    std::vector<std::string> scripts;
    for (int i = 1; scripts.size() < 296; ++i)
        scripts.push_back("Script" + std::to_string(i) + ".js");
    // Same case throughout: byte order is name order here (Script1, Script10, Script100...).
    std::sort(scripts.begin(), scripts.end());
    // '_' sorts after the letters once they are upper case, before them as bytes.
    std::vector<std::string> expected = {"alpha.js", "Beta.js"};
    expected.insert(expected.end(), scripts.begin(), scripts.end());
    expected.insert(expected.end(), {"ZETA.js", "_notes.txt"});

    fs::path tree = home.home() / "tree";
    fs::create_directories(tree);
    std::vector<std::string> packed = expected;
    std::shuffle(packed.begin(), packed.end(), std::mt19937(18));
    // zip run in the tree, each name one argument.
    std::vector<std::string> zip = {"zip", "-q", served.string()};
    for (const std::string& name : packed) {
        lwtest::WriteFile(tree / name, "// " + name + "\n");
        zip.push_back(name);
    }
    ASSERT_EQ(RunProgram(zip, {}, tree).status, 0) << "zip failed in " << tree;

    ArchiveServerProcess server({"--file", served.string()});
    ProgramRun r = RunInstaller(server, "page:107 click:next page:109 click:next page:110 "
                                        "press:1003 dump click:next page:112 click:finish");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.Line("box|"), "") << r.output;
    std::vector<std::string> listed;
    for (std::string item : ListedItems(r.Line("state|page=110"))) {
        EXPECT_EQ(item.back(), '*') << item << " left unchecked by Check All";
        listed.push_back(item.substr(0, item.size() - 1));
    }
    EXPECT_EQ(listed, expected);

    fs::path dest = Destination();
    ASSERT_FALSE(dest.empty()) << r.output;
    std::map<std::wstring, Value> key;
    std::string menu =
        "Script menu of HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts:\n";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string display = expected[i].substr(0, expected[i].rfind('.'));
        std::string path = dest.string() + "/" + expected[i];
        key[L"Script" + std::to_wstring(i + 1)] =
            Text(lw::FromUtf8("\"" + display + "\",\"" + path + "\""));
        menu += "  " + std::to_string(i + 1) + ". " + display + " -> " + path + " [file exists]\n";
    }
    EXPECT_EQ(ReadKey(), key);
    ProgramRun host = RunHost();
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(host.output, menu);
}

TEST_F(ScriptsProgram, CancelOnTheFinishPageUndoesTheRun) {
    ZipFolder(served, LW_SAMPLE_DIR);
    Seed({{L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")}});
    ArchiveServerProcess server({"--file", served.string()});
    ProgramRun r = RunInstaller(server, "page:107 click:next page:109 click:next page:110 check:1 "
                                        "click:next page:112 click:back page:110 check:0 "
                                        "click:next page:112 click:cancel");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.Line("box|"), "") << r.output;
    EXPECT_EQ(ReadKey(), (std::map<std::wstring, Value>{
                             {L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")}}));
    // The run created Documents/LWScript and the dated folder in it: both gone.
    EXPECT_TRUE(fs::is_empty(home.documents())) << r.output;
    EXPECT_FALSE(fs::exists(TempArchive()));
}

TEST_F(ScriptsProgram, ADamagedArchiveEndsTheProgramThroughTheFatalBox) {
    // Deflated text, damaged in the middle of its data: the archive opens, the copy fails.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "function step" + std::to_string(i * 7919 % 100003) + "() { return " +
                std::to_string(i) + "; }\n";
    MakeZip(served, {{"Big.js", text}});
    std::string bytes = lwtest::ReadFile(served);
    for (std::size_t i = 200; i < 260; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    lwtest::WriteFile(served, bytes);
    ArchiveServerProcess server({"--file", served.string()});
    ProgramRun r = RunInstaller(server, "page:107 click:next page:109 click:next page:110");

    std::string box = r.Line("box|");
    ASSERT_NE(box, "") << r.output;
    EXPECT_EQ(box.rfind("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n", 0), 0u) << box;
    EXPECT_NE(box.find("\\r\\nFile: PageScripts.cpp\\r\\nLine: "), std::string::npos) << box;
    EXPECT_EQ(box.substr(box.size() - 3), "|16") << box;
    // The system's text for the failure, not the bare code.
    EXPECT_EQ(box.find("HRESULT=0x"), std::string::npos) << box;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.Line("exit|"), "") << r.output;
    // _exit: the exit-time clean-up did not run, the archive stays; nothing was registered.
    EXPECT_TRUE(fs::exists(TempArchive()));
    bool keyExists = true;
    EXPECT_TRUE(ReadKey(&keyExists).empty());
    EXPECT_FALSE(keyExists);
}

} // namespace
