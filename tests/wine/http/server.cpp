/*
 * Answers HTTP requests on a loopback port with one prepared reply, which can be silent, cut
 * short, slowed or left hanging. The constructor listens before it starts the thread, so a client
 * can connect as soon as it returns. That thread takes one connection at a time: it reads a
 * request, records it, replies and closes. The request list, stop flag and holding time are shared
 * with the test under m_mutex; m_changed wakes the test, m_stopping the server thread.
 */
#include "server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <stdexcept>

namespace wintest {
namespace {

struct WinsockStart {
    WinsockStart() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
    }
};

SOCKET Bound(int* port) {
    static WinsockStart started;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back which one.
    addr.sin_port = 0;
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("bind failed");
    *port = ntohs(addr.sin_port);
    return s;
}

// send may take fewer bytes than offered, so each turn goes on after those taken. 150000 bytes go
// as 65536, 65536 and 18928 when each call takes all it is offered.
bool SendAll(SOCKET s, const char* data, std::size_t size) {
    while (size > 0) {
        int n = send(s, data, static_cast<int>(size > 65536 ? 65536 : size), 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Server::Server(Reply reply) : m_reply(std::move(reply)) {
    SOCKET s = Bound(&m_port);
    if (listen(s, 8) != 0)
        throw std::runtime_error("listen failed");
    m_listener = s;
    m_thread = std::thread(&Server::Serve, this);
}

Server::~Server() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a held reply either sees the flag before it waits or gets
        // the notification; otherwise the join could hang.
        m_stop = true;
    }
    m_stopping.notify_all();
    // Ends the blocking accept.
    closesocket(static_cast<SOCKET>(m_listener));
    m_thread.join();
}

std::wstring Server::Url(const char* path) const {
    std::string u = "http://127.0.0.1:" + std::to_string(m_port) + path;
    return std::wstring(u.begin(), u.end());
}

std::vector<std::string> Server::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Empty when the limit passes with no reply held. The time is that of the first hold and stays
// set, so later calls return at once.
std::optional<std::chrono::steady_clock::time_point>
Server::WaitUntilHolding(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, limit, [this] { return m_holdingSince.has_value(); });
    return m_holdingSince;
}

void Server::Serve() {
    for (;;) {
        SOCKET client = accept(static_cast<SOCKET>(m_listener), nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return; // the listener was closed
        Answer(client);
        closesocket(client);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return;
    }
}

void Server::Answer(unsigned long long socket) {
    auto client = static_cast<SOCKET>(socket);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The 2 keeps the last header line's CRLF and drops the blank line.
        m_requests.push_back(request.substr(0, request.find("\r\n\r\n") + 2));
    }
    auto waitForStop = [this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_holdingSince) {
            m_holdingSince = std::chrono::steady_clock::now();
            m_changed.notify_all();
        }
        m_stopping.wait(lock, [this] { return m_stop; });
    };
    if (m_reply.silent) {
        waitForStop();
        return;
    }
    std::string head = m_reply.head + "\r\n";
    for (const std::string& f : m_reply.fields)
        head += f + "\r\n";
    head += "\r\n";
    // Counts body bytes only, whatever length the fields state; it must not exceed the body's
    // size.
    std::size_t bytes =
        m_reply.sendBytes == std::string::npos ? m_reply.body.size() : m_reply.sendBytes;
    if (!SendAll(client, head.data(), head.size()))
        return;
    m_sent = 0;
    // With 10 bytes and pieces of 4, sends 4, 4 and 2, pausing before the second and third.
    std::size_t piece = m_reply.pieceBytes ? m_reply.pieceBytes : bytes;
    for (std::size_t at = 0; at < bytes; at += piece) {
        if (at > 0)
            Sleep(static_cast<DWORD>(m_reply.pauseMs));
        std::size_t n = std::min(piece, bytes - at);
        if (!SendAll(client, m_reply.body.data() + at, n))
            return;
        m_sent += n;
    }
    if (m_reply.stall)
        waitForStop();
    else
        shutdown(client, SD_SEND);
}

// Bound, never listening: a connection there is refused.
ClosedPort::ClosedPort() : m_socket(Bound(&m_port)) {}

ClosedPort::~ClosedPort() {
    closesocket(static_cast<SOCKET>(m_socket));
}

} // namespace wintest
