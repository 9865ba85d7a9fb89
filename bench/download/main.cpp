// Download benchmark: the same 256 MiB archive from lwarchived, fetched by the
// Download page's own worker (session, OpenURL, 1024-byte Reads into the
// archive file, the progress control after each chunk, the check that it is a
// zip archive) and by `curl -s -o FILE URL`, interleaved. Prints the median of
// each, their ratio and the peak resident memory of the process that ran the
// wizard. The archive is made at start: one stored entry of random bytes, the
// whole file exactly the size asked for. A transfer that fails or does not end
// within two minutes ends the run with status 1 and says why.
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
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough for any body this takes on a loaded machine; only turns a hang into
// a failure.
constexpr int kDeadlineSeconds = 120;

// What a failure leaves behind goes with it: the server and the temporary folder.
std::unique_ptr<lwarchive::ArchiveServerProcess> g_server;
fs::path g_dir;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_download: %s\n", why.c_str());
    std::fflush(stderr);
    g_server.reset();
    std::error_code ignored;
    if (!g_dir.empty())
        fs::remove_all(g_dir, ignored);
    std::_Exit(1);
}

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A zip archive of `bytes` bytes in all: one stored entry of random (incompressible)
// bytes, so that what goes over the wire is the size measured and the Download
// page's check sees a real archive.
void MakeArchive(const fs::path& path, unsigned long long bytes) {
    const std::string name = "LWScript/body.bin";
    const unsigned long long overhead = 30 + name.size() + 46 + name.size() + 22;
    if (bytes <= overhead)
        Fail("the body must be larger than " + std::to_string(overhead) + " bytes");
    const std::uint32_t size = static_cast<std::uint32_t>(bytes - overhead);
    std::ofstream out(path, std::ios::binary);
    auto header = [&](std::uint32_t crc) {
        std::string h;
        Put32(h, 0x04034b50);
        Put16(h, 10);   // version needed: 1.0, stored
        Put16(h, 0);    // flags
        Put16(h, 0);    // stored
        Put16(h, 0);    // time
        Put16(h, 0x21); // date: 1980-01-01
        Put32(h, crc);
        Put32(h, size);
        Put32(h, size);
        Put16(h, static_cast<std::uint32_t>(name.size()));
        Put16(h, 0);
        return h + name;
    };
    std::string local = header(0); // the CRC is written once the data is known
    out.write(local.data(), static_cast<std::streamsize>(local.size()));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<unsigned char> chunk(1 << 20);
    std::uint32_t crc = 0;
    for (std::uint32_t left = size; left > 0;) {
        const std::uint32_t n =
            std::min<std::uint32_t>(left, static_cast<std::uint32_t>(chunk.size()));
        for (std::uint32_t i = 0; i < n; i += 8) {
            state ^= state << 13; // xorshift64
            state ^= state >> 7;
            state ^= state << 17;
            for (std::uint32_t k = 0; k < 8 && i + k < n; ++k)
                chunk[i + k] = static_cast<unsigned char>(state >> (8 * k));
        }
        crc = Crc32(crc, chunk.data(), n);
        out.write(reinterpret_cast<const char*>(chunk.data()), n);
        left -= n;
    }
    std::string central;
    Put32(central, 0x02014b50);
    Put16(central, 0x031E); // made by: Unix, 3.0
    central += header(crc).substr(4, 26);
    Put16(central, 0);           // comment length
    Put16(central, 0);           // disk
    Put16(central, 0);           // internal attributes
    Put32(central, 0644u << 16); // external: a regular file
    Put32(central, 0);           // local header's offset
    central += name;
    std::string end;
    Put32(end, 0x06054b50);
    Put32(end, 0); // disks
    Put16(end, 1);
    Put16(end, 1);
    Put32(end, static_cast<std::uint32_t>(central.size()));
    Put32(end, static_cast<std::uint32_t>(local.size() + size));
    Put16(end, 0);
    out.write(central.data(), static_cast<std::streamsize>(central.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
    local = header(crc);
    out.seekp(0);
    out.write(local.data(), static_cast<std::streamsize>(local.size()));
    out.close();
    if (!out || fs::file_size(path) != bytes)
        Fail("cannot write the archive " + path.string());
}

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
    // A failed transfer shows a box and the page stays: nothing would end the run.
    lw::test::SetMessageBoxHook([](const CString&, const CString& text, UINT) -> int {
        Fail("the worker's transfer failed: " + lw::ToUtf8(text.str()));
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
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] {
        Fail("the worker did not reach the Folder page within " + std::to_string(kDeadlineSeconds) +
             " s");
    });
    deadline.start(kDeadlineSeconds * 1000);
    sheet.DoModal();
    deadline.stop();
    theApp.m_pMainWnd = nullptr;
    lw::test::SetMessageBoxHook(nullptr);
    if (folder.reachedAt == Clock::time_point{})
        Fail("the wizard ended before the Folder page");
    *archive = theApp.m_zipPath.str();
    return std::chrono::duration<double>(folder.reachedAt - startedAt).count();
}

double RunCurl(const std::string& url, const fs::path& out) {
    std::string o = out.string();
    std::vector<std::string> args{
        "curl", "-s", "-f", "--max-time", std::to_string(kDeadlineSeconds), "-o", o, url};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        Fail("cannot run curl");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("curl failed (wait status " + std::to_string(status) + ")");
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
    g_dir = dirName.data();
    const fs::path dir = g_dir;
    fs::path workerOut, curlOut = dir / "curl.zip", served = dir / "LWScript.zip";
    MakeArchive(served, bytes);
    // The page writes into the private temporary folder under TMPDIR.
    ::setenv("TMPDIR", dir.c_str(), 1);

    try {
        g_server = std::make_unique<lwarchive::ArchiveServerProcess>(
            std::vector<std::string>{"--file", served.string()});
    } catch (const std::exception& e) {
        Fail(std::string("cannot start lwarchived: ") + e.what());
    }
    std::string url = g_server->url();
    long baseline = PeakRssKiB();

    // One untimed round checks that both arrive whole and alike.
    RunWorker(url, &workerOut);
    RunCurl(url, curlOut);
    if (fs::file_size(workerOut) != bytes || !SameContent(workerOut, curlOut) ||
        !SameContent(workerOut, served))
        Fail("the downloads differ from the archive served");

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
    g_server.reset();
    fs::remove_all(dir);

    double w = Median(worker), c = Median(curl);
    std::printf(
        "download of a %llu-byte zip archive from lwarchived, median of %d interleaved runs\n",
        bytes, runs);
    std::printf("  page's worker (1024-byte Read -> file -> progress bar):  %.3f s (%.0f MiB/s)\n",
                w, bytes / w / (1 << 20));
    std::printf("  curl -s -o FILE URL:                                     %.3f s (%.0f MiB/s)\n",
                c, bytes / c / (1 << 20));
    std::printf("  ratio worker / curl: %.2f\n", w / c);
    std::printf("  worker peak resident memory: %.1f MiB (%.1f MiB before the first download)\n",
                PeakRssKiB() / 1024.0, baseline / 1024.0);
    return 0;
}
