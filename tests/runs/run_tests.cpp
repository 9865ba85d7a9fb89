// Complete runs of the installer's code (the test driver) against a real archive
// server on 127.0.0.1 serving the repository's sample library, under a temporary
// HOME. After each run: the destination folder, the host's key in the store, the
// temporary archive and the exit status, the last two seen only from outside the
// process.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

using lwarchive::ArchiveServerProcess;
using namespace runs;
using namespace std::chrono_literals;

namespace {

// Values of the host's key that were there before the run and must stay as they are:
// text at Script1 and Script3 (so new values fill Script2, then Script4 onwards) and
// values that are not menu entries at all.
const Values kTheirs = {
    {L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")},
    {L"Script3", Text(L"\"Theirs\",\"/opt/theirs/Theirs.js\"")},
    {L"Other", Dword(7)},
    {L"Script3b", Text(L"not a menu entry")},
};

class Runs : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";

    void ServeSample() { MakeZip(served, FolderEntries(LW_SAMPLE_DIR)); }
    fs::path Archive() const { return TempArchive(home.tmp()); }
    fs::path Destination() const { return ProposedDestination(home.documents()); }
    // The items of the first dump of the Scripts page, in list order.
    static std::vector<std::string> Items(const Child& run) {
        return ListedItems(run.Line("state|page=110"));
    }
};

TEST_F(Runs, StartToFinishInstallsTheLibraryRegistersEveryCheckedScriptAndCleansUp) {
    ServeSample();
    Seed(kTheirs);
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer("page:107 click:next page:109 click:next page:110 dump press:1003 "
                        "click:next page:112 click:finish"),
              Env({ArchiveUrlEnv(server.url())}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), "exit|0");

    // The whole library, helper file and subfolder included.
    fs::path dest = Destination();
    ASSERT_FALSE(dest.empty()) << run.Transcript();
    EXPECT_EQ(Snapshot(dest), Snapshot(LW_SAMPLE_DIR));

    // Every offered script (the top-level files but LWTools.js) at the free numbers,
    // in list order; what was there before is untouched.
    std::vector<std::string> items = Items(run);
    std::vector<std::string> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::string>{"Summary.js", "Timestamp.js", "WordCount.js",
                                                "readme.txt"}))
        << run.Transcript();
    Values expected = kTheirs;
    const wchar_t* numbers[] = {L"Script2", L"Script4", L"Script5", L"Script6"};
    for (std::size_t i = 0; i < items.size(); ++i)
        expected[numbers[i]] = Text(ScriptData(dest.string(), items[i]));
    EXPECT_EQ(ReadKey(), expected);

    // Exit-time clean-up: the archive is gone, the private folder stays for next time.
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_TRUE(fs::is_directory(TempFolder(home.tmp())));
}

// Cancel on each page: the wizard closes with status 0, nothing of the run is left in
// the store, the destination folder or the temporary folder, and what the user had is
// untouched.
struct CancelCase {
    const char* name;
    std::vector<std::string> serverArgs; // empty: the sample library
    const char* steps;
    bool tempFolderMade;    // the Download page was reached
    bool unpacked;          // the Folder page's Next made Documents/LWScript/<date>, unpacked into
    bool partialArchive;    // a transfer was cut off: its partial file was seen
    std::size_t registered; // values seen written before the cancel
};

const CancelCase kCancelCases[] = {
    {"Start", {}, "page:107 click:cancel", false, false, false, 0},
    // The transfer stalls after 200000 of 1000000 bytes, so the cancel cuts it off.
    {"DownloadDuringAStalledTransfer",
     {"--size", "1000000", "--stall-after", "200000"},
     "page:107 click:next page:108 {go} click:cancel",
     true,
     false,
     true,
     0},
    {"DownloadDuringASlowTransfer",
     {"--size", "2000000", "--rate", "200000"},
     "page:107 click:next page:108 {go} click:cancel",
     true,
     false,
     true,
     0},
    {"Folder", {}, "page:107 click:next page:109 click:cancel", true, false, false, 0},
    {"Scripts",
     {},
     "page:107 click:next page:109 click:next page:110 check:0 check:2 dump click:cancel",
     true,
     true,
     false,
     0},
    {"Finish",
     {},
     "page:107 click:next page:109 click:next page:110 check:0 check:2 dump click:next "
     "page:112 dump {go} click:cancel",
     true,
     true,
     false,
     2},
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelOnEachPage : public Runs, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelOnEachPage, LeavesNothingOfTheRunBehind) {
    const CancelCase& c = GetParam();
    ServeSample();
    Seed(kTheirs);
    std::vector<std::string> args = c.serverArgs;
    if (args.empty())
        args = {"--file", served.string()};
    ArchiveServerProcess server(args);
    // "{go}": the run waits there until this test has seen what it looks for.
    // The path goes in whole, as one step, whatever it holds.
    fs::path go = home.home() / "go";
    std::vector<std::string> steps = lwtest::Words(c.steps);
    std::replace(steps.begin(), steps.end(), std::string("{go}"), "waitfile:" + go.string());
    Child run(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));

    // While it runs: how big the temporary archive got, and the key once on the Finish page.
    std::uintmax_t largest = 0;
    Values midway;
    auto started = std::chrono::steady_clock::now();
    while (run.Read(5)) {
        std::error_code ec;
        std::uintmax_t size = fs::file_size(Archive(), ec);
        if (!ec)
            largest = std::max(largest, size);
        if (midway.empty() && !run.Line("state|page=112").empty())
            midway = ReadKey();
        // Never seen: the run goes on after a while, and the checks below say what was missed.
        bool seen = (!c.partialArchive || largest > 0) && (!c.registered || !midway.empty());
        if ((seen || std::chrono::steady_clock::now() - started > 120s) && !fs::exists(go))
            std::ofstream{go};
    }
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), "exit|0");

    EXPECT_EQ(fs::is_directory(TempFolder(home.tmp())), c.tempFolderMade);
    EXPECT_FALSE(fs::exists(Archive()));
    if (c.partialArchive) {
        EXPECT_GT(largest, 0u) << "no partial archive was seen";
        EXPECT_LT(largest, 1000000u);
    }

    // The destination folder and LWScript, both made by the run, are gone (or were never made).
    EXPECT_TRUE(fs::is_empty(home.documents()));
    if (c.unpacked) {
        EXPECT_FALSE(Items(run).empty()) << "the archive was not unpacked\n" << run.Transcript();
    }

    if (c.registered) {
        // The run did write its values before the cancel withdrew them.
        EXPECT_EQ(midway.size(), kTheirs.size() + c.registered) << run.Transcript();
        EXPECT_TRUE(midway.count(L"Script2") && midway.count(L"Script4"));
    }
    EXPECT_EQ(ReadKey(), kTheirs);
}

TEST_F(Runs, CancelOnTheStartPageCreatesNoStore) {
    ServeSample();
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer("page:107 click:cancel"), Env({ArchiveUrlEnv(server.url())}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_FALSE(fs::exists(StoreFile()));
    EXPECT_FALSE(fs::exists(TempFolder(home.tmp())));
    EXPECT_TRUE(fs::is_empty(home.documents()));
}

INSTANTIATE_TEST_SUITE_P(Runs, CancelOnEachPage, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A termination request while the wizard waits for a store another program holds ----

// Whether the process's user-interface thread sleeps between the retries of a wait
// (clock_nanosleep, or nanosleep) rather than in its event loop's poll.
bool SleepsInAWait(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number == "230" || number == "35";
}

struct TermInWaitCase {
    const char* name;
    const char* steps;   // up to the Scripts page's last dump; then the wait, at Next
    int dumpsOf110;      // Scripts page dumps before the wait
    bool firstRoundKept; // a first round's value (item 1) was written before the wait
};

TEST_F(Runs, ATerminationRequestEndsTheWaitForAHeldStoreAtOnceAndUndoesTheRun) {
    const TermInWaitCase cases[] = {
        {"the first registration waits",
         "page:107 click:next page:109 click:next page:110 check:0 check:1 dump", 1, false},
        // The withdrawal meets the same store and gives up at once: that value stays,
        // and so does its file, with the folder.
        {"a second registration waits",
         "page:107 click:next page:109 click:next page:110 dump check:1 click:next page:112 "
         "click:back page:110 check:0 dump",
         2, true},
    };
    for (const TermInWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome user;
        fs::path zip = user.home() / "served.zip";
        MakeZip(zip, FolderEntries(LW_SAMPLE_DIR));
        Seed(kTheirs);
        ArchiveServerProcess server({"--file", zip.string()});
        fs::path go = user.home() / "go", held = user.home() / "held",
                 release = user.home() / "release";
        std::vector<std::string> steps = lwtest::Words(c.steps);
        steps.insert(steps.end(), {"waitfile:" + go.string(), "click:next", "page:112"});
        Child run(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));
        std::string firstDump;
        for (int i = 0; i < c.dumpsOf110; ++i) {
            std::string dump = run.WaitFor("state|page=110");
            ASSERT_NE(dump, "") << run.Transcript();
            if (i == 0)
                firstDump = dump;
        }
        Values before = ReadKey();
        // Another program takes the store and keeps it until this test lets go.
        Child holder(SqliteTool(
            StoreFile(), {"BEGIN IMMEDIATE;", ".shell touch '" + held.string() + "'",
                          ".shell while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done",
                          "ROLLBACK;"}));
        while (!fs::exists(held) && holder.Read(5)) {
        }
        ASSERT_TRUE(fs::exists(held)) << holder.Transcript();
        std::ofstream{go};
        while (!SleepsInAWait(run.pid()) && run.Read(2)) {
        }
        ASSERT_TRUE(run.Running()) << run.Transcript();
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        int status = run.Wait();
        auto took = std::chrono::steady_clock::now() - signalled;
        std::ofstream{release};
        holder.Wait();
        std::printf("%s: the process ended %.0f ms after SIGTERM\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());

        EXPECT_EQ(status, 0) << run.Transcript();
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        // Far below the store's 30 s wait; a loaded machine still makes it in a few seconds.
        EXPECT_LT(took, 10s);
        EXPECT_FALSE(fs::exists(TempArchive(user.tmp())));
        Values expected = kTheirs;
        fs::path dest = ProposedDestination(user.documents());
        if (c.firstRoundKept) {
            std::vector<std::string> items = ListedItems(firstDump);
            ASSERT_GE(items.size(), 2u) << run.Transcript();
            expected[L"Script2"] = Text(ScriptData(dest.string(), items[1]));
            EXPECT_EQ(before, expected);
            EXPECT_EQ(Snapshot(dest),
                      (std::map<std::string, std::string>{
                          {items[1], lwtest::ReadFile(fs::path(LW_SAMPLE_DIR) / items[1])}}));
        } else {
            EXPECT_TRUE(fs::is_empty(user.documents()));
        }
        EXPECT_EQ(ReadKey(), expected);
    }
}

TEST_F(Runs, TwoRegistrationsThenCancelWithdrawEveryValueOfBoth) {
    ServeSample();
    Seed(kTheirs);
    ArchiveServerProcess server({"--file", served.string()});
    // First registration: item 1. Back from the Finish page; the list has lost that
    // item, so items 0 and 1 are the original first and third.
    fs::path go = home.home() / "go"; // the cancel waits until the key has been read
    std::vector<std::string> steps =
        lwtest::Words("page:107 click:next page:109 click:next page:110 dump check:1 click:next "
                      "page:112 click:back page:110 check:0 check:1 click:next page:112 dump");
    steps.insert(steps.end(), {"waitfile:" + go.string(), "click:cancel"});
    Child run(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));
    ASSERT_NE(run.WaitFor("state|page=112"), "") << run.Transcript();
    Values midway = ReadKey();
    std::ofstream{go};
    std::string folder = Destination().string();
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();

    std::vector<std::string> items = Items(run);
    ASSERT_EQ(items.size(), 4u) << run.Transcript();
    ASSERT_NE(folder, "");
    Values expected = kTheirs;
    expected[L"Script2"] = Text(ScriptData(folder, items[1]));
    expected[L"Script4"] = Text(ScriptData(folder, items[0]));
    expected[L"Script5"] = Text(ScriptData(folder, items[2]));
    EXPECT_EQ(midway, expected);

    // Cancel: every value of both registrations gone, the rest of the key as it was.
    EXPECT_EQ(ReadKey(), kTheirs);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(Archive()));
}

// A fatal error after the download: the box names the failing place, the process ends
// at once with status 1, and nothing is cleaned up: the archive stays as downloaded,
// the destination folder stays, no value is written.
struct FatalCase {
    const char* name;
    std::string (*archive)(const fs::path& scratch);
};

std::string DamagedData(const fs::path& scratch) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "function step" + std::to_string(i * 7919 % 100003) + "() { return " +
                std::to_string(i) + "; }\n";
    fs::path zip = scratch / "damaged.zip";
    MakeZip(zip, {{"Big.js", text}});
    std::string bytes = lwtest::ReadFile(zip);
    fs::remove(zip);
    for (std::size_t i = 300; i < 400; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    return bytes;
}

// A body that is no archive, or whose directory is cut off, never gets this far: the
// Download page refuses it (tests/download).
const FatalCase kFatalCases[] = {
    {"DamagedEntryData", DamagedData},
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalAfterDownload : public Runs, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalAfterDownload, EndsWithStatusOneAndKeepsTheArchive) {
    std::string bytes = GetParam().archive(home.home());
    lwtest::WriteFile(served, bytes);
    Seed(kTheirs);
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer("page:107 click:next page:109 click:next page:110"),
              Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 1) << run.Transcript();

    std::string box = run.Line("box|");
    EXPECT_EQ(box.rfind("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n", 0), 0u) << box;
    EXPECT_NE(box.find("\\r\\nFile: PageScripts.cpp\\r\\nLine: "), std::string::npos) << box;
    EXPECT_EQ(box.substr(box.size() - 3), "|16") << box;
    EXPECT_EQ(run.Line("exit|"), "") << run.Transcript();

    EXPECT_EQ(lwtest::ReadFile(Archive()), bytes);
    EXPECT_TRUE(fs::is_directory(Destination())) << run.Transcript();
    EXPECT_EQ(ReadKey(), kTheirs);
}

INSTANTIATE_TEST_SUITE_P(Runs, FatalAfterDownload, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
