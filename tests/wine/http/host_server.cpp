#include "host_server.h"

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace wintest {
namespace {

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Wine's name for a Linux path: the root is drive Z:.
std::wstring OnZ(const std::string& path) {
    std::wstring w = L"Z:" + Wide(path);
    for (wchar_t& c : w)
        if (c == L'/')
            c = L'\\';
    return w;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Contents(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::string s;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        s.append(buffer, n);
    CloseHandle(h);
    return s;
}

void Touch(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

// This process's id as Linux knows it, which host-server.sh watches: a server
// left by a test that crashed ends with it.
std::string LinuxPid() {
    std::string stat = Contents(L"Z:\\proc\\self\\stat");
    std::string pid = stat.substr(0, stat.find(' '));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("no Linux process id in /proc/self/stat");
    return pid;
}

std::wstring Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return Wide(arg);
    std::wstring q = L"\"";
    for (char c : arg) {
        if (c == '"')
            q += L'\\';
        q += static_cast<wchar_t>(c);
    }
    return q + L"\"";
}

} // namespace

HostServer::HostServer(const std::vector<std::string>& args) {
    std::vector<std::string> command = {LW_HOST_ARCHIVED, "--port", "0", "--log", ""};
    command.insert(command.end(), args.begin(), args.end());
    Start(command, 5);
}

HostServer::HostServer(Peer peer, const std::vector<std::string>& args) {
    std::vector<std::string> command;
    if (peer == Peer::kRelay)
        command = {LW_HOST_LWLINKD, "--port", "0"};
    else
        command = {"/bin/bash",
                   std::string(LW_HOST_PEERS) + (peer == Peer::kSquid ? "/squid.sh" : "/nginx.sh")};
    command.insert(command.end(), args.begin(), args.end());
    Start(command, peer == Peer::kRelay ? 5 : 100);
}

// Runs `command` through host-server.sh, which gives it `grace` tenths of a second
// to stop; an empty --log or --send-log value is this server's log.
void HostServer::Start(const std::vector<std::string>& command, int grace) {
    // In the run's scratch folder when there is one (tools/run-wine-tests.sh).
    char scratch[1024];
    DWORD n = GetEnvironmentVariableA("LW_WINE_SCRATCH", scratch, sizeof scratch);
    std::string base = n > 0 && n < sizeof scratch ? std::string(scratch, n) : "/tmp";
    static int count = 0;
    m_folder = base + "/host-server-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++count);
    m_windows = OnZ(m_folder);
    if (!CreateDirectoryW(m_windows.c_str(), nullptr))
        throw std::runtime_error("cannot make " + m_folder);

    std::wstring line = L"/bin/sh " + Quoted(LW_HOST_SERVER_SCRIPT) + L" " + Quoted(m_folder) +
                        L" " + Quoted(LinuxPid()) + L" " + std::to_wstring(grace);
    for (std::size_t i = 0; i < command.size(); ++i) {
        bool log = i > 0 && (command[i - 1] == "--log" || command[i - 1] == "--send-log") &&
                   command[i].empty();
        line += L" " + Quoted(log ? m_folder + "/log" : command[i]);
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                        &process))
        throw std::runtime_error("cannot start host-server.sh: error " +
                                 std::to_string(GetLastError()));
    if (process.hThread)
        CloseHandle(process.hThread);
    if (process.hProcess)
        CloseHandle(process.hProcess);

    const std::string listening = "listening on 127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::string out = Contents(m_windows + L"\\out");
        std::size_t at = out.find(listening);
        std::size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) {
            m_port = std::stoi(out.substr(at + listening.size(), end - at - listening.size()));
            return;
        }
        if (Exists(m_windows + L"\\stopped") || std::chrono::steady_clock::now() > deadline) {
            std::string err = Contents(m_windows + L"\\err");
            Touch(m_windows + L"\\stop");
            throw std::runtime_error(command[command[0] == "/bin/bash" ? 1 : 0] +
                                     " did not start: " + err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HostServer::~HostServer() {
    Touch(m_windows + L"\\stop");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Exists(m_windows + L"\\stopped") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const wchar_t* name : {L"out", L"err", L"pid", L"log", L"stop", L"stopped"})
        DeleteFileW((m_windows + L"\\" + name).c_str());
    RemoveDirectoryW(m_windows.c_str());
}

std::wstring HostServer::Url(const char* path) const {
    return L"http://127.0.0.1:" + std::to_wstring(m_port) + Wide(path);
}

std::string HostServer::Log() const {
    return Contents(m_windows + L"\\log");
}

std::vector<std::string> HostServer::Requests() const {
    std::string log = Log();
    std::vector<std::string> requests;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find("\n\n", at);
        if (end == std::string::npos)
            break;
        requests.push_back(log.substr(at, end + 1 - at));
        at = end + 2;
    }
    return requests;
}

} // namespace wintest
