#include "archive_server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lwarchive {

std::string ArchiveServerProcess::program() {
    return LWARCHIVED_PATH;
}

ArchiveServerProcess::ArchiveServerProcess(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> all{program(), "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program() + ": " + std::strerror(rc));
    }

    // The first line names the address and port: "listening on 127.0.0.1:<port>".
    // The deadline only turns a hang into an error; a server that exits closes the
    // pipe and ends the wait at once.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the server ended before it said where it listens
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    const std::size_t colon = line.rfind(':');
    if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
        Stop();
        throw std::runtime_error("lwarchived did not start: " + line);
    }
    m_address = line.substr(prefix.size(), colon - prefix.size());
    m_port = std::stoi(line.substr(colon + 1));
    for (const std::string& a : args)
        if (a == "--tls")
            m_tls = true;
}

ArchiveServerProcess::~ArchiveServerProcess() {
    Stop();
}

void ArchiveServerProcess::Stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string ArchiveServerProcess::url(const std::string& path) const {
    const std::string host =
        m_address.find(':') == std::string::npos ? m_address : "[" + m_address + "]";
    return (m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port) + path;
}

} // namespace lwarchive
