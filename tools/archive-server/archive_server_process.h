// lwarchived as a child process, for tests and benchmarks: started on a free
// port of 127.0.0.1, stopped (SIGTERM, then SIGKILL) when the object goes.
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

} // namespace lwarchive
