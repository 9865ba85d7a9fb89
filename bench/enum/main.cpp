// Enumeration benchmark: one key of the store holding 1,000, 10,000 and 50,000
// Script<n> values, listed by the store inspector (lwreg query), by the substitute
// host (lwhost, which also parses each value and looks for its file) and by a bare
// RegEnumValueW loop that fetches each name and its data. The sqlite3 shell reading
// the same rows straight from the file is the floor: what reading them costs at all.
// Runs are interleaved; each figure is the median. A run that exceeds the time cap is
// stopped, reported as "> cap", and that tool is not tried at the larger sizes.
//
// Usage: bench_enum [runs (default 5)] [cap in seconds (default 60)] [sizes, e.g. 1000,50000]
#include "cstring.h"
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The lwreg command in main spells out this same key in its HKCU form, so the two must change
// together.
constexpr const wchar_t* kKey = L"Software\\Velmora\\Lumenwright\\Scripts";

// Sorts its own copy, so the caller's order stays. An even count averages the two middle values:
// 1, 2, 3, 10 gives 2.5. The vector must not be empty, which Cell checks first.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs argv with its standard output in `out`; the seconds it took, or nullopt when
// it ran past `cap` (it is killed then) or failed.
std::optional<double> TimeChild(const std::vector<std::string>& argv, const fs::path& out,
                                double cap) {
    // Started before the fork, so the time includes starting the process.
    Clock::time_point start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Output goes to a file, so the child never waits for a reader. Truncating drops the
        // previous run's lines, which CountLines would otherwise count again.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when the exec fails. _exit leaves alone the output buffers copied from the
        // parent, which would otherwise be printed twice, and the nonzero status makes the parent
        // report a failure.
        _exit(127);
    }
    int status = 0;
    while (true) {
        // A wait that does not block lets the loop check the cap between polls.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // SIGKILL cannot be caught, so the blocking wait that follows returns soon and reaps the
        // child.
        if (std::chrono::duration<double>(Clock::now() - start).count() > cap) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        // The pause keeps the parent from taking processor time from the child; an exit may be
        // noticed about 2 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        return std::nullopt;
    }
    return seconds;
}

// Counts matching lines, not matches: a line holding the text twice adds one. A file that cannot
// be opened counts as 0.
std::size_t CountLines(const fs::path& file, const std::string& containing) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return 0;
    std::size_t n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f))
        n += std::strstr(line, containing.c_str()) != nullptr;
    std::fclose(f);
    return n;
}

// The bare loop: every name and its data, growing the buffers as a careful caller does.
std::optional<double> TimeEnumLoop(std::size_t expected, double cap) {
    Clock::time_point start = Clock::now();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key))
        return std::nullopt;
    std::vector<wchar_t> name(64);
    std::vector<BYTE> data(256);
    std::size_t count = 0;
    for (DWORD index = 0;;) {
        // The call overwrites both lengths with what it used, so they are set back to the full
        // buffer sizes before each try.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD type = 0, size = static_cast<DWORD>(data.size());
        LSTATUS rc =
            RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
        if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS))
            break;
        if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            // The index stays, so the same value is read again. Taking the maximum keeps one
            // buffer from shrinking when only the other was too small. Fill's value 50000 has an
            // 11-character name and 126 bytes of data, so the starting sizes already hold it.
            name.resize(std::max<std::size_t>(name.size(), nameLength + 1));
            data.resize(std::max<std::size_t>(data.size(), size));
            continue;
        }
        if (rc) {
            RegCloseKey(key);
            return std::nullopt;
        }
        ++count;
        ++index;
        // Reading the clock only once in 256 values keeps its cost out of the figure.
        if (index % 256 == 0 && std::chrono::duration<double>(Clock::now() - start).count() > cap) {
            RegCloseKey(key);
            return std::nullopt;
        }
    }
    RegCloseKey(key);
    // A short or overlong listing gives no time, since it would not compare with the others.
    if (count != expected) {
        std::fprintf(stderr, "the loop saw %zu values, not %zu\n", count, expected);
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Removes the whole Software branch of the current user first, so no values of an earlier size
// remain. main must therefore have pointed HOME and XDG_CONFIG_HOME at its temporary folder before
// this is called. The removal is not part of the time.
bool Fill(std::size_t count, double* seconds) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software");
    Clock::time_point start = Clock::now();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr))
        return false;
    for (std::size_t i = 1; i <= count; ++i) {
        std::wstring n = std::to_wstring(i);
        std::wstring name = L"Script" + n;
        // Two quoted fields, a name and a path. main expects lwhost to report each of these files
        // as missing.
        std::wstring text =
            L"\"Script " + n + L"\",\"/home/user/Documents/LWScript/Script " + n + L".js\"";
        if (RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2))) {
            RegCloseKey(key);
            return false;
        }
    }
    RegCloseKey(key);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

// An unset PATH finds nothing, and empty entries are skipped.
bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// One row of the printed table: how to run the tool, and one cell for each size so far.
struct Tool {
    using Run = std::function<std::optional<double>(std::size_t count, double cap)>;
    Tool(const char* t, Run r) : title(t), run(std::move(r)) {}
    const char* title;
    Run run;              // one timed run; nullopt when it failed or ran past the cap
    bool stopped = false; // ran past the cap at a smaller size
    std::vector<std::string> cells;
};

// Going over the cap outranks the times already taken, so a tool stopped in its third run shows no
// median of the first two. A median of 0.05 s over 10,000 values prints as "50 ms (5.0 us)".
std::string Cell(const std::vector<double>& times, bool over, double cap, std::size_t count) {
    char text[64];
    if (over)
        std::snprintf(text, sizeof text, "> %.0f s", cap);
    else if (times.empty())
        std::snprintf(text, sizeof text, "-");
    else
        std::snprintf(text, sizeof text, "%.0f ms (%.1f us)", Median(times) * 1e3,
                      Median(times) * 1e6 / static_cast<double>(count));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to one run.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    double cap = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 60.0;
    std::vector<std::size_t> sizes = {1000, 10000, 50000};
    if (argc > 3) {
        sizes.clear();
        std::stringstream list(argv[3]);
        for (std::string item; std::getline(list, item, ',');)
            sizes.push_back(std::stoul(item));
    }

    std::string tmpl = (fs::temp_directory_path() / "lwbench-enum-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    // Set before the first registry call and inherited by the children, so that the writer, the
    // loop and the tools share one store.
    setenv("HOME", work.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / ".config").c_str(), 1);
    const fs::path out = work / "out.txt";
    const std::string db = (work / ".config" / "registry" / "user.db").string();
    bool failed = false;

    std::vector<Tool> tools;
    tools.emplace_back("lwreg query", [&](std::size_t count, double limit) {
        auto t = TimeChild({LWREG_PATH, "query", "HKCU\\Software\\Velmora\\Lumenwright\\Scripts"},
                           out, limit);
        // A wrong count marks the whole benchmark as failed, but the time is still kept and shown.
        if (t && CountLines(out, "    REG_SZ    ") != count)
            failed = true, std::fprintf(stderr, "lwreg listed too few\n");
        return t;
    });
    tools.emplace_back("lwhost", [&](std::size_t count, double limit) {
        auto t = TimeChild({LWHOST_PATH}, out, limit);
        if (t && CountLines(out, " [file missing]") != count)
            failed = true, std::fprintf(stderr, "lwhost listed too few\n");
        return t;
    });
    tools.emplace_back("RegEnumValueW loop",
                       [&](std::size_t count, double limit) { return TimeEnumLoop(count, limit); });
    // The shell is optional: without it the table just lacks this row.
    if (OnPath("sqlite3"))
        tools.emplace_back("sqlite3 shell (floor)", [&](std::size_t, double limit) {
            // hex makes the stored bytes printable, and the rowid order follows the table itself,
            // so no sort adds to the floor.
            return TimeChild({"sqlite3", db,
                              "SELECT name, type, hex(data) FROM vals "
                              "ORDER BY rowid"},
                             out, limit);
        });

    std::vector<std::string> writeCells;
    for (std::size_t count : sizes) {
        double fill = 0;
        if (!Fill(count, &fill)) {
            std::fprintf(stderr, "cannot write %zu values\n", count);
            return 1;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.0f ms", fill * 1e3);
        writeCells.push_back(text);
        std::vector<std::vector<double>> times(tools.size());
        // Covers this size only; stopped carries the result on to the later sizes.
        std::vector<bool> over(tools.size(), false);
        for (int r = 0; r < runs; ++r) {
            // Each round runs every remaining tool once, so a slow spell of the machine is spread
            // over them all.
            for (std::size_t t = 0; t < tools.size(); ++t) {
                if (tools[t].stopped || over[t])
                    continue;
                std::optional<double> s = tools[t].run(count, cap);
                if (s)
                    times[t].push_back(*s);
                else
                    over[t] = true;
            }
        }
        for (std::size_t t = 0; t < tools.size(); ++t) {
            // A tool stopped at a smaller size was not run here, yet its cell still shows the cap,
            // which keeps the columns aligned.
            tools[t].cells.push_back(Cell(times[t], over[t] || tools[t].stopped, cap, count));
            tools[t].stopped = tools[t].stopped || over[t];
        }
    }
    // With an error code the removal does not throw, so a leftover folder cannot cost the results.
    std::error_code ec;
    fs::remove_all(work, ec);

    std::printf("Listing one key of N values, median of %d interleaved runs (per value in "
                "parentheses):\n",
                runs);
    std::printf("  %-24s", "N");
    for (std::size_t count : sizes)
        std::printf("%22zu", count);
    std::printf("\n  %-24s", "writing (RegSetValueExW)");
    for (const std::string& c : writeCells)
        std::printf("%22s", c.c_str());
    std::printf("\n");
    for (const Tool& tool : tools) {
        std::printf("  %-24s", tool.title);
        for (const std::string& c : tool.cells)
            std::printf("%22s", c.c_str());
        std::printf("\n");
    }
    std::printf("Linear growth keeps the time per value flat from column to column.\n");
    return failed ? 1 : 0;
}
