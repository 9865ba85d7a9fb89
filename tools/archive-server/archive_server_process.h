// lwarchived and the other peers of the tests (the link relay, the real web
// server and proxy) as child processes: started on a free port of 127.0.0.1,
// stopped (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace lwarchive {

class ArchiveServerProcess {
public:
    // `args`: lwarchived's options other than --port (e.g. {"--size", "1024"}).
    // Waits until the server listens; throws std::runtime_error when it does not.
    explicit ArchiveServerProcess(const std::vector<std::string>& args);
    ~ArchiveServerProcess();
    ArchiveServerProcess(const ArchiveServerProcess&) = delete;
    ArchiveServerProcess& operator=(const ArchiveServerProcess&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (the --address given, IPv6 in brackets) followed by
    // `path` ("https://" with --tls).
    std::string url(const std::string& path = "/LWScript.zip") const;
    // lwarchived's program file.
    static std::string program();

private:
    void Stop();

    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_address;
    bool m_tls = false;
};

// Any program that prints "listening on ADDR:PORT" once it accepts connections:
// lwlinkd, tools/peers/nginx.sh, tools/peers/squid.sh. It runs in a process
// group of its own, in a temporary folder (TMPDIR) of its own, and ends when the
// thread that started it does; when the object goes, the group is stopped
// (SIGTERM to the program, then SIGKILL to the whole group), nothing of it is
// left running, and the folder is removed, whatever the program left there.
class PeerProcess {
public:
    // Waits until the program listens; throws std::runtime_error when it does not.
    PeerProcess(const std::string& program, const std::vector<std::string>& args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return m_port; }
    // The program's process id, which is also its process group's.
    pid_t pid() const { return m_group; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/LWScript.zip") const;
    // "127.0.0.1:<port>", for a relay's --to.
    std::string hostPort() const;
    // Sends `signal` to the program alone (not its group) and, for a signal that
    // ends it, reaps it; what it started is then left to end by itself. Makes this
    // process the subreaper of its descendants, so that those ends are reaped too.
    void Signal(int signal);

    static std::string nginxScript();  // nginx.sh ROOTDIR
    static std::string squidScript();  // squid.sh [--user U --password P]
    static std::string relayProgram(); // lwlinkd

private:
    void Stop();

    pid_t m_pid = -1;   // -1 once reaped
    pid_t m_group = -1; // kept after the program is reaped, for what it left
    int m_port = 0;
    std::string m_address;
    std::string m_folder;
};

} // namespace lwarchive
