#include "archive_server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lwarchive {

namespace {

// The first line names the address and port: "listening on 127.0.0.1:<port>".
// The deadline only turns a hang into an error; a program that exits closes the
// pipe and ends the wait at once.
std::string ReadListeningLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the program ended before it said where it listens
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// "listening on ADDR:PORT" into its parts; false for anything else.
bool ParseListening(const std::string& line, std::string* address, int* port) {
    const std::string prefix = "listening on ";
    const std::size_t colon = line.rfind(':');
    if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size())
        return false;
    *address = line.substr(prefix.size(), colon - prefix.size());
    try {
        *port = std::stoi(line.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Whether any process of the group still runs (a zombie no longer does).
bool GroupAlive(pid_t group) {
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return ::kill(-group, 0) == 0;
    bool alive = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        char text[1024];
        std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        // pid (comm) state ppid pgrp ...; the name may hold spaces and parentheses.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(dir);
    return alive;
}

} // namespace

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

    std::string line = ReadListeningLine(out[0]);
    ::close(out[0]);
    if (!ParseListening(line, &m_address, &m_port)) {
        Stop();
        throw std::runtime_error("lwarchived did not start: " + line);
    }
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
    // 100 waits of 50 ms give the server about 5 seconds to end by itself.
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

std::string PeerProcess::nginxScript() {
    return LW_PEERS_DIR "/nginx.sh";
}

std::string PeerProcess::squidScript() {
    return LW_PEERS_DIR "/squid.sh";
}

std::string PeerProcess::relayProgram() {
#ifdef LWLINKD_PATH
    return LWLINKD_PATH;
#else
    throw std::runtime_error("lwlinkd is not part of this build");
#endif
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
    char folder[] = "/tmp/lwpeerproc.XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("cannot make a temporary folder");
    m_folder = folder;
    // A peer run by root may take another identity (squid does): let it through
    // to its own folder inside.
    ::chmod(folder, 0711);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        Stop();
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is made before the fork: after it, only calls
    // that are safe in a child of a threaded process.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + m_folder);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        // The peer must not outlive the test that started it, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(out[1]);
    if (m_pid < 0) {
        ::close(out[0]);
        Stop();
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(forkError));
    }
    m_group = m_pid;
    ::setpgid(m_pid, m_pid); // also here: the group exists before either side goes on
    std::string line = ReadListeningLine(out[0]);
    ::close(out[0]);
    if (!ParseListening(line, &m_address, &m_port)) {
        Stop();
        throw std::runtime_error(program + " did not start: " + line);
    }
}

PeerProcess::~PeerProcess() {
    Stop();
}

void PeerProcess::Signal(int signal) {
    if (m_pid <= 0)
        return;
    // What the program started outlives it, and its end is reaped here rather
    // than left a zombie to an init that may not reap (as in some containers).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::kill(m_pid, signal);
    if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT) {
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

void PeerProcess::Stop() {
    if (m_pid > 0) {
        // The program stops what it started (a script its server) on SIGTERM.
        ::kill(m_pid, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 200 && !reaped; ++i) {
            reaped = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            ::kill(-m_group, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    if (m_group > 0) {
        // What the program left: given a moment to end by itself (a server told by
        // its parent's end), then killed.
        for (int i = 0; i < 100 && GroupAlive(m_group); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (GroupAlive(m_group))
            ::kill(-m_group, SIGKILL);
        for (int i = 0; i < 100 && GroupAlive(m_group); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (::waitpid(-m_group, nullptr, WNOHANG) > 0) {
        }
        m_group = -1;
    }
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
        m_folder.clear();
    }
}

std::string PeerProcess::url(const std::string& path) const {
    return "http://" + hostPort() + path;
}

std::string PeerProcess::hostPort() const {
    const std::string host =
        m_address.find(':') == std::string::npos ? m_address : "[" + m_address + "]";
    return host + ":" + std::to_string(m_port);
}

} // namespace lwarchive
