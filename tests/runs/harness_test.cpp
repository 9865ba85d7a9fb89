// The harness itself: steps, arguments and environment values reach the program as
// they are, whatever a path in them holds (spaces, quotes, a dollar sign), with no
// shell in between to split or expand them.
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace runs;

namespace {

using Steps = std::vector<std::string>;

TEST(Harness, SplitStepsKeepsAPathWithSpacesInItsStep) {
    EXPECT_EQ(lwtest::SplitSteps("page:107  click:next\tdump"),
              (Steps{"page:107", "click:next", "dump"}));
    // The whitespace inside the path stays as it was.
    EXPECT_EQ(lwtest::SplitSteps(" page:108 waitfile:/tmp/a  b/c d/go click:cancel "),
              (Steps{"page:108", "waitfile:/tmp/a  b/c d/go", "click:cancel"}));
    EXPECT_EQ(lwtest::SplitSteps("settext:1002:/home/me/My Scripts/new click:next"),
              (Steps{"settext:1002:/home/me/My Scripts/new", "click:next"}));
    EXPECT_EQ(lwtest::SplitSteps(""), Steps{});
}

TEST(Harness, ShellQuoteGivesTheShellTheTextAsItIs) {
    const std::string text = "a b  'c' \"d\" $HOME `e` \\ f\n;g*";
    lwtest::ProgramRun r = lwtest::RunCommand("printf %s " + lwtest::ShellQuote(text));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, text);
}

TEST(Harness, RunProgramPassesArgumentsAndEnvironmentValuesWhole) {
    lwtest::ProgramRun r =
        lwtest::RunProgram({"/bin/sh", "-c", "printf '%s|%s|%s' \"$1\" \"$2\" \"$LW_VALUE\"", "sh",
                            "one two", "it's $x"},
                           {"LW_VALUE=a  b \"c\""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "one two|it's $x|a  b \"c\"");
    lwtest::TempDir dir;
    r = lwtest::RunProgram({"pwd"}, {}, dir.path());
    EXPECT_EQ(r.output, fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(lwtest::RunProgram({"/no/such/program"}).status, 127);
}

// A whole run whose go-ahead file lies in a folder named with spaces, a quote and a
// dollar sign: the driver waits for exactly that file, given as a list or as a string.
TEST(Harness, TheDriverWaitsForAFileWhosePathHoldsSpacesAndQuotes) {
    lwtest::UserHome home;
    const fs::path folder = home.home() / "a b 'c' $d";
    fs::create_directories(folder);
    const fs::path go = folder / "go ahead";
    for (bool asList : {true, false}) {
        SCOPED_TRACE(asList ? "as a list" : "as a string");
        fs::remove(go);
        Child run(
            asList ? InstallerSteps({"page:107", "dump", "waitfile:" + go.string(), "click:cancel"})
                   : Installer("page:107 dump waitfile:" + go.string() + " click:cancel"));
        ASSERT_NE(run.WaitFor("state|page=107"), "") << run.Transcript();
        // Waiting for the file, not ended on a step it could not read.
        EXPECT_TRUE(run.Running()) << run.Transcript();
        EXPECT_EQ(run.Line("error|"), "") << run.Transcript();
        std::ofstream{go};
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        EXPECT_EQ(run.Line("exit|"), "exit|0") << run.Transcript();
    }
}

// A key step waits until the wizard is the active window, then reaches it: Escape on
// the Start page is Cancel there.
TEST(Harness, TheDriversKeysReachTheActiveWizard) {
    lwtest::UserHome home;
    Child run(Installer("page:107 key:Escape"));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), "exit|0") << run.Transcript();
    EXPECT_EQ(run.Line("timeout|"), "") << run.Transcript();
}

} // namespace
