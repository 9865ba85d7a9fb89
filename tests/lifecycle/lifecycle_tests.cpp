// How the program ends when no button is pressed: the X server under it goes away,
// or the session asks it to terminate (SIGTERM, SIGHUP, SIGINT). Whole-program runs of
// the installer's code (the test driver): on a real Xvfb that the test starts and
// ends, and with real signals sent to the running process.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

using lwarchive::ArchiveServerProcess;
using namespace runs;
using namespace std::chrono_literals;

namespace {

// How long the program may take to end once its display or a signal is gone.
constexpr auto kEndBound = 5s;

const Values kTheirs = {
    {L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")},
    {L"Other", Dword(7)},
};

// An X server on a display number it picks itself (so parallel tests never share one).
class XServer {
public:
    XServer()
        // -noreset: see tests/desktop/on_xvfb.sh.
        : m_server({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen",
                    "0", "1024x768x24"}) {
        std::string number = m_server.WaitFor("", 20s);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("Xvfb did not start:\n" + m_server.Transcript());
        m_display = ":" + number;
    }
    const std::string& display() const { return m_display; }
    // Ends the server as a crashed or logged-out session does: every client's
    // connection breaks.
    void End() {
        ::kill(m_server.pid(), SIGTERM);
        m_server.Wait(10s);
    }

private:
    Child m_server;
    std::string m_display;
};

class Lifecycle : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    fs::path Archive() const { return TempArchive(home.tmp()); }

    void ServeSample() { MakeZip(served, FolderEntries(LW_SAMPLE_DIR)); }
    // Waits until the temporary archive has some bytes: a transfer is running.
    static bool ArchiveGrows(Child& run, const fs::path& archive) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && run.Read(10)) {
            std::error_code ec;
            if (fs::file_size(archive, ec) > 0 && !ec)
                return true;
        }
        return false;
    }
};

// ---- The display goes away ----

// The served archive: "sample" (the library), "big" (the library and a large first
// entry, so that unpacking takes a while), "404", "junk" (a zip archive whose one
// entry climbs out of the destination: downloaded, then refused while unpacking), "slow".
struct DisplayCase {
    const char* name;
    const char* archive;
    const char* steps;
    const char* ready; // the driver's line once the state is reached
    bool fatal;        // the fatal box is open: the process ends through the fatal path
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
    *os << c.name;
}

const DisplayCase kDisplayCases[] = {
    {"StartPage", "sample", "page:107 dump", "state|page=107", false},
    {"DuringATransfer", "slow", "page:107 click:next page:108 dump", "state|page=108", false},
    {"WorkersErrorBoxOpen", "404", "page:107 click:next page:108 boxopen",
     "boxopen|The server answered 404", false},
    {"FatalBoxOpen", "junk", "page:107 click:next page:109 click:next boxopen",
     "boxopen|Fatal Error:", true},
    {"DuringUnpacking", "big", "page:107 click:next page:109 click:next", nullptr, false},
};

constexpr std::size_t kBigEntry = 64u << 20;

class DisplayEnds : public Lifecycle, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayEnds, TheProcessEndsWithoutACrashAndCleansUpUnlessFatal) {
    const DisplayCase& c = GetParam();
    std::string kind = c.archive;
    std::vector<std::string> serverArgs{"--file", served.string()};
    if (kind == "sample") {
        ServeSample();
    } else if (kind == "big") {
        std::vector<ZipEntry> entries{{"Big.bin", std::string(kBigEntry, '\0')}};
        for (ZipEntry& e : FolderEntries(LW_SAMPLE_DIR))
            entries.push_back(std::move(e));
        MakeZip(served, entries);
    } else if (kind == "404") {
        serverArgs = {"--size", "5000", "--status", "404"};
    } else if (kind == "junk") {
        MakeZip(served, {{"../escape.js", "// out\n"}});
    } else {
        serverArgs = {"--size", "50000000", "--rate", "500000"};
    }
    ArchiveServerProcess server(serverArgs);
    XServer x;
    Child run(Installer(c.steps), Env({ArchiveUrlEnv(server.url()), "QT_QPA_PLATFORM=xcb",
                                       "DISPLAY=" + x.display(), "LWTEST_REAL_BOXES=1"}));

    if (c.ready) {
        ASSERT_NE(run.WaitFor(c.ready), "") << run.Transcript();
        if (kind == "slow") {
            ASSERT_TRUE(ArchiveGrows(run, Archive())) << run.Transcript();
        }
        x.End();
    } else {
        // Unpacking runs on the user-interface thread: the program is held still once
        // the large entry has started, the display ends, and then it goes on.
        fs::path big;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (big.empty() && std::chrono::steady_clock::now() < deadline && run.Read(0)) {
            fs::path dest = ProposedDestination(home.documents());
            std::error_code ec;
            if (!dest.empty() && fs::exists(dest / "Big.bin", ec))
                big = dest / "Big.bin";
            else
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(big.empty()) << "unpacking never started\n" << run.Transcript();
        ::kill(run.pid(), SIGSTOP);
        std::error_code ec;
        EXPECT_LT(fs::file_size(big, ec), kBigEntry) << "unpacking had already ended";
        x.End();
        ::kill(run.pid(), SIGCONT);
    }

    // Status 1 either way: the fatal path's, or the one the display's loss gives.
    EXPECT_EQ(run.Wait(kEndBound), 1) << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), "") << run.Transcript();
    EXPECT_EQ(fs::exists(Archive()), c.fatal)
        << (c.fatal ? "the fatal path ran the exit clean-up" : "the exit clean-up did not run");
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, DisplayEnds, ::testing::ValuesIn(kDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Termination requests are the close box ----

// Everything a run leaves that a user would see afterwards.
struct Outcome {
    int status = -1;
    std::string exitLine;
    bool archive = false;
    std::map<std::string, std::string> documents;
    Values key;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << ", " << (o.exitLine.empty() ? "no exit line" : o.exitLine)
        << ", archive " << (o.archive ? "kept" : "gone") << ", " << o.documents.size()
        << " entries in Documents:";
    for (const auto& [name, data] : o.documents)
        *os << " " << name;
    *os << ", " << o.key.size() << " values";
}

struct SignalCase {
    const char* name;
    const char* archive; // "sample" or "slow"
    const char* steps;   // to the state; the driver then waits
    const char* ready;
    std::vector<int> signals; // sent once the state is reached, 5 ms apart
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

// "click:back" from the Finish page returns to the Scripts page with the values
// written: a cancel there withdraws them and removes what was unpacked.
const char* const kScriptsRegistered =
    "page:107 click:next page:109 click:next page:110 check:0 check:1 click:next page:112 "
    "click:back page:110 dump";

const SignalCase kSignalCases[] = {
    {"SigtermDuringATransfer",
     "slow",
     "page:107 click:next page:108 dump",
     "state|page=108",
     {SIGTERM}},
    {"SighupOnTheFolderPage",
     "sample",
     "page:107 click:next page:109 dump",
     "state|page=109",
     {SIGHUP}},
    {"SigtermOnTheScriptsPage", "sample", kScriptsRegistered, "state|page=110", {SIGTERM}},
    {"SigintOnTheScriptsPage", "sample", kScriptsRegistered, "state|page=110", {SIGINT}},
    {"SecondSignalDuringTheCleanUp",
     "sample",
     kScriptsRegistered,
     "state|page=110",
     {SIGINT, SIGINT}},
    {"SecondSignalDuringATransfersEnd",
     "slow",
     "page:107 click:next page:108 dump",
     "state|page=108",
     {SIGTERM, SIGTERM}},
};

class TerminationRequest : public Lifecycle, public ::testing::WithParamInterface<SignalCase> {
protected:
    // Runs the wizard to the state, then ends it with `end` and returns what is left.
    Outcome Run(const SignalCase& c, const std::function<void(Child&)>& end,
                const std::string& after = "") {
        lwtest::UserHome runHome;
        Seed(kTheirs);
        std::vector<std::string> args{"--file", served.string()};
        if (std::string(c.archive) == "slow")
            args = {"--size", "50000000", "--rate", "500000"};
        ArchiveServerProcess server(args);
        Child run(Installer(std::string(c.steps) + after), Env({ArchiveUrlEnv(server.url())}));
        Outcome o;
        std::string state = run.WaitFor(c.ready);
        EXPECT_NE(state, "") << run.Transcript();
        if (state.empty())
            return o;
        if (std::string(c.archive) == "slow") {
            EXPECT_TRUE(ArchiveGrows(run, TempArchive(runHome.tmp()))) << run.Transcript();
        }
        end(run);
        o.status = run.Wait(kEndBound);
        o.exitLine = run.Line("exit|");
        o.archive = fs::exists(TempArchive(runHome.tmp()));
        o.documents = lwtest::Snapshot(runHome.documents());
        o.key = ReadKey();
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        return o;
    }
};

TEST_P(TerminationRequest, LeavesWhatCancelLeaves) {
    const SignalCase& c = GetParam();
    ServeSample();
    Outcome cancelled = Run(
        c, [](Child&) {}, " sleep:1000 click:cancel");
    Outcome signalled = Run(c, [&](Child& run) {
        // A second request arrives while the first one's cancel and clean-up run.
        for (int sig : c.signals) {
            ::kill(run.pid(), sig);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(signalled, cancelled);
    // The cancel itself did its work: the run's values and unpacked files are gone.
    EXPECT_EQ(signalled.status, 0);
    EXPECT_EQ(signalled.exitLine, "exit|0");
    EXPECT_FALSE(signalled.archive);
    EXPECT_EQ(signalled.key, kTheirs);
    for (const auto& [name, data] : signalled.documents)
        EXPECT_EQ(data, "<dir>") << name << " was left behind";
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, TerminationRequest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request while a box is open: the worker's error box is answered and the wizard
// cancelled; the fatal box is answered and the fatal path ends the process as ever.
struct BoxCase {
    const char* name;
    std::vector<std::string> serverArgs;
    const char* steps;
    int status;
    bool archive;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

const BoxCase kBoxCases[] = {
    {"WorkersErrorBox",
     {"--size", "5000", "--status", "404"},
     "page:107 click:next page:108 boxopen",
     0,
     false},
    // No arguments: the archive whose entry climbs out (see "junk" above).
    {"FatalBox", {}, "page:107 click:next page:109 click:next boxopen", 1, true},
};

class TerminationWithABoxOpen : public Lifecycle, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(TerminationWithABoxOpen, AnswersTheBoxAndEndsPromptly) {
    const BoxCase& c = GetParam();
    std::vector<std::string> args = c.serverArgs;
    if (args.empty()) {
        MakeZip(served, {{"../escape.js", "// out\n"}});
        args = {"--file", served.string()};
    }
    ArchiveServerProcess server(args);
    Child run(Installer(c.steps), Env({ArchiveUrlEnv(server.url()), "LWTEST_REAL_BOXES=1"}));
    ASSERT_NE(run.WaitFor("boxopen|"), "") << run.Transcript();
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.Wait(kEndBound), c.status) << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), c.status == 0 ? "exit|0" : "") << run.Transcript();
    EXPECT_EQ(fs::exists(Archive()), c.archive);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, TerminationWithABoxOpen, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
