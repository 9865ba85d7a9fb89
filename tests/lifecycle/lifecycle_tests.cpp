// How the program ends when no button is pressed: the X server under it goes away,
// or the session asks it to terminate (SIGTERM, SIGHUP, SIGINT). Whole-program runs of
// the installer's code (the test driver): on a real Xvfb that the test starts and
// ends, and with real signals sent to the running process.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

using lwarchive::ArchiveServerProcess;
using namespace runs;
using namespace std::chrono_literals;

namespace {

// Turns a program that never ends into a failure; it ends within moments.
constexpr auto kEndBound = 60s;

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
        std::string number = m_server.WaitFor("", 60s);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("Xvfb did not start:\n" + m_server.Transcript());
        m_display = ":" + number;
    }
    const std::string& display() const { return m_display; }
    // Ends the server as a crashed or logged-out session does: every client's
    // connection breaks.
    void End() {
        ::kill(m_server.pid(), SIGTERM);
        m_server.Wait(60s);
    }

private:
    Child m_server;
    std::string m_display;
};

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

// Many blocks of the unpacker's: the run is stopped after the first.
constexpr std::size_t kBigEntry = 16u << 20;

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

    // Runs the wizard to the state, then ends it with `end` and returns what is left.
    // `after`: steps that follow the state, where "{go}" waits for the file `end` is given.
    // `env`: added to the run's environment; `boxes`: the run may answer message boxes.
    Outcome Run(const char* archive, const std::string& steps, const char* ready,
                const std::function<void(Child&, const fs::path& go)>& end, std::string after = "",
                const std::vector<std::string>& env = {}, bool boxes = false) {
        lwtest::UserHome runHome;
        Seed(kTheirs);
        std::vector<std::string> args{"--file", served.string()};
        if (std::string(archive) == "slow")
            args = {"--size", "50000000", "--rate", "500000"};
        else if (std::string(archive) == "404")
            args = {"--size", "5000", "--status", "404"};
        ArchiveServerProcess server(args);
        const fs::path go = runHome.home() / "go";
        if (auto at = after.find("{go}"); at != std::string::npos)
            after.replace(at, 4, "waitfile:" + go.string());
        std::vector<std::string> all{ArchiveUrlEnv(server.url())};
        all.insert(all.end(), env.begin(), env.end());
        Child run(Installer(steps + after), Env(all));
        Outcome o;
        std::string state = run.WaitFor(ready);
        EXPECT_NE(state, "") << run.Transcript();
        if (state.empty())
            return o;
        if (std::string(archive) == "slow") {
            EXPECT_TRUE(ArchiveGrows(run, TempArchive(runHome.tmp()))) << run.Transcript();
        }
        end(run, go);
        o.status = run.Wait(kEndBound);
        o.exitLine = run.Line("exit|");
        o.archive = fs::exists(TempArchive(runHome.tmp()));
        o.documents = lwtest::Snapshot(runHome.documents());
        // The scripts' paths name the run's own home, which differs from run to run.
        const std::wstring home = runHome.home().wstring();
        for (auto& [name, value] : ReadKey()) {
            std::wstring text = TextOf(value);
            if (auto at = text.find(home); at != std::wstring::npos)
                value = Text(text.replace(at, home.size(), L"~"), value.type);
            o.key.emplace(name, value);
        }
        if (!boxes) {
            EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        }
        return o;
    }

    // The environment that makes a run stop itself (SIGSTOP) once the large entry's
    // first block is written: see stop_after_write.cpp.
    static std::vector<std::string> StopAfterWriteEnv() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        const char* libraries = std::getenv("LD_LIBRARY_PATH");
        // Named without its folder, which comes from the library path: ld.so splits
        // LD_PRELOAD at spaces.
        return {"LD_PRELOAD=" LW_STOP_AFTER_WRITE,
                std::string("LD_LIBRARY_PATH=" LW_STOP_AFTER_WRITE_DIR) +
                    (libraries && *libraries ? std::string(":") + libraries : ""),
                "LWTEST_STOP_AFTER_WRITE=Big.bin",
                // The preloaded library comes before the sanitizer's runtime.
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    }
    // An archive whose large first entry makes unpacking take a while.
    void ServeBig() {
        std::vector<ZipEntry> entries{{"Big.bin", std::string(kBigEntry, '\0')}};
        for (ZipEntry& e : FolderEntries(LW_SAMPLE_DIR))
            entries.push_back(std::move(e));
        MakeZip(served, entries);
    }

    // The field of /proc/<pid>/stat after the command: 'T' once stopped by a signal.
    static char ProcessState(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    }
    // Waits until the run has stopped itself (see stop_after_write.cpp); false when it
    // ended first.
    static bool Stopped(Child& run) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && run.Read(1))
            if (ProcessState(run.pid()) == 'T')
                return true;
        return false;
    }
};

// True while `sig`, sent to the process, has not yet been delivered to one of its threads.
bool Pending(pid_t pid, int sig) {
    const unsigned long long bit = 1ull << (sig - 1);
    auto pending = [bit](const fs::path& status, const std::string& field) {
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0)
                return (std::strtoull(line.c_str() + field.size(), nullptr, 16) & bit) != 0;
        return false;
    };
    fs::path proc = "/proc/" + std::to_string(pid);
    if (pending(proc / "status", "ShdPnd:"))
        return true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec))
        if (pending(task.path() / "status", "SigPnd:"))
            return true;
    return false;
}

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

class DisplayEnds : public Lifecycle, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayEnds, TheProcessEndsWithoutACrashAndCleansUpUnlessFatal) {
    const DisplayCase& c = GetParam();
    std::string kind = c.archive;
    std::vector<std::string> serverArgs{"--file", served.string()};
    if (kind == "sample") {
        ServeSample();
    } else if (kind == "big") {
        ServeBig();
    } else if (kind == "404") {
        serverArgs = {"--size", "5000", "--status", "404"};
    } else if (kind == "junk") {
        MakeZip(served, {{"../escape.js", "// out\n"}});
    } else {
        serverArgs = {"--size", "50000000", "--rate", "500000"};
    }
    ArchiveServerProcess server(serverArgs);
    XServer x;
    std::vector<std::string> env{ArchiveUrlEnv(server.url()), "QT_QPA_PLATFORM=xcb",
                                 "DISPLAY=" + x.display(), "LWTEST_REAL_BOXES=1"};
    if (kind == "big") {
        const std::vector<std::string> stop = StopAfterWriteEnv();
        env.insert(env.end(), stop.begin(), stop.end());
    }
    Child run(Installer(c.steps), Env(env));

    if (c.ready) {
        ASSERT_NE(run.WaitFor(c.ready), "") << run.Transcript();
        if (kind == "slow") {
            ASSERT_TRUE(ArchiveGrows(run, Archive())) << run.Transcript();
        }
        x.End();
    } else {
        // Unpacking runs on the user-interface thread: the program is held still once
        // the large entry has started, the display ends, and then it goes on.
        ASSERT_TRUE(Stopped(run)) << "unpacking never started\n" << run.Transcript();
        std::error_code ec;
        auto written = fs::file_size(ProposedDestination(home.documents()) / "Big.bin", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, kBigEntry) << "stopped after the entry, not in it";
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

// ---- Termination requests are the close box, or Finish where it is offered ----

// "click:back" from the Finish page returns to the Scripts page with the values
// written: a cancel there withdraws them and removes what was unpacked.
const char* const kScriptsRegistered =
    "page:107 click:next page:109 click:next page:110 check:0 check:1 click:next page:112 "
    "click:back page:110 dump";
// The Finish page, with the two scripts installed and registered.
const char* const kFinishPage =
    "page:107 click:next page:109 click:next page:110 check:0 check:1 click:next page:112 dump";

// What a cancelled run leaves: their values alone, no file of the run's, no archive.
void ExpectUndone(const Outcome& o) {
    EXPECT_FALSE(o.archive);
    EXPECT_EQ(o.key, kTheirs);
    for (const auto& [name, data] : o.documents)
        EXPECT_EQ(data, "<dir>") << name << " was left behind";
}

// What a finished run leaves: the two scripts registered beside their values, the
// files in place, no archive.
void ExpectInstalled(const Outcome& o) {
    EXPECT_FALSE(o.archive);
    EXPECT_EQ(o.key.size(), kTheirs.size() + 2) << "the scripts' values";
    std::size_t files = 0;
    for (const auto& entry : o.documents)
        files += entry.second != "<dir>";
    EXPECT_GE(files, 2u) << "the scripts' files";
}

struct SignalCase {
    const char* name;
    const char* archive; // "sample" or "slow"
    const char* steps;   // to the state; the driver then waits
    const char* ready;
    std::vector<int> signals; // sent once the state is reached, each once the last is delivered
    const char* button = "cancel"; // the button whose run the signals' run must match
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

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
    {"SigtermOnTheFinishPage", "sample", kFinishPage, "state|page=112", {SIGTERM}, "finish"},
    {"SighupOnTheFinishPage", "sample", kFinishPage, "state|page=112", {SIGHUP}, "finish"},
    {"SigintOnTheFinishPage", "sample", kFinishPage, "state|page=112", {SIGINT}, "finish"},
};

class TerminationRequest : public Lifecycle, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TerminationRequest, LeavesWhatItsButtonLeaves) {
    const SignalCase& c = GetParam();
    ServeSample();
    // The button is clicked where the signals would come: once the state is reached.
    Outcome clicked = Run(
        c.archive, c.steps, c.ready, [](Child&, const fs::path& go) { std::ofstream{go}; },
        std::string(" {go} click:") + c.button);
    Outcome signalled = Run(c.archive, c.steps, c.ready, [&](Child& run, const fs::path&) {
        // A second request arrives while the first one's cancel and clean-up run: only
        // once the first has reached its handler, or the two would be one.
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) {
                auto deadline = std::chrono::steady_clock::now() + 60s;
                while (Pending(run.pid(), c.signals[i - 1]) &&
                       std::chrono::steady_clock::now() < deadline && run.Read(1)) {
                }
                EXPECT_FALSE(Pending(run.pid(), c.signals[i - 1])) << run.Transcript();
            }
            ::kill(run.pid(), c.signals[i]);
        }
    });
    EXPECT_EQ(signalled, clicked);
    // The button itself did its work.
    EXPECT_EQ(signalled.status, 0);
    EXPECT_EQ(signalled.exitLine, "exit|0");
    if (std::string(c.button) == "finish")
        ExpectInstalled(signalled);
    else
        ExpectUndone(signalled);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, TerminationRequest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The display goes away: the run ends as its close box (or Finish) ends it ----

struct LostDisplayCase {
    const char* name;
    const char* archive; // "sample", "slow" or "404"
    const char* steps;   // to the state, on the X server
    const char* ready;
    const char* button;   // the button whose run it must match
    const char* refSteps; // to the same state for that run, offscreen, boxes answered
    const char* refReady;
};

void PrintTo(const LostDisplayCase& c, std::ostream* os) {
    *os << c.name;
}

const LostDisplayCase kLostDisplayCases[] = {
    {"StartPage", "sample", "page:107 dump", "state|page=107", "cancel", "page:107 dump",
     "state|page=107"},
    {"DuringATransfer", "slow", "page:107 click:next page:108 dump", "state|page=108", "cancel",
     "page:107 click:next page:108 dump", "state|page=108"},
    {"FolderPage", "sample", "page:107 click:next page:109 dump", "state|page=109", "cancel",
     "page:107 click:next page:109 dump", "state|page=109"},
    {"ScriptsPageWithValuesRegistered", "sample", kScriptsRegistered, "state|page=110", "cancel",
     kScriptsRegistered, "state|page=110"},
    {"WorkersErrorBoxOpen", "404", "page:107 click:next page:108 boxopen",
     "boxopen|The server answered 404", "cancel", "page:107 click:next page:108 waitbox dump",
     "state|page=108"},
    {"FinishPage", "sample", kFinishPage, "state|page=112", "finish", kFinishPage,
     "state|page=112"},
};

class LostDisplay : public Lifecycle, public ::testing::WithParamInterface<LostDisplayCase> {};

TEST_P(LostDisplay, LeavesWhatItsButtonLeavesWithStatus1) {
    const LostDisplayCase& c = GetParam();
    ServeSample();
    Outcome clicked = Run(
        c.archive, c.refSteps, c.refReady, [](Child&, const fs::path& go) { std::ofstream{go}; },
        std::string(" {go} click:") + c.button, {}, true);
    XServer x;
    Outcome lost = Run(
        c.archive, c.steps, c.ready, [&](Child&, const fs::path&) { x.End(); }, "",
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display(), "LWTEST_REAL_BOXES=1"}, true);
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.exitLine, "") << "the program's end came through exit()";
    EXPECT_FALSE(lost.archive);
    EXPECT_EQ(lost.key, clicked.key);
    EXPECT_EQ(lost.documents, clicked.documents);
    if (std::string(c.button) == "finish")
        ExpectInstalled(lost);
    else
        ExpectUndone(lost);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, LostDisplay, ::testing::ValuesIn(kLostDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that comes while the user-interface thread is busy in a handler (here
// unpacking, held still part way) closes the wizard once the handler has returned: as
// a Cancel on the Scripts page the handler leads to.
TEST_F(Lifecycle, ARequestDuringUnpackingCancelsOnceItIsDone) {
    ServeBig();
    Outcome clicked = Run(
        "sample", "page:107 click:next page:109 click:next page:110 dump", "state|page=110",
        [](Child&, const fs::path& go) { std::ofstream{go}; }, " {go} click:cancel");
    Outcome signalled = Run(
        "sample", "page:107 click:next page:109 dump click:next", "state|page=109",
        [&](Child& run, const fs::path&) {
            ASSERT_TRUE(Stopped(run)) << "unpacking never started\n" << run.Transcript();
            // Delivered once the process goes on, in the middle of the unpacking.
            ::kill(run.pid(), SIGTERM);
            ::kill(run.pid(), SIGCONT);
        },
        "", StopAfterWriteEnv());
    EXPECT_EQ(signalled, clicked);
    EXPECT_EQ(signalled.status, 0);
    EXPECT_EQ(signalled.exitLine, "exit|0");
    ExpectUndone(signalled);
}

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
