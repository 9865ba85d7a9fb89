// Preloaded into the test driver (LD_PRELOAD): once a write to the file whose name
// LWTEST_STOP_AFTER_WRITE gives (its last path element) has gone through, the
// process stops itself with SIGSTOP, once. A test then acts while the program is in
// the middle of writing that file, however fast or slow the machine is; SIGCONT
// lets it go on. The program's own code cannot be held there on cue any other way.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

std::atomic<bool> g_stopped{false};

bool WritesTheNamedFile(int fd, const char* name) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    const char* base = std::strrchr(path, '/');
    return base && std::strcmp(base + 1, name) == 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t size) {
    static const auto next = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
    const ssize_t n = next(fd, data, size);
    const int saved = errno;
    const char* name = std::getenv("LWTEST_STOP_AFTER_WRITE");
    if (n > 0 && name && !g_stopped.load() && WritesTheNamedFile(fd, name) &&
        !g_stopped.exchange(true))
        ::raise(SIGSTOP);
    errno = saved;
    return n;
}
