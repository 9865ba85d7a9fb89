// Download benchmark: the same 256 MiB body from lwarchived, fetched by the
// Download page's own worker (session, OpenURL, 1024-byte Reads into the
// archive file, the progress control after each chunk) and by `curl -s -o FILE
// URL`, interleaved. Prints the median of each, their ratio and the peak
// resident memory of the process that ran the wizard.
//
// Usage: bench_download [runs (default 7)] [bytes (default 268435456)]
#include "app/App.h"
#include "app/ArchiveUrl.h"
#include "appname.h"
#include "archive_server_process.h"
#include "pages/PageDownload.h"
#include "testhooks.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the Folder page: the moment it becomes active, the archive is
// complete and closed and the wizard has moved on by itself.
class FolderStandIn : public CMFCPropertyPage {
public:
    FolderStandIn() : CMFCPropertyPage(109) {}
    Clock::time_point reachedAt;
    BOOL OnSetActive() override {
        reachedAt = Clock::now();
        QTimer::singleShot(
            0, [this] { static_cast<CPropertySheet*>(GetParent())->PressButton(PSBTN_CANCEL); });
        return CMFCPropertyPage::OnSetActive();
    }
};

// The page's own path: the real Download page in a real wizard, its worker,
// its progress control and theApp.m_downloadFile, timed from Next on the first
// page to the moment the wizard reaches the next page.
double RunWorker(const std::string& url, fs::path* archive) {
    SetArchiveUrlForTesting(lw::FromUtf8(url));
    CString failure;
    lw::test::SetMessageBoxHook([&](const CString&, const CString& text, UINT) {
        failure = text;
        return IDOK;
    });
    CMFCPropertyPage start(107);
    CPageDownload download;
    FolderStandIn folder;
    CPropertySheet sheet;
    sheet.AddPage(&start);
    sheet.AddPage(&download);
    sheet.AddPage(&folder);
    sheet.SetWizardMode();
    theApp.m_pMainWnd = &sheet;
    Clock::time_point startedAt;
    QTimer::singleShot(0, [&] {
        startedAt = Clock::now();
        sheet.PressButton(PSBTN_NEXT);
    });
    sheet.DoModal();
    theApp.m_pMainWnd = nullptr;
    lw::test::SetMessageBoxHook(nullptr);
    if (!failure.IsEmpty() || folder.reachedAt == Clock::time_point{}) {
        std::fprintf(stderr, "worker failed: %s\n", lw::ToUtf8(failure.str()).c_str());
        std::exit(1);
    }
    *archive = theApp.m_zipPath.str();
    return std::chrono::duration<double>(folder.reachedAt - startedAt).count();
}

double RunCurl(const std::string& url, const fs::path& out) {
    std::string o = out.string();
    std::vector<std::string> args{"curl", "-s", "-o", o, url};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run curl\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        std::exit(1);
    }
    return seconds;
}

bool SameContent(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return fa.eof() && fb.eof();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u); // this process only: curl runs as a child
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    lw::SetAppName(L"LWScriptInstaller");
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    unsigned long long bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256ull << 20;
    if (runs < 1 || bytes == 0 || bytes > 0xFFFFFFFFull) {
        std::fprintf(stderr, "usage: bench_download [runs] [bytes < 4 GiB]\n");
        return 2;
    }
    // Both sides talk to 127.0.0.1 directly.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lwbench-download-XXXXXX";
    std::vector<char> dirName(pattern.begin(), pattern.end());
    dirName.push_back('\0');
    if (!::mkdtemp(dirName.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = dirName.data();
    fs::path workerOut, curlOut = dir / "curl.zip";
    // The page writes into the private temporary folder under TMPDIR.
    ::setenv("TMPDIR", dir.c_str(), 1);

    lwarchive::ArchiveServerProcess server({"--size", std::to_string(bytes)});
    std::string url = server.url();
    long baseline = PeakRssKiB();

    // One untimed round checks that both arrive whole and alike.
    RunWorker(url, &workerOut);
    RunCurl(url, curlOut);
    if (fs::file_size(workerOut) != bytes || !SameContent(workerOut, curlOut)) {
        std::fprintf(stderr, "the two downloads differ\n");
        return 1;
    }

    std::vector<double> worker, curl;
    for (int i = 0; i < runs; ++i) {
        fs::remove(curlOut);
        // Alternate who goes first, so neither always meets a warmer cache.
        if (i % 2 == 0) {
            worker.push_back(RunWorker(url, &workerOut));
            curl.push_back(RunCurl(url, curlOut));
        } else {
            curl.push_back(RunCurl(url, curlOut));
            worker.push_back(RunWorker(url, &workerOut));
        }
        std::printf("run %d: worker %.3f s, curl %.3f s\n", i + 1, worker.back(), curl.back());
        std::fflush(stdout);
    }
    fs::remove_all(dir);

    double w = Median(worker), c = Median(curl);
    std::printf("download of %llu bytes from lwarchived, median of %d interleaved runs\n", bytes,
                runs);
    std::printf("  page's worker (1024-byte Read -> file -> progress bar):  %.3f s (%.0f MiB/s)\n",
                w, bytes / w / (1 << 20));
    std::printf("  curl -s -o FILE URL:                                     %.3f s (%.0f MiB/s)\n",
                c, bytes / c / (1 << 20));
    std::printf("  ratio worker / curl: %.2f\n", w / c);
    std::printf("  worker peak resident memory: %.1f MiB (%.1f MiB before the first download)\n",
                PeakRssKiB() / 1024.0, baseline / 1024.0);
    return 0;
}
