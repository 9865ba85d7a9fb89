// lwarchived, the Linux tests' archive server, started from a Windows test under
// Wine on a free port of 127.0.0.1 and ended when the object goes. Wine starts a
// Linux program detached, without a handle to wait on or end it by, so
// host-server.sh stands between them; the two talk through files in a folder
// that both see (Wine's Z: drive is the Linux root).
#pragma once

#include <string>
#include <vector>

namespace wintest {

// The real peers of tools/peers/ (their scripts) and the relay lwlinkd, started
// the same way.
enum class Peer { kSquid, kNginx, kRelay };

class HostServer {
public:
    // `args`: lwarchived's options other than --port and --log. Waits until it
    // listens; throws std::runtime_error, with its error output, when it does not.
    explicit HostServer(const std::vector<std::string>& args);
    // A peer with its script's (or lwlinkd's, but --port) arguments, likewise. An
    // empty value of --send-log is a log of the server's own (Log()).
    HostServer(Peer peer, const std::vector<std::string>& args);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    std::wstring Url(const char* path = "/LWScript.zip") const;
    int Port() const { return m_port; }
    // The requests it has logged so far: each request line with its header lines,
    // as lwarchived's --log writes them.
    std::vector<std::string> Requests() const;
    // What the server wrote to its log (--log, --send-log).
    std::string Log() const;

private:
    void Start(const std::vector<std::string>& command, int grace);

    std::string m_folder;   // as Linux names it
    std::wstring m_windows; // the same, as Wine's Z: drive names it
    int m_port = 0;
};

} // namespace wintest
