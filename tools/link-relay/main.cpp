// lwlinkd: a TCP relay on 127.0.0.1 that puts any server (a real web server, a
// real proxy) behind the link a user may have: a set rate and uneven pieces in
// the direction towards the client, and a connection that is reset or stalls at
// an exact byte of the response body.
#include "netfaults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Filled once by Parse and not changed afterwards; the relay threads all read main's one copy
// without a lock.
struct Options {
    int port = 0;
    std::string address = "127.0.0.1";
    std::string toHost;
    std::string toPort;
    std::uint64_t rate = 0;   // bytes per second towards the client, 0: as they come
    std::uint64_t jitter = 0; // milliseconds, with --rate
    std::uint64_t seed = 1;
    // Optional, so that a given 0 differs from an option not given. Parse lets at most one of the
    // two be set.
    std::optional<std::uint64_t> resetAfter, stallAfter; // bytes of response body
    // Connections are numbered from 0, so 1 cuts the first connection alone and 0 cuts none.
    std::uint64_t cuts = 1;                              // connections the cut applies to
    std::string sendLog;
};

const char kUsage[] =
    "usage: lwlinkd --to HOST:PORT [--port N] [--address ADDR]\n"
    "               [--rate BYTES_PER_SEC [--jitter MS [--seed N]]]\n"
    "               [--reset-after N | --stall-after N] [--cuts K] [--send-log FILE]\n"
    "Relays each connection made to ADDR (default 127.0.0.1) port N (default 0: any\n"
    "free port) to HOST:PORT until SIGTERM or SIGINT; prints \"listening on ADDR:PORT\".\n"
    "--rate: the bytes towards the client go at this rate, in pieces of a twentieth\n"
    "  of it; --jitter MS sends each piece up to MS milliseconds later than the rate\n"
    "  says (random, from --seed, default 1), never earlier.\n"
    "--reset-after N: resets the client's connection once N bytes of response body\n"
    "  (the bytes after each response's blank header line) have reached it;\n"
    "  --stall-after N sends nothing more after them until the client goes. Either\n"
    "  applies to the first K connections (--cuts, default 1).\n"
    "--send-log FILE: a line per piece sent towards the client: \"CONNECTION OFFSET\n"
    "  BYTES DUE_US SENT_US\" (microseconds since the connection's first piece).\n";

// Set once, by main after the stop signal; the relays poll it in their loops and waits.
std::atomic<bool> g_stopping{false};
std::atomic<std::uint64_t> g_connections{0};

// Serves as the OptionReader's failure handler too, which must not return.
[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "lwlinkd: " << why << "\n" << kUsage;
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    netfaults::OptionReader args(argc, argv, kUsage, Usage);
    while (args.Next()) {
        const std::string& a = args.name();
        if (a == "--to") {
            std::string to = args.Value();
            // The last colon splits host from port, so an IPv6 address can stand in brackets:
            // "[::1]:80" gives "[::1]" and "80", and the brackets are then removed because
            // getaddrinfo does not take them.
            std::size_t colon = to.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == to.size())
                Usage("--to is HOST:PORT");
            o.toHost = to.substr(0, colon);
            o.toPort = to.substr(colon + 1);
            if (o.toHost.size() > 2 && o.toHost.front() == '[' && o.toHost.back() == ']')
                o.toHost = o.toHost.substr(1, o.toHost.size() - 2);
        } else if (a == "--port")
            o.port = static_cast<int>(args.Number());
        else if (a == "--address")
            o.address = args.Value();
        else if (a == "--rate")
            o.rate = args.Number();
        else if (a == "--jitter")
            o.jitter = args.Number();
        else if (a == "--seed")
            o.seed = args.Number();
        else if (a == "--reset-after")
            o.resetAfter = args.Number();
        else if (a == "--stall-after")
            o.stallAfter = args.Number();
        else if (a == "--cuts")
            o.cuts = args.Number();
        else if (a == "--send-log")
            o.sendLog = args.Value();
        else
            Usage("unknown option " + a);
    }
    // The checks on combinations wait until every option is read, so the order on the command line
    // does not matter.
    if (o.toHost.empty())
        Usage("--to is needed");
    if (o.port < 0 || o.port > 65535)
        Usage("--port must be 0 to 65535");
    if (o.resetAfter && o.stallAfter)
        Usage("--reset-after and --stall-after exclude each other");
    if (o.jitter && !o.rate)
        Usage("--jitter goes with --rate");
    return o;
}

// Follows the responses going to the client, so that the cut can fall at a byte
// of a body: headers up to the blank line, then Content-Length bytes of body (all
// that follows when there is none, e.g. a chunked body or a tunnel).
class ResponseTracker {
public:
    // How many of the next `n` bytes may go before the body byte `cut` (none: no
    // limit); the tracker moves past them.
    std::size_t Take(const char* p, std::size_t n, std::optional<std::uint64_t> cut) {
        // With a cut of 100 and a buffer holding 120 bytes of headers and 300 of body, this takes
        // all the headers and 100 body bytes and returns 220. The next call finds no room and
        // returns 0. A result below `n` therefore means that the cut was met.
        std::size_t taken = 0;
        while (taken < n) {
            if (m_inHeaders) {
                // Headers are collected byte by byte across calls, so the blank line is found even
                // when its four bytes arrive in different receives.
                m_headers.push_back(p[taken++]);
                if (m_headers.size() >= 4 &&
                    m_headers.compare(m_headers.size() - 4, 4, "\r\n\r\n") == 0)
                    StartBody();
                else if (m_headers.size() > 256 * 1024)
                    StartBody(); // not HTTP after all: the rest is body
                continue;
            }
            std::uint64_t room = n - taken;
            // Stops at the end of this response's body, as the next response on a kept-open
            // connection may follow in the same buffer.
            if (m_remaining)
                room = std::min(room, *m_remaining);
            if (cut)
                room = std::min(room, *cut > m_body ? *cut - m_body : 0);
            // Only the cut can make this zero: bytes are left in the buffer, and a body with
            // nothing remaining has already switched back to headers.
            if (room == 0)
                break;
            taken += room;
            m_body += room;
            // The body is complete, so the next byte starts another response's headers. m_body is
            // not cleared: the cut counts body bytes over the whole connection.
            if (m_remaining && (*m_remaining -= room) == 0) {
                m_inHeaders = true;
                m_headers.clear();
            }
        }
        return taken;
    }
    std::uint64_t body() const { return m_body; }

private:
    void StartBody() {
        m_inHeaders = false;
        m_remaining.reset();
        // The status line: 1xx, 204 and 304 carry no body.
        int status = 0;
        // Stays 0 when the text is not an HTTP status line; the body length then depends on
        // Content-Length alone.
        std::sscanf(m_headers.c_str(), "HTTP/%*s %d", &status);
        std::string lower = m_headers;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Header names ignore case, hence the lowered copy. The leading line break keeps a name
        // such as "X-Content-Length" from matching. The pattern is 17 characters long, which is
        // the offset to the number below; strtoull skips the space before it.
        std::size_t at = lower.find("\r\ncontent-length:");
        if ((status >= 100 && status < 200) || status == 204 || status == 304)
            m_remaining = 0;
        else if (at != std::string::npos)
            m_remaining = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        // With no body byte to come, Take would never count down to zero, so the return to headers
        // happens here. This lets a 100 response be followed by the final one.
        if (m_remaining && *m_remaining == 0) {
            m_inHeaders = true;
            m_headers.clear();
        }
    }

    bool m_inHeaders = true;
    std::string m_headers;
    std::optional<std::uint64_t> m_remaining; // none: to the end of the connection
    std::uint64_t m_body = 0;
};

// send may accept fewer bytes than offered, so this goes on until all are handed over. On false,
// part of the data may already have gone.
bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Tries the addresses of the host in the order getaddrinfo gives them and returns the first socket
// that connects, which the caller must close; -1 when the lookup fails or none connects.
int ConnectUpstream(const Options& o) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(o.toHost.c_str(), o.toPort.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // The loop goes on while fd is negative, so a failed address must reset it to try the
            // next.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Runs on a thread of its own and owns `client`. A second thread carries the client's bytes
// upstream, while this one paces and cuts what comes back; both sockets are closed at the end.
void Relay(const Options& o, int client) {
    // Taken before the upstream connect, so a connection whose upstream fails still uses up one of
    // the --cuts.
    const std::uint64_t connection = g_connections++;
    int upstream = ConnectUpstream(o);
    if (upstream < 0) {
        netfaults::Reset(client); // a refused connection, as the client would see it without us
        ::close(client);
        return;
    }
    // Without TCP_NODELAY the kernel could hold back small pieces and merge them, which would blur
    // the pacing.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The client's bytes go upstream as they come.
    std::atomic<bool> clientGone{false};
    // Captures the locals and both sockets by reference, so it must be joined before Relay
    // returns.
    std::thread up([&] {
        char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !SendAll(upstream, buf, static_cast<std::size_t>(n)))
                break;
        }
        // Tells a stalled relay that the client has finished. The shutdown below passes on just
        // the end of the client's data; the response can still arrive.
        clientGone = true;
        ::shutdown(upstream, SHUT_WR);
    });

    const bool cutHere = connection < o.cuts;
    const std::optional<std::uint64_t> cut =
        cutHere ? (o.resetAfter ? o.resetAfter : o.stallAfter) : std::nullopt;
    const std::size_t piece = netfaults::PieceSize(o.rate);
    ResponseTracker tracker;
    std::uint64_t sent = 0;
    // Set when the first piece is ready, so the time the server takes to answer is not counted
    // against the rate.
    std::optional<std::chrono::steady_clock::time_point> start;
    // One buffer per relay thread, kept off its stack because of its 256 KiB.
    static thread_local char buf[netfaults::kMaxPiece];
    bool cutReached = false;
    while (!cutReached && !g_stopping.load()) {
        ssize_t got = ::recv(upstream, buf, piece, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::size_t have = static_cast<std::size_t>(got);
        // Whole pieces where the bytes are there already (the headers often come
        // apart from the body).
        while (have < piece) {
            // Takes only what has already arrived. A close seen here just ends the filling; the
            // blocking recv above meets it again once these bytes are sent.
            ssize_t more = ::recv(upstream, buf + have, piece - have, MSG_DONTWAIT);
            if (more <= 0)
                break;
            have += static_cast<std::size_t>(more);
        }
        std::size_t at = 0;
        bool ok = true;
        while (ok && at < have) {
            std::size_t n = tracker.Take(buf + at, have - at, cut);
            if (n == 0) {
                cutReached = true;
                break;
            }
            if (!start)
                start = std::chrono::steady_clock::now();
            // Due times follow from the total sent, headers included, not from the previous piece,
            // so one late piece does not push back the rest. At 1000000 bytes per second, the
            // piece after the first 50000 bytes is due 50 ms after the start.
            auto due = netfaults::Due(sent, o.rate, o.jitter, o.seed);
            if (!netfaults::WaitUntil(*start + due, g_stopping)) {
                ok = false;
                break;
            }
            if (!o.sendLog.empty())
                netfaults::LogPiece(o.sendLog, connection, sent, n, due,
                                    std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - *start));
            ok = SendAll(client, buf + at, n);
            at += n;
            sent += n;
            // Ends here without another recv, which could block for long if the server has nothing
            // more to send.
            if (cut && tracker.body() == *cut)
                cutReached = true;
        }
        if (!ok)
            break;
    }
    if (cutReached && o.resetAfter) {
        netfaults::WaitUntilSent(client, g_stopping);
        netfaults::Reset(client);
    } else if (cutReached) {
        // The stall: the client's connection stays open and silent. PeerGone waits up to 100 ms
        // per round, which paces the loop and bounds the delay in noticing a stop.
        while (!clientGone.load() && !g_stopping.load() && !netfaults::PeerGone(client, 100)) {
        }
        ::shutdown(client, SHUT_RDWR);
    } else {
        // The server's close, passed on; what the client still sends has nowhere
        // to go.
        ::shutdown(client, SHUT_RDWR);
    }
    ::shutdown(upstream, SHUT_RDWR);
    // The shutdowns come first because they wake the other thread from a blocked recv or send;
    // without them the join could hang. Closing waits for the join, so that thread cannot use a
    // descriptor number already given to another connection.
    up.join();
    ::close(upstream);
    ::close(client);
}

} // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);

    // Must precede the first thread: one with these signals unblocked could receive them and end
    // the process by their default action before sigwait returns.
    sigset_t stopSignals = netfaults::BlockStopSignals();

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The address must be numeric; no name lookup is made for it.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* local = nullptr;
    const std::string port = std::to_string(options.port);
    if (::getaddrinfo(options.address.c_str(), port.c_str(), &hints, &local) != 0 || !local) {
        std::cerr << "lwlinkd: bad address " << options.address << "\n";
        return 1;
    }
    int listener = ::socket(local->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::bind(listener, local->ai_addr, local->ai_addrlen) != 0 ||
        ::listen(listener, 64) != 0) {
        std::cerr << "lwlinkd: cannot listen on " << options.address << ":" << port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    ::freeaddrinfo(local);
    // Reads back the address actually bound, since with port 0 the system picks the port.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    std::printf("listening on %s:%s\n", host, serv);
    // stdout is fully buffered when it is a pipe or a file, so a program waiting for this line
    // would not see it without the flush.
    std::fflush(stdout);

    std::thread acceptor([&] {
        for (;;) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (g_stopping.load())
                    return;
                // These concern a single attempt or pass as other connections close, so accepting
                // goes on.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                    continue;
                return;
            }
            // The thread gets a reference to main's options. That holds because main does not
            // return from here on but ends the process.
            std::thread(Relay, std::cref(options), client).detach();
        }
    });
    acceptor.detach();

    int sig = 0;
    sigwait(&stopSignals, &sig);
    // The process ends without running destructors, as detached threads may still be using the
    // options and the globals.
    g_stopping = true;
    // The relayed connections end with the process: their sockets close as a
    // server's would when it stops.
    std::_Exit(0);
}
