/*
 * Runs child processes through fork and execvp and talks to them over pipes. One path feeds a
 * command its input, drains both its outputs and reaps it; the other keeps a sqlite3 shell
 * running, so a test can send it statements while the test's own code goes on. The pipes are
 * close-on-exec, so a child keeps just the ends copied onto its standard descriptors, and closing
 * the parent's write end gives it end of input.
 */
#include "child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace regtest {

namespace {

void WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A write may take part of the data: if 4 of 10 bytes go through, the next call offers 6
        // from offset 4.
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only if execvp fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
}

} // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        Exec(argv);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The tools read at most a line; a small input fits the pipe without blocking.
    WriteAll(in[1], input);
    ::close(in[1]);

    ChildResult r;
    // Both outputs are polled together, since a child blocked on one full pipe would never close
    // the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives exitCode 3 and signal 0; death by SIGKILL leaves exitCode at -1 and sets
    // signal to 9.
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

SqliteShell::SqliteShell(const std::filesystem::path& db)
    : m_flag(db.parent_path() / "shell-holds-lock") {
    int in[2];
    if (::pipe2(in, O_CLOEXEC))
        return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        Exec({"sqlite3", "-batch", "-bail", db.string()});
    }
    ::close(in[0]);
    m_input = in[1];
}

// The pipe must close first: the shell ends at end of input, and waitpid would otherwise block.
SqliteShell::~SqliteShell() {
    if (m_input >= 0)
        ::close(m_input);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

void SqliteShell::Send(const std::string& lines) {
    WriteAll(m_input, lines);
}

bool SqliteShell::HoldWriteLock() {
    // A flag left by an earlier call would end the wait before the lock is held.
    std::filesystem::remove(m_flag);
    // The shell runs its input in order: once the flag file appears, BEGIN IMMEDIATE
    // has succeeded and the lock is held.
    Send("PRAGMA busy_timeout=10000;\nBEGIN IMMEDIATE;\n.shell touch '" + m_flag.string() + "'\n");
    // The deadline only turns a hang into a failure; a shell that ended (a failed
    // BEGIN under -bail) ends the wait at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(m_flag))
            return true;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            // The shell is already reaped here, so the destructor must not wait for this pid
            // again.
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace regtest
