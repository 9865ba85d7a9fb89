// A small HTTP server on 127.0.0.1 for the Windows tests. The archive server of
// the Linux build is a Linux program that the Windows test cannot start as its
// own child, so this one runs on Winsock inside the test process: real sockets,
// a real WinINet client, and the faults the transfer must notice.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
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

private:
    void Serve();
    void Answer(unsigned long long client);

    Reply m_reply;
    unsigned long long m_listener = ~0ull;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stop = false;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

} // namespace wintest
