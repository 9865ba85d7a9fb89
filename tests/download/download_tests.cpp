// The Download page in a real wizard against a real archive server on 127.0.0.1:
// what the user sees for each server behaviour, what lands on disk, and how the
// worker ends when the wizard is cancelled.
#include "app/App.h"
#include "app/ArchiveUrl.h"
#include "appname.h"
#include "archive_server_process.h"
#include "http.h"
#include "pages/PageDownload.h"
#include "testhooks.h"
#include "testsupport.h"
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using lwarchive::ArchiveServerProcess;

using namespace lwtest;

namespace {

// Stands in for the Folder page: notes what it finds when it becomes active.
class FolderStandIn : public CMFCPropertyPage {
public:
    FolderStandIn() : CMFCPropertyPage(109) {}
    bool reached = false;
    bool fileClosedOnArrival = false;
    std::uintmax_t sizeOnArrival = 0;
    BOOL OnSetActive() override {
        reached = true;
        fileClosedOnArrival = !theApp.m_downloadFile.IsOpen();
        std::error_code ec;
        sizeOnArrival = fs::file_size(theApp.m_zipPath.str(), ec);
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
        return CMFCPropertyPage::OnSetActive();
    }
};

class StartStandIn : public CMFCPropertyPage {
public:
    StartStandIn() : CMFCPropertyPage(107) {}
};

struct PageRun {
    std::vector<std::wstring> boxes;
    QString status;
    int progressPos = -1;
    int progressMax = -1;
    bool backEnabled = true, nextEnabled = true;
    int templateAtEnd = 0;
    bool reachedFolder = false;
    bool fileClosedOnArrival = false;
    std::uintmax_t sizeOnArrival = 0;
    double secondsToClose = 0;
};

// Runs Start -> Download -> (Folder) against `url`; `settled` says when to look. With
// `cancelOnceAt`, Cancel is pressed while the transfer runs, once the progress bar
// shows that many bytes (where the server holds the transfer).
PageRun RunDownload(const std::string& url, std::function<bool(const PageRun&)> settled,
                    std::optional<int> cancelOnceAt = std::nullopt) {
    PageRun run;
    SetArchiveUrlForTesting(lw::FromUtf8(url));
    lw::test::SetMessageBoxHook([&](const CString&, const CString& text, UINT) {
        run.boxes.push_back(text.str());
        return IDOK;
    });
    StartStandIn start;
    CPageDownload download;
    FolderStandIn folder;
    CPropertySheet sheet;
    sheet.AddPage(&start);
    sheet.AddPage(&download);
    sheet.AddPage(&folder);
    sheet.SetWizardMode();
    // The worker's error box is modal to the main window, as in the program.
    theApp.m_pMainWnd = &sheet;
    std::chrono::steady_clock::time_point cancelledAt;
    RunWizard(sheet, [&] {
        Button("next")->click();
        if (cancelOnceAt) {
            // The bar shows every byte the page has read: at the stall point the
            // transfer is held.
            auto bytes = [&] {
                CWnd* bar = download.GetDlgItem(1001);
                return bar ? static_cast<int>(bar->SendMessage(PBM_GETPOS)) : -1;
            };
            if (!QTest::qWaitFor([&] { return bytes() >= *cancelOnceAt || !run.boxes.empty(); },
                                 120000))
                ADD_FAILURE() << "the transfer never got to " << *cancelOnceAt << " bytes";
            cancelledAt = std::chrono::steady_clock::now();
            Button("cancel")->click();
            return;
        }
        if (!QTest::qWaitFor([&] { return folder.reached || !run.boxes.empty(); }, 120000))
            ADD_FAILURE() << "the download neither completed nor failed";
        QTest::qWait(100);
        auto* page = WizardDialog()->findChild<QWidget*>("page108");
        run.status = page->findChild<QLabel*>("ctl1000")->text();
        CWnd* bar = download.GetDlgItem(1001);
        run.progressPos = static_cast<int>(bar->SendMessage(PBM_GETPOS));
        run.progressMax = static_cast<int>(bar->SendMessage(PBM_GETRANGE, FALSE));
        run.backEnabled = Button("back")->isEnabled();
        run.nextEnabled = Button("next")->isEnabled();
        run.templateAtEnd = CurrentTemplate();
        (void)settled;
        Button("cancel")->click();
    });
    theApp.m_pMainWnd = nullptr;
    if (cancelOnceAt)
        run.secondsToClose =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelledAt).count();
    lw::test::SetMessageBoxHook(nullptr);
    run.reachedFolder = folder.reached;
    run.fileClosedOnArrival = folder.fileClosedOnArrival;
    run.sizeOnArrival = folder.sizeOnArrival;
    return run;
}

// After a failed transfer the page stays as it was, with only Cancel usable, and the
// worker has closed the partial file, so that the exit clean-up can remove it.
void ExpectPageStaysAfterFailure(const PageRun& run) {
    EXPECT_FALSE(run.reachedFolder);
    EXPECT_EQ(run.templateAtEnd, 108);
    EXPECT_EQ(run.status, QStringLiteral("Downloading LWScript.zip"));
    EXPECT_FALSE(run.backEnabled);
    EXPECT_FALSE(run.nextEnabled);
    EXPECT_FALSE(theApp.m_downloadFile.IsOpen());
}

std::string Body(const fs::path& archive) {
    return lwtest::ReadFile(archive);
}

// Runs a shell command of the test's own; fails the test when it fails. Every path in
// it is quoted with Q.
std::string Q(const fs::path& p) {
    return lwtest::ShellQuote(p.string());
}

void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Bytes that do not compress, so that a stored archive of them is about that large.
void WriteNoise(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    lwtest::WriteFile(path, bytes);
}

// A zip archive made by Info-ZIP zip holding `payload` bytes of noise, stored.
fs::path RealZip(const fs::path& dir, std::size_t payload) {
    fs::create_directories(dir);
    fs::path data = dir / "Summary.js", zip = dir / ("archive-" + std::to_string(payload) + ".zip");
    WriteNoise(data, payload);
    fs::remove(zip);
    Shell("cd " + Q(dir) + " && zip -q -0 " + Q(zip) + " Summary.js");
    return zip;
}

class DownloadPage : public ::testing::Test {
protected:
    // The temporary folder is named after the program.
    DownloadPage() { lw::SetAppName(L"LWScriptInstaller"); }
    lwtest::UserHome home;
    fs::path Archive() const {
        return home.tmp() / ("LWScriptInstaller-" + std::to_string(getuid())) / "LWScript.zip";
    }
};

TEST_F(DownloadPage, ServerBehavioursAndWhatTheUserSees) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        bool completes;
        std::uintmax_t bytesOnDisk;
        const wchar_t* boxContains; // for failures
    };
    const fs::path zip = RealZip(home.home() / "made", 300000),
                   small = RealZip(home.home() / "made", 7000);
    const std::uintmax_t zipSize = fs::file_size(zip), smallSize = fs::file_size(small);
    const Case cases[] = {
        {"an archive with its length", {"--file", zip.string()}, true, zipSize, nullptr},
        {"no Content-Length",
         {"--size", "5000", "--no-length"},
         false,
         0,
         L"The requested header was not found. (The server did not say how large the archive "
         L"is.)"},
        {"404 with a length", {"--size", "5000", "--status", "404"}, false, 0, L"404"},
        {"500 with a length", {"--size", "5000", "--status", "500"}, false, 0, L"500"},
        {"a body short of its length",
         {"--size", "50000", "--short", "20000"},
         false,
         20000,
         L"20000"},
        {"a reset mid-body", {"--size", "50000", "--reset-after", "10000"}, false, 10000, nullptr},
        {"a redirect", {"--file", small.string(), "--redirect", "SELF"}, true, smallSize, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.server;
        std::unique_ptr<ArchiveServerProcess> target;
        if (args.size() >= 2 && args[args.size() - 2] == "--redirect") {
            target = std::make_unique<ArchiveServerProcess>(
                std::vector<std::string>{"--file", small.string()});
            args.back() = target->url();
        }
        ArchiveServerProcess server(args);
        PageRun run = RunDownload(server.url(), nullptr);
        if (c.completes) {
            EXPECT_TRUE(run.boxes.empty()) << (run.boxes.empty() ? "" : lw::ToUtf8(run.boxes[0]));
            EXPECT_TRUE(run.reachedFolder);
            EXPECT_EQ(run.templateAtEnd, 109);
            EXPECT_EQ(run.status, QStringLiteral("Downloading LWScript.zip: Complete"));
            EXPECT_TRUE(run.fileClosedOnArrival);
            EXPECT_EQ(run.sizeOnArrival, c.bytesOnDisk);
            EXPECT_EQ(run.progressMax, static_cast<int>(c.bytesOnDisk));
            EXPECT_EQ(run.progressPos, static_cast<int>(c.bytesOnDisk));
            EXPECT_EQ(Body(Archive()).size(), c.bytesOnDisk);
        } else {
            ASSERT_EQ(run.boxes.size(), 1u);
            if (c.boxContains) {
                EXPECT_NE(run.boxes[0].find(c.boxContains), std::wstring::npos)
                    << lw::ToUtf8(run.boxes[0]);
            }
            EXPECT_LE(run.boxes[0].size(), 511u);
            ExpectPageStaysAfterFailure(run);
            EXPECT_EQ(fs::file_size(Archive()), c.bytesOnDisk);
        }
    }
}

TEST_F(DownloadPage, TemporaryFolderIsPrivateCreatedOnceAndTheOldArchiveIsEmptied) {
    ArchiveServerProcess server({"--size", "1000"});
    fs::remove_all(Archive().parent_path());
    RunDownload(server.url(), nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(Archive().parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(theApp.m_zipPath.str(), Archive().wstring());

    // A larger stale archive is emptied, not appended to or left longer.
    lwtest::WriteFile(Archive(), std::string(50000, 'x'));
    RunDownload(server.url(), nullptr);
    EXPECT_EQ(fs::file_size(Archive()), 1000u);
}

TEST_F(DownloadPage, APlantedLinkIsNeverWrittenThrough) {
    ArchiveServerProcess server({"--size", "1000"});
    fs::create_directories(Archive().parent_path());
    fs::permissions(Archive().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::path victim = home.home() / "victim.txt";
    lwtest::WriteFile(victim, "keep me");
    fs::create_symlink(victim, Archive());
    // Opening fails, which ends the program: in-process we can only see that the
    // victim is untouched, so this runs in a child process.
    pid_t pid = fork();
    if (pid == 0) {
        lw::test::SetMessageBoxHook([](const CString&, const CString&, UINT) { return IDOK; });
        RunDownload(server.url(), nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(lwtest::ReadFile(victim), "keep me");
}

// Promptly: long before the transfer's stall timeout, set long here, would end it.
// The stall point is a whole number of the page's reads (it reads in chunks of a
// power of two), so that the bar gets there once the server holds the transfer.
TEST_F(DownloadPage, CancelDuringAStalledTransferEndsTheWorkerPromptly) {
    constexpr int kStallSeconds = 120;
    constexpr int kHeldAt = 32768;
    ArchiveServerProcess server({"--size", "1000000", "--stall-after", std::to_string(kHeldAt)});
    lw::test::SetTransferStallSeconds(kStallSeconds);
    PageRun run = RunDownload(server.url(), nullptr, /*cancelOnceAt=*/kHeldAt);
    lw::test::SetTransferStallSeconds(0);
    EXPECT_LT(run.secondsToClose, kStallSeconds / 4);
    // No box about the aborted transfer after the wizard has gone.
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_FALSE(theApp.m_downloadFile.IsOpen());
}

// A stall and a shortage of memory end like every other failed transfer: one box
// with the platform's text, the page stays with only Cancel usable, and the
// partial archive is closed so that the exit clean-up can remove it.
TEST_F(DownloadPage, StallsAndShortageOfMemoryAreFailedTransfersWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::function<void()> arrange, restore;
        std::wstring box;
    };
    // The mechanism is the same at 30 seconds; a whole-program run below waits that long.
    auto shortStall = [] { lw::test::SetTransferStallSeconds(2); };
    auto defaultStall = [] { lw::test::SetTransferStallSeconds(0); };
    // No real shortage can be arranged for one allocation: the layer's test hook
    // makes the transfer's allocation fail as it would.
    auto noMemory = [] { lw::test::FailNextTransferAllocations(1); };
    auto memoryBack = [] { lw::test::FailNextTransferAllocations(0); };
    const Case cases[] = {
        {"a server that accepts and answers nothing",
         {"--size", "5000", "--silent"},
         shortStall,
         defaultStall,
         L"The operation timed out. (Nothing arrived from the server for 2 seconds.)"},
        {"out of memory in the worker",
         {"--size", "5000"},
         noMemory,
         memoryBack,
         L"Not enough memory is available to complete the operation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveServerProcess server(c.server);
        c.arrange();
        PageRun run = RunDownload(server.url(), nullptr);
        c.restore();
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0], c.box);
        ExpectPageStaysAfterFailure(run);
        EXPECT_EQ(fs::file_size(Archive()), 0u);
    }
}

// ---- Whole-program runs: the exit status and the exit-time clean-up ----

// A stalled server as a user meets it: the box with the timeout text, the page
// stays, and Cancel then ends the program with the partial archive removed. The
// first case waits the real 30 seconds of the shipped program.
TEST_F(DownloadPage, WholeProgramStalledServerGivesTheTimeoutBoxAndTheArchiveGoesAtExit) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> env;
        const char* box;
    };
    const Case cases[] = {
        {"headers and ten bytes, then nothing (30 seconds)",
         {"--size", "100000", "--stall-after", "10"},
         {},
         "box|LWScriptInstaller|The operation timed out. (Nothing arrived from the server for 30 "
         "seconds.)|16"},
        {"accepted, never answered",
         {"--size", "100000", "--silent"},
         {"LWTEST_STALL_SECONDS=2"},
         "box|LWScriptInstaller|The operation timed out. (Nothing arrived from the server for 2 "
         "seconds.)|16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveServerProcess server(c.server);
        std::vector<std::string> env = c.env;
        env.push_back("LWTEST_ARCHIVE_URL=" + server.url());
        lwtest::ProgramRun r =
            RunDriverSteps(env, Words("page:107 click:next page:108 waitbox dump click:cancel"));
        EXPECT_EQ(r.Line("box|"), c.box) << r.output;
        EXPECT_EQ(r.Line("state|"), "state|page=108|back=0|next=0|finish=0|cancel=1|ctl1000="
                                    "Downloading LWScript.zip")
            << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(fs::exists(Archive()));
        EXPECT_TRUE(fs::is_directory(Archive().parent_path()));
    }
}

// libcurl is loaded when the transfer starts: a machine where it cannot be loaded
// (here a damaged copy found first) still shows the wizard, and the Download page
// fails with a box that names the library and what was wrong with it.
TEST_F(DownloadPage, WholeProgramWithADamagedLibcurlFailsTheTransferWithABox) {
    fs::path libs = home.home() / "libs";
    fs::create_directories(libs);
    lwtest::WriteFile(libs / "libcurl.so.4", "not a library");
    ArchiveServerProcess server({"--file", RealZip(home.home() / "made", 1000).string()});
    lwtest::ProgramRun r =
        RunDriverSteps({"LD_LIBRARY_PATH=" + libs.string(), "LWTEST_ARCHIVE_URL=" + server.url()},
                       Words("page:107 click:next page:108 waitbox dump click:cancel"));
    const std::string box = r.Line("box|");
    EXPECT_EQ(box.rfind("box|LWScriptInstaller|An internal error occurred in the internet "
                        "transfer. (",
                        0),
              0u)
        << r.output;
    EXPECT_NE(box.find("/libcurl.so.4: file too short)|16"), std::string::npos) << r.output;
    EXPECT_EQ(r.Line("state|"), "state|page=108|back=0|next=0|finish=0|cancel=1|ctl1000="
                                "Downloading LWScript.zip")
        << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(DownloadPage, WholeProgramDownloadsReachesTheFolderPageAndRemovesTheArchiveAtExit) {
    ArchiveServerProcess server({"--file", RealZip(home.home() / "made", 200000).string()});
    lwtest::ProgramRun r = RunDriver("LWTEST_ARCHIVE_URL=" + server.url(),
                                     "page:107 click:next page:109 dump click:cancel");
    EXPECT_NE(r.output.find("state|page=109|back=0|next=1"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("box|"), std::string::npos) << r.output;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(Archive()));
}

// Python's zipfile writing `names` (one line of content each) into `zip`: the one
// producer that writes names no file here can have.
void PythonZip(const fs::path& zip, const std::vector<std::string>& names) {
    fs::create_directories(zip.parent_path());
    std::string list;
    for (const std::string& n : names)
        list += (list.empty() ? "" : ",") + ("'" + n + "'");
    Shell(lwtest::ShellQuote(lwtest::Python()) +
          " -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
          "[z.writestr(n, '// ' + n + chr(10)) for n in [" +
          list + "]]; z.close()\" " + Q(zip));
}

// The check that finds a body to be an archive records how much it unpacks, for the
// Folder page; a refused archive leaves 0, not what an earlier one declared.
TEST_F(DownloadPage, TheCheckRecordsTheUnpackedSizeOrZero) {
    const fs::path made = home.home() / "made";
    {
        ArchiveServerProcess server({"--file", RealZip(made, 200000).string()});
        PageRun run = RunDownload(server.url(), nullptr);
        ASSERT_TRUE(run.reachedFolder) << (run.boxes.empty() ? "" : lw::ToUtf8(run.boxes[0]));
        EXPECT_EQ(theApp.m_unpackedSize, 200000u);
    }
    const std::string tooLong(256, 'n');
    PythonZip(made / "long.zip", {"Summary.js", tooLong + ".js"});
    ArchiveServerProcess server({"--file", (made / "long.zip").string()});
    PageRun run = RunDownload(server.url(), nullptr);
    ExpectPageStaysAfterFailure(run);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0],
              L"The archive holds a name this system cannot hold.\r\nArchive entry: " +
                  lw::FromUtf8(tooLong) + L".js (a name longer than 255 bytes)");
    EXPECT_EQ(theApp.m_unpackedSize, 0u);
}

// An archive with a name longer than a file here can have (the component, not the
// path, counts): the transfer fails on the Download page naming the entry, nothing is
// made in Documents, and Cancel ends with status 0, the archive removed. 255 bytes pass.
TEST_F(DownloadPage, WholeProgramANameTooLongForTheFileSystemIsAFailedTransfer) {
    const fs::path made = home.home() / "made";
    const std::string longest(255, 'n');
    struct Case {
        const char* name;
        std::string entry;
        bool refused;
    } cases[] = {
        {"a 256-byte file name", longest + "x", true},
        {"a 256-byte folder name", "Library/" + longest + "x/util.js", true},
        {"255 bytes", longest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PythonZip(made / "names.zip", {"Summary.js", c.entry});
        ArchiveServerProcess server({"--file", (made / "names.zip").string()});
        lwtest::ProgramRun r =
            RunDriver("LWTEST_ARCHIVE_URL=" + server.url(),
                      c.refused ? "page:107 click:next page:108 waitbox dump click:cancel"
                                : "page:107 click:next page:109 dump click:cancel");
        if (c.refused) {
            EXPECT_EQ(r.Line("box|"), "box|LWScriptInstaller|The archive holds a name this system "
                                      "cannot hold.\\r\\nArchive entry: " +
                                          c.entry + " (a name longer than 255 bytes)|16")
                << r.output;
            EXPECT_EQ(r.Line("state|"), "state|page=108|back=0|next=0|finish=0|cancel=1|ctl1000="
                                        "Downloading LWScript.zip")
                << r.output;
        } else {
            EXPECT_EQ(r.Line("box|"), "") << r.output;
            EXPECT_EQ(r.Line("state|").rfind("state|page=109|", 0), 0u) << r.output;
        }
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(fs::exists(Archive()));
        EXPECT_TRUE(!fs::exists(home.documents()) || fs::is_empty(home.documents()));
    }
}

// What servers send in place of the archive, each with a status of 200 and the
// whole body: the page must not call it complete, since the Scripts page could
// not unpack it. Each is a box naming what came, the page stays, Cancel ends with
// status 0, the archive is removed and nothing was made in Documents.
TEST_F(DownloadPage, WholeProgramABodyThatIsNoZipArchiveIsAFailedTransfer) {
    const fs::path made = home.home() / "made";
    const fs::path zip = RealZip(made, 200000);
    lwtest::WriteFile(made / "error.html",
                      "<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>\n");
    Shell("gzip -c -n " + Q(zip) + " > " + Q(made / "gzipped.zip"));
    // zip -s: the first part (.z01) is what a server holding only that part sends.
    Shell("cd " + Q(made) + " && zip -q -0 -s 64k split.zip Summary.js");
    lwtest::WriteFile(made / "stub", std::string(4096, '\x7f'));
    // A self-extractor's stub put in front without `zip -A`: every offset is off.
    Shell("cat " + Q(made / "stub") + " " + Q(zip) + " > " + Q(made / "stubbed.zip"));
    // The central directory cut off, and a local header naming another file than the
    // directory does: both fail the same bind the Scripts page would do.
    Shell("head -c -200 " + Q(zip) + " > " + Q(made / "cut.zip"));
    Shell("cd " + Q(made) + " && printf '// a\\n' > Summary.js && printf '// b\\n' > Other.js && " +
          "zip -q named.zip Summary.js Other.js && python3 -c \"import sys; p = sys.argv[1]; " +
          "b = bytearray(open(p, 'rb').read()); i = b.index(b'Other.js'); b[i + 7] = ord('z'); " +
          "open(p, 'wb').write(b)\" named.zip");
    auto sizeOf = [&](const char* name) { return std::to_string(fs::file_size(made / name)); };
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::string box;
    };
    const Case cases[] = {
        {"an HTML page",
         {"--file", (made / "error.html").string(), "--content-type", "text/html; charset=utf-8"},
         "(What came: " + sizeOf("error.html") + " bytes, Content-Type: text/html; charset=utf-8)"},
        {"the archive gzip-encoded",
         {"--file", (made / "gzipped.zip").string(), "--content-encoding", "gzip"},
         "(What came: " + sizeOf("gzipped.zip") +
             " bytes, Content-Type: application/zip, Content-Encoding: gzip)"},
        {"an empty body", {"--size", "0"}, "(What came: 0 bytes, Content-Type: application/zip)"},
        {"the first part of a split archive",
         {"--file", (made / "split.z01").string()},
         "(What came: 65536 bytes, Content-Type: application/zip)"},
        {"an archive behind an unadjusted stub",
         {"--file", (made / "stubbed.zip").string()},
         "(What came: " + sizeOf("stubbed.zip") + " bytes, Content-Type: application/zip)"},
        {"an archive whose central directory is cut off",
         {"--file", (made / "cut.zip").string()},
         "(What came: " + sizeOf("cut.zip") + " bytes, Content-Type: application/zip)"},
        {"an archive whose local header names another file",
         {"--file", (made / "named.zip").string()},
         "(What came: " + sizeOf("named.zip") + " bytes, Content-Type: application/zip)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveServerProcess server(c.server);
        lwtest::ProgramRun r = RunDriver("LWTEST_ARCHIVE_URL=" + server.url(),
                                         "page:107 click:next page:108 waitbox dump click:cancel");
        EXPECT_EQ(r.Line("box|"),
                  "box|LWScriptInstaller|The server did not send a zip archive. " + c.box + "|16")
            << r.output;
        EXPECT_EQ(r.Line("state|"), "state|page=108|back=0|next=0|finish=0|cancel=1|ctl1000="
                                    "Downloading LWScript.zip")
            << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(fs::exists(Archive()));
        EXPECT_TRUE(!fs::exists(home.documents()) || fs::is_empty(home.documents()));
    }
}

TEST_F(DownloadPage, WholeProgramCancelDuringTheTransferRemovesThePartialArchive) {
    // The server holds the transfer after 200000 bytes; the program's file gathers
    // writes in 64 KiB, so the partial archive shows bytes well before that point.
    ArchiveServerProcess server({"--size", "1000000", "--stall-after", "200000"});
    // Cancel waits for the go-ahead file, made once the partial archive holds bytes
    // (or, were that never seen, after two minutes, and the check below says so).
    const fs::path go = home.home() / "go";
    std::uintmax_t largest = 0;
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (largest == 0 && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            std::uintmax_t size = fs::file_size(Archive(), ec);
            if (!ec)
                largest = size;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lwtest::WriteFile(go, "");
    });
    lwtest::ProgramRun r = RunDriverSteps(
        {"LWTEST_ARCHIVE_URL=" + server.url()},
        {"page:107", "click:next", "page:108", "waitfile:" + go.string(), "click:cancel"});
    watcher.join();
    EXPECT_GT(largest, 0u) << "no partial archive was seen";
    EXPECT_LT(largest, 1000000u);
    EXPECT_EQ(r.output.find("box|"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("exit|0"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(DownloadPage, WholeProgramTemporaryPathTooLongEndsWithTheMessageAndStatusOne) {
    fs::path deep = home.tmp();
    while (deep.string().size() < 300)
        deep /= std::string(40, 'd');
    fs::create_directories(deep);
    ArchiveServerProcess server({"--size", "100"});
    lwtest::ProgramRun r =
        RunDriverSteps({"TMPDIR=" + deep.string(), "LWTEST_ARCHIVE_URL=" + server.url()},
                       Words("page:107 click:next"));
    EXPECT_NE(r.output.find("box|LWScriptInstaller|Could not create local file LWScript.zip|16"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("exit|"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

} // namespace
