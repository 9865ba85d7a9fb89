// Two instances of the program at once. They share one temporary archive name, so
// the first holds its archive until it ends: a second instance started meanwhile
// fails as a failure to create the archive does, and the first goes on unharmed.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using lwarchive::ArchiveServerProcess;
using namespace runs;

namespace {

// The second line only where the other instance's hold is the cause (a temporary
// path too long gives the first line alone: see the download suite).
constexpr const char* kRefused =
    "box|LWScriptInstaller|Could not create local file LWScript.zip\\r\\nAnother copy of "
    "LWScriptInstaller is already running.|16";

class TwoInstances : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    fs::path Archive() const { return TempArchive(home.tmp()); }

    // A second instance that tries to download while the first holds the archive.
    void ExpectSecondRefused(const Child& first, const std::string& url) {
        // Were it not refused, its Cancel would delete the first's archive at its exit.
        Child second(Installer("page:107 click:next page:109 click:cancel"),
                     Env({ArchiveUrlEnv(url)}));
        EXPECT_EQ(second.Wait(), 1) << second.Transcript();
        EXPECT_EQ(second.Line("box|"), kRefused) << second.Transcript();
        EXPECT_EQ(second.Line("exit|"), "");
        EXPECT_TRUE(fs::exists(Archive())) << first.Transcript();
    }
};

TEST_F(TwoInstances, SecondIsRefusedAtEveryStageOfTheFirstWhichThenCompletes) {
    MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
    const std::string archive = lwtest::ReadFile(served);
    const fs::path resumeDownload = home.home() / "resume-download";
    const fs::path leaveFolderPage = home.home() / "leave-folder-page";
    // The body stops halfway until the test lets it go on: the first instance is
    // then downloading for as long as the test needs.
    ArchiveServerProcess server({"--file", served.string(), "--pause-after",
                                 std::to_string(archive.size() / 2), "--resume-file",
                                 resumeDownload.string()});
    std::vector<std::string> steps =
        lwtest::Words("page:107 click:next page:108 dump page:109 dump");
    steps.push_back("waitfile:" + leaveFolderPage.string());
    for (const std::string& step :
         lwtest::Words("click:next page:110 dump press:1003 click:next page:112 click:finish"))
        steps.push_back(step);
    Child first(InstallerSteps(steps), Env({ArchiveUrlEnv(server.url())}));
    ASSERT_NE(first.WaitFor("state|page=108"), "") << first.Transcript();
    // The first makes its archive and holds it from then on (the body may not reach
    // the file before the pause: it is read in whole chunks). The server holds the body
    // halfway until the resume file appears, so this only waits for the first to get
    // there; it ends early if the first ends instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(Archive()) && first.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(Archive())) << first.Transcript();

    {
        SCOPED_TRACE("while the first downloads");
        ExpectSecondRefused(first, server.url());
    }

    lwtest::WriteFile(resumeDownload, "");
    ASSERT_NE(first.WaitFor("state|page=109"), "") << first.Transcript();
    {
        SCOPED_TRACE("while the first is on the Folder page");
        ExpectSecondRefused(first, server.url());
        // Neither emptied nor rewritten.
        EXPECT_TRUE(lwtest::ReadFile(Archive()) == archive);
    }

    lwtest::WriteFile(leaveFolderPage, "");
    ASSERT_EQ(first.Wait(), 0) << first.Transcript();
    EXPECT_EQ(first.Line("box|"), "") << first.Transcript();
    EXPECT_EQ(first.Line("exit|"), "exit|0");
    fs::path dest = ProposedDestination(home.documents());
    ASSERT_FALSE(dest.empty()) << first.Transcript();
    EXPECT_EQ(Snapshot(dest), Snapshot(LW_SAMPLE_DIR));
    // The first's exit clean-up removed its own archive.
    EXPECT_FALSE(fs::exists(Archive()));
}

} // namespace
