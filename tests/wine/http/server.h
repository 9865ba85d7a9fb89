// A small HTTP server on 127.0.0.1 for the Windows tests. The archive server of
// the Linux build is a Linux program that the Windows test cannot start as its
// own child, so this one runs on Winsock inside the test process: real sockets,
// a real WinINet client, and the faults the transfer must notice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

// How the server answers each request.
struct Reply {
    std::string head = "HTTP/1.1 200 OK"; // status line
    std::vector<std::string> fields;      // header lines; Content-Length is not added
    std::string body;
    std::size_t sendBytes = std::string::npos; // of `body`; npos: all of it
    bool silent = false; // reads the request and never answers (until the server stops)
    bool stall = false;  // after what it sends, keeps the connection open and quiet
    // The body in pieces of this many bytes, `pauseMs` apart (0: all at once).
    std::size_t pieceBytes = 0;
    int pauseMs = 0;
};

class Server {
public:
    explicit Server(Reply reply);
    ~Server(); // ends every connection, stalled ones too
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::wstring Url(const char* path = "/LWScript.zip") const;
    int Port() const { return m_port; }
    // The requests received so far, each up to its blank line.
    std::vector<std::string> Requests();
    // Waits until a connection has had all the reply sends and is held open, quiet
    // (`silent` or `stall`): when that began, or nullopt after `limit`.
    std::optional<std::chrono::steady_clock::time_point>
    WaitUntilHolding(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The body bytes sent so far, on the current or the last connection.
    std::size_t Sent() const { return m_sent.load(); }

private:
    void Serve();
    void Answer(unsigned long long client);

    Reply m_reply;
    unsigned long long m_listener = ~0ull;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_stopping;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::vector<std::string> m_requests;
    std::optional<std::chrono::steady_clock::time_point> m_holdingSince;
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens, for as long as the object lives: it
// keeps the port bound without listening, so that no other program takes it meanwhile.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int Port() const { return m_port; }

private:
    unsigned long long m_socket = ~0ull;
    int m_port = 0;
};

} // namespace wintest
