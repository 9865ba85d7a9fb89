// Times programs from exec to their first top-level window being mapped on the
// X display, interleaved: each round runs every program once, in a rotated order.
// A program is killed as soon as its window is mapped. Prints each program's runs,
// its median and each program's ratio to the last one (the peer).
//
// Usage: first_window_watch ROUNDS -- PROGRAM [ARGS...] -- PROGRAM [ARGS...] ...
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds from spawning `argv` to the first MapNotify of a child of the root window;
// negative when the program ended or took longer than 20 s.
double TimeFirstMap(Display* display, std::vector<char*>& argv) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True); // drop what earlier rounds left
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    double seconds = -1;
    const int fd = ConnectionNumber(display);
    while (std::chrono::duration<double>(Clock::now() - start).count() < 20) {
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MapNotify && e.xmap.event == root && seconds < 0)
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (seconds >= 0)
            break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 10000};
        select(fd + 1, &set, nullptr, nullptr, &tv);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: %s ROUNDS -- PROGRAM [ARGS...] -- PROGRAM ...\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    std::vector<std::vector<char*>> programs;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (!programs.empty())
                programs.back().push_back(nullptr);
            programs.emplace_back();
        } else {
            programs.back().push_back(argv[i]);
        }
    }
    programs.back().push_back(nullptr);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const std::size_t n = programs.size();
    std::vector<std::vector<double>> times(n);
    // One unmeasured round first: the programs' files come into the page cache.
    for (int r = -1; r < rounds; ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t p = (k + static_cast<std::size_t>(r + 1)) % n;
            double t = TimeFirstMap(display, programs[p]);
            if (t < 0) {
                std::fprintf(stderr, "%s showed no window\n", programs[p][0]);
                return 1;
            }
            if (r >= 0)
                times[p].push_back(t);
        }
    }
    std::vector<double> medians(n);
    for (std::size_t p = 0; p < n; ++p) {
        medians[p] = Median(times[p]);
        std::printf("%-20s median %6.1f ms  (runs:", basename(programs[p][0]), medians[p] * 1000);
        for (double t : times[p])
            std::printf(" %.0f", t * 1000);
        std::printf(")\n");
    }
    for (std::size_t p = 0; p + 1 < n; ++p)
        std::printf("%s / %s = %.2f\n", basename(programs[p][0]), basename(programs[n - 1][0]),
                    medians[p] / medians[n - 1]);
    XCloseDisplay(display);
    return 0;
}
