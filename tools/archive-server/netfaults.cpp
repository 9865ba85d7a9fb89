/*
 * Turns a byte rate and a jitter into send times, watches and cuts sockets, and reads command
 * lines. A sender takes its piece size from PieceSize, asks Due how long after its first piece the
 * next may go, sleeps in WaitUntil and records the piece with LogPiece; for a cut it calls
 * WaitUntilSent before Reset. The jitter sequence and the send log are shared by the threads of
 * the process, each behind its own mutex.
 */
#include "netfaults.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace netfaults {

std::optional<std::uint64_t> ParseNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull turns "-1" into a huge value without an error, hence the test for the minus. Empty
    // text leaves *end at zero like a good number, so it needs its own test.
    if (errno || !end || *end || !*text || text[0] == '-')
        return std::nullopt;
    return v;
}

bool OptionReader::Next() {
    if (++m_at >= m_argc)
        return false;
    m_name = m_argv[m_at];
    if (m_name == "--help" || m_name == "-h") {
        std::cout << m_usage;
        std::exit(0);
    }
    return true;
}

const char* OptionReader::Value() {
    if (m_at + 1 >= m_argc)
        Fail(m_name + " needs a value");
    // Stepping onto the value makes the following Next() pass over it, even if it looks like an
    // option.
    return m_argv[++m_at];
}

std::uint64_t OptionReader::Number() {
    const char* text = Value();
    std::optional<std::uint64_t> v = ParseNumber(text);
    if (!v)
        Fail("bad number for " + m_name + ": " + text);
    return *v;
}

void OptionReader::Fail(const std::string& why) const {
    m_fail(why);
    std::abort(); // `fail` exits
}

sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

std::size_t PieceSize(std::uint64_t rate) {
    // 1000000 bytes per second gives pieces of 50000; a rate of 10 gives 0, raised to 1 so that
    // sending still advances.
    return rate ? std::clamp<std::size_t>(rate / 20, 1, kMaxPiece) : kMaxPiece;
}

std::chrono::microseconds Due(std::uint64_t sent, std::uint64_t rate, std::uint64_t jitterMs,
                              std::uint64_t seed) {
    std::chrono::microseconds due(rate ? sent * 1000000 / rate : 0);
    if (jitterMs == 0)
        return due;
    static std::mutex mutex;
    static std::mt19937_64 random(seed);
    std::lock_guard<std::mutex> lock(mutex);
    // Microseconds, both ends included: a jitter of 20 ms draws from 0 to 20000.
    std::uniform_int_distribution<std::uint64_t> pick(0, jitterMs * 1000);
    return due + std::chrono::microseconds(pick(random));
}

bool WaitUntil(std::chrono::steady_clock::time_point due, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= due)
            return true;
        // Sleeps at most 100 ms at a time, so a stop is noticed during a long wait.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - now, std::chrono::milliseconds(100)));
    }
    return false;
}

bool PeerGone(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void WaitUntilSent(int fd, const std::atomic<bool>& stopping) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        // SIOCOUTQ counts the bytes not yet acknowledged. The 5 ms poll in PeerGone also keeps
        // this loop from spinning.
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0 || PeerGone(fd, 5))
            return;
    }
}

void Reset(int fd) {
    // Linger on with a time of zero makes a close drop unsent data and reset the connection.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // Disconnecting a TCP socket with AF_UNSPEC sends the reset at once and leaves
    // the descriptor valid for whoever still reads it (their read then ends); the
    // close that follows has nothing left to send.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
}

void LogPiece(const std::string& path, std::uint64_t id, std::uint64_t offset, std::size_t count,
              std::chrono::microseconds due, std::chrono::microseconds sent) {
    static std::mutex mutex;
    // `out` is destroyed before the lock, so each line is flushed to the file before another
    // thread opens it.
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << id << ' ' << offset << ' ' << count << ' ' << due.count() << ' ' << sent.count() << '\n';
}

} // namespace netfaults
