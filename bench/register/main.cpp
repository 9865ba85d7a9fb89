// Registration benchmark: the Scripts page, shown in a real wizard on the offscreen
// platform, unpacks an archive of 1,000 scripts and lists them; all are checked, and
// the page's own RegisterCheckedScripts writes them into the SQLite store of a
// temporary HOME. Each run starts from an empty key. Prints the median of the runs.
// No other program writes this store's Script<n> values, so there is no peer to
// compare with; the output says so.
//
// Usage: bench_register [runs (default 7)]
#include "app/App.h"
#include "pages/PageScripts.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScripts = 1000;

bool MakeArchive(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return false;
    std::vector<std::string> bodies;
    bodies.reserve(kScripts);
    for (int i = 0; i < kScripts; ++i) {
        bodies.push_back("// script " + std::to_string(i) + "\nfunction run() { return " +
                         std::to_string(i * 7919) + "; }\n");
        std::string name = "Script Number " + std::to_string(i + 1) + ".js";
        zip_source_t* src = zip_source_buffer(za, bodies.back().data(), bodies.back().size(), 0);
        if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
    }
    return zip_close(za) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Opens the page's registration to the benchmark.
class BenchPage : public CPageScripts {
public:
    int Items() const { return m_list.GetItemCount(); }
    void CheckAll() { OnCheckAll(); }
    // One registration from the state of a first Next: nothing registered yet.
    double RegisterSeconds(std::size_t* written) {
        m_addedValueNames.clear();
        RegDeleteTreeW(HKEY_CURRENT_USER, kScriptsKeyPath);
        Clock::time_point start = Clock::now();
        std::vector<int> registered = RegisterCheckedScripts();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        *written = registered.size();
        return seconds;
    }
};

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string tmpl = (fs::temp_directory_path() / "lwbench-register-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    // The store lands in $XDG_CONFIG_HOME/registry/user.db: a fresh one here.
    setenv("HOME", work.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / ".config").c_str(), 1);
    fs::create_directories(work / "Scripts");
    if (!MakeArchive(work / "LWScript.zip")) {
        std::fprintf(stderr, "cannot write the archive\n");
        return 1;
    }
    theApp.m_zipPath = CString((work / "LWScript.zip").wstring());
    theApp.m_scriptFolder = CString((work / "Scripts").wstring());

    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    BenchPage page;
    CPropertySheet sheet;
    sheet.AddPage(&page);
    sheet.SetWizardMode();

    std::vector<double> times;
    std::size_t written = 0;
    int listed = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget* wizard = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("wizard") && w->isVisible())
                wizard = w;
        if (!wizard)
            return;
        timer.stop();
        listed = page.Items();
        page.CheckAll();
        page.RegisterSeconds(&written); // warm-up: caches, the store's first pages
        for (int i = 0; i < runs; ++i)
            times.push_back(page.RegisterSeconds(&written));
        wizard->findChild<QPushButton*>("cancel")->click();
    });
    timer.start(5);
    sheet.DoModal(); // Cancel withdraws the values and removes the unpacked files
    std::error_code ec;
    fs::remove_all(work, ec);

    if (listed != kScripts || written != static_cast<std::size_t>(kScripts)) {
        std::fprintf(stderr, "listed %d and registered %zu scripts; expected %d\n", listed, written,
                     kScripts);
        return 1;
    }
    double median = Median(times);
    std::printf("Registering %d checked scripts (RegisterCheckedScripts, a list of %d items, the "
                "SQLite store), %d runs:\n",
                kScripts, listed, runs);
    std::printf("  median %.1f ms (min %.1f, max %.1f), %.1f us per script\n", median * 1e3,
                *std::min_element(times.begin(), times.end()) * 1e3,
                *std::max_element(times.begin(), times.end()) * 1e3, median * 1e6 / kScripts);
    std::printf("  peer: none. No other program writes Script<n> values into this store, so "
                "there is no figure to compare with and no ratio.\n");
    return 0;
}
