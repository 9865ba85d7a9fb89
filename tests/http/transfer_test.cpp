// The download worker's sequence of calls (session, OpenURL, Content-Length,
// 1024-byte reads into a CFile, closes) against a real lwarchived on 127.0.0.1.
#include "appname.h"
#include "archive_server_process.h"
#include "body.h"
#include "file.h"
#include "http.h"
#include "shutdown.h"
#include "testhooks.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using lwarchive::ArchiveServerProcess;
using lwarchive::PeerProcess;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kFlags = 0x84000002; // reload, no cache write, binary

// The step RunWorker was in when it ended. It is advanced just before the next step starts, so an
// exception leaves it naming the step that failed.
enum class Stage { Complete, Open, Query, Read };

// What one run of the worker left behind. A failure keeps the values gathered before it, so range
// and positions can be filled even when stage is not Complete.
struct Outcome {
    Stage stage = Stage::Open;
    DWORD error = 0;
    std::wstring text; // GetErrorMessage into 512 characters
    // The Content-Length as the worker received it; stays 0 when the run fails before or during
    // the query.
    DWORD range = 0;
    std::vector<DWORD> positions; // the running total after each chunk
};

// The bytes lwarchived serves for --size, counted from offset 0. The body does not depend on its
// total length, so a transfer cut off after 30000 of 100000 bytes is compared with
// Generated(30000).
std::string Generated(std::size_t size) {
    std::string s(size, '\0');
    lwarchive::FillBody(0, s.data(), size);
    return s;
}

// How the worker's session reaches the server: the environment's proxies by
// default, else the proxy named here.
struct Access {
    DWORD type = INTERNET_OPEN_TYPE_PRECONFIG;
    std::wstring proxy, bypass;
};

// The worker's steps, in its order. The HTTP file object is owned here so that
// a failed case leaks nothing.
Outcome RunWorker(const std::string& url, const fs::path& target,
                  std::atomic<DWORD>* progress = nullptr, int pauseAfterFirstReadMs = 0,
                  const Access& access = {}) {
    Outcome o;
    CFile file;
    if (!file.Open(fs::path(target).wstring().c_str(), CFile::modeCreate | CFile::modeWrite)) {
        ADD_FAILURE() << "cannot create " << target;
        return o;
    }
    std::unique_ptr<CHttpFile> http;
    try {
        CInternetSession session(nullptr, 1, access.type,
                                 access.proxy.empty() ? nullptr : access.proxy.c_str(),
                                 access.bypass.c_str(), 0);
        http.reset(static_cast<CHttpFile*>(
            session.OpenURL(lw::FromUtf8(url).c_str(), 1, kFlags, nullptr, 0)));
        if (!http)
            AfxThrowInternetException(1);
        o.stage = Stage::Query;
        DWORD length = 0, size = sizeof length;
        if (!http->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                             nullptr))
            AfxThrowInternetException(1);
        o.range = length;
        o.stage = Stage::Read;
        char buffer[1024];
        DWORD total = 0;
        for (;;) {
            UINT n = http->Read(buffer, 1024);
            if (n == 0)
                break;
            file.Write(buffer, n);
            if (total == 0 && pauseAfterFirstReadMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseAfterFirstReadMs));
            total += n;
            o.positions.push_back(total);
            if (progress)
                progress->store(total);
        }
        http->Close();
        http.reset();
        session.Close();
        file.Close();
        o.stage = Stage::Complete;
    } catch (CException* e) {
        wchar_t text[512];
        UINT help = 0;
        e->GetErrorMessage(text, 512, &help);
        o.text = text;
        if (auto* ie = dynamic_cast<CInternetException*>(e)) {
            o.error = ie->m_dwError;
            EXPECT_EQ(ie->m_dwContext, 1u);
        } else if (auto* fe = dynamic_cast<CFileException*>(e)) {
            o.error = static_cast<DWORD>(fe->m_lOsError);
        }
        e->Delete();
    }
    file.Abort(); // what arrived stays in the file, as the page's clean-up expects
    return o;
}

// Expected texts are looked up in the same table the program uses, so the tests check which entry
// is chosen and do not repeat its wording.
std::wstring TableText(DWORD code) {
    return lw::ErrorTextOf(code).str();
}

// Every case runs without proxies from the surroundings.
class Transfer : public ::testing::Test {
protected:
    lwtest::TempDir dir;
    fs::path target = dir.path() / "LWScript.zip";
    // Both spellings of each variable are covered. A test that wants a proxy declares its own
    // ScopedEnv in its body; that one is destroyed before these, so the settings are undone in
    // reverse order.
    lwtest::ScopedEnv env[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

// One server behaviour and the result expected from it. The cases use text where the whole message
// is known and fragment where more may surround the table's text; with both empty, the code alone
// is checked.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Stage stage;
    DWORD error;                     // 0: none expected
    std::wstring text;               // the whole expected text, or empty
    std::wstring fragment;           // a part of the text, or empty
    // Left without a value for the reset, where the number of bytes read before it is not fixed.
    // Cases ending in Complete must set it, as the checks dereference it.
    std::optional<std::size_t> size; // bytes in the file afterwards (a generated body)
};

TEST_F(Transfer, ServerBehaviours) {
    const std::vector<Case> cases = {
        {"whole body", {"--size", "300001"}, Stage::Complete, 0, L"", L"", 300001},
        {"length 0", {"--size", "0"}, Stage::Complete, 0, L"", L"", 0},
        {"no Content-Length (chunked)",
         {"--size", "5000", "--no-length"},
         Stage::Query,
         ERROR_HTTP_HEADER_NOT_FOUND,
         TableText(ERROR_HTTP_HEADER_NOT_FOUND),
         L"",
         0},
        {"Content-Length beyond 32 bits",
         {"--size", "5000000000", "--stall-after", "0"},
         Stage::Query,
         ERROR_ARITHMETIC_OVERFLOW,
         TableText(ERROR_ARITHMETIC_OVERFLOW),
         L"",
         0},
        {"404",
         {"--size", "100", "--status", "404"},
         Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL,
         L"The server answered 404 Not Found.",
         L"",
         0},
        {"500",
         {"--size", "100", "--status", "500"},
         Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL,
         L"The server answered 500 Internal Server Error.",
         L"",
         0},
        {"short body",
         {"--size", "100000", "--short", "30000"},
         Stage::Read,
         ERROR_INTERNET_CONNECTION_ABORTED,
         L"The connection closed after 30000 of 100000 bytes of the file.",
         L"",
         30000},
        {"reset mid-body",
         {"--size", "1000000", "--reset-after", "100000"},
         Stage::Read,
         ERROR_INTERNET_CONNECTION_RESET,
         L"",
         TableText(ERROR_INTERNET_CONNECTION_RESET),
         std::nullopt},
        {"redirect loop stops",
         {"--size", "10", "--redirect", "/LWScript.zip"},
         Stage::Open,
         ERROR_HTTP_REDIRECT_FAILED,
         L"",
         TableText(ERROR_HTTP_REDIRECT_FAILED),
         0},
        {"redirect to a local file refused",
         {"--size", "10", "--redirect", "file:///etc/hostname"},
         Stage::Open,
         ERROR_INTERNET_UNRECOGNIZED_SCHEME,
         L"",
         L"",
         0},
    };
    // All cases write to the same target. The expected size of 0 in the failing ones thus also
    // shows that opening the file removed the bytes of the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveServerProcess server(c.args);
        Outcome o = RunWorker(server.url(), target);
        EXPECT_EQ(o.stage, c.stage);
        EXPECT_EQ(o.error, c.error) << std::string(o.text.begin(), o.text.end());
        if (!c.text.empty()) {
            EXPECT_EQ(o.text, c.text);
        }
        if (!c.fragment.empty()) {
            // Searched for rather than compared, since details of the particular failure may stand
            // next to the table's text.
            EXPECT_NE(o.text.find(c.fragment), std::wstring::npos)
                << std::string(o.text.begin(), o.text.end());
        }
        std::string got = lwtest::ReadFile(target);
        if (c.size) {
            EXPECT_EQ(got.size(), *c.size);
            // Compares as many bytes as arrived, not as many as were expected, so a wrong length
            // and wrong content are reported separately.
            EXPECT_TRUE(got == Generated(got.size())) << "bytes differ";
        }
        // The chunk count is rounded up: for 300001 bytes, (300001 + 1023) / 1024 gives 293, that
        // is 292 full chunks and one of 993 bytes. For 0 bytes it gives 0, so positions is empty.
        // The count holds only if Read fills the buffer until the last chunk.
        if (c.stage == Stage::Complete) {
            EXPECT_EQ(o.range, *c.size);
            // One position per chunk of 1024 bytes, each the total written so far.
            EXPECT_EQ(o.positions.size(), (*c.size + 1023) / 1024);
            if (!o.positions.empty()) {
                EXPECT_EQ(o.positions.back(), *c.size);
            }
        }
    }
}

// The bytes come from a generator with a fixed seed, so a failure can be repeated. They take all
// values, zero and line ends included, so treating the body as text anywhere on the way would
// show.
TEST_F(Transfer, FileBodyArrivesByteIdentical) {
    std::string data(777777, '\0');
    std::mt19937 rng(7);
    for (char& ch : data)
        ch = static_cast<char>(rng());
    // Must not share the name of target, which RunWorker empties before the server is asked for
    // anything.
    fs::path source = dir.path() / "source.zip";
    lwtest::WriteFile(source, data);
    ArchiveServerProcess server({"--file", source.string()});
    Outcome o = RunWorker(server.url(), target);
    ASSERT_EQ(o.stage, Stage::Complete) << std::string(o.text.begin(), o.text.end());
    EXPECT_EQ(o.range, data.size());
    EXPECT_TRUE(lwtest::ReadFile(target) == data);
}

// The two servers offer different lengths, so a range of 70000 shows that the length was taken
// from the final answer and not from the redirecting one.
TEST_F(Transfer, RedirectIsFollowed) {
    // Started first, because its URL, with a port known only once it runs, goes into the arguments
    // of the redirector.
    ArchiveServerProcess origin({"--size", "70000"});
    ArchiveServerProcess redirector({"--size", "5", "--redirect", origin.url()});
    Outcome o = RunWorker(redirector.url(), target);
    ASSERT_EQ(o.stage, Stage::Complete) << std::string(o.text.begin(), o.text.end());
    EXPECT_EQ(o.range, 70000u);
    EXPECT_TRUE(lwtest::ReadFile(target) == Generated(70000));
}

// A port of 127.0.0.1 where nothing listens, for as long as the object lives: a
// socket bound there without listen() refuses every connection and keeps the port
// from anyone else (suites running beside this one included).
class RefusingPort {
public:
    RefusingPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("bound socket on 127.0.0.1");
        m_port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(Transfer, UnreachableServerFailsAtOpen) {
    RefusingPort nobody;
    Outcome o = RunWorker(nobody.url() + "/LWScript.zip", target);
    EXPECT_EQ(o.stage, Stage::Open);
    EXPECT_EQ(o.error, ERROR_INTERNET_CANNOT_CONNECT);
    // libcurl's account of the failure is kept after the table's text.
    EXPECT_EQ(o.text.rfind(TableText(ERROR_INTERNET_CANNOT_CONNECT), 0), 0u);
    EXPECT_NE(o.text.find(L"127.0.0.1"), std::wstring::npos);
}

// Sends two requests to one server, the first with kFlags and the second with no flags, then
// compares what the log holds for each.
TEST_F(Transfer, RequestCarriesAgentAndNoCacheHeaders) {
    // The default name is the program file's name without its extension.
    EXPECT_EQ(lw::AppName(), CString(L"http_tests"));
    // The name is process-wide and becomes the User-Agent, so it is put back once both requests
    // have been sent.
    CString before = lw::AppName();
    lw::SetAppName(L"LWScriptInstaller");
    fs::path log = dir.path() / "requests.log";
    ArchiveServerProcess server({"--size", "10", "--log", log.string()});
    Outcome o = RunWorker(server.url(), target);
    EXPECT_EQ(o.stage, Stage::Complete);
    {
        // Without the reload flag nothing asks caches to revalidate.
        CInternetSession session;
        // Declared after the session and so destroyed before it. The inner scope ends both before
        // the log is read.
        std::unique_ptr<CStdioFile> plain(
            session.OpenURL(lw::FromUtf8(server.url()).c_str(), 1, 0, nullptr, 0));
    }
    lw::SetAppName(before);

    std::string text = lwtest::ReadFile(log);
    // A blank line ends each request in the log. The cut at second + 1 keeps the newline of the
    // first request's last header, so the patterns below, which need a newline on both sides,
    // match that header too. The second request starts at second + 2.
    std::size_t second = text.find("\n\n");
    ASSERT_NE(second, std::string::npos);
    std::string reload = text.substr(0, second + 1), plain = text.substr(second + 2);
    // rfind with position 0 can match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(reload.rfind("GET /LWScript.zip HTTP/1.1\n", 0), 0u) << reload;
    for (const char* line : {"\nUser-Agent: LWScriptInstaller\n", "\nCache-Control: no-cache\n",
                             "\nPragma: no-cache\n"})
        EXPECT_NE(reload.find(line), std::string::npos) << line << " missing in\n" << reload;
    EXPECT_EQ(plain.find("no-cache"), std::string::npos) << plain;
}

// The proxy serves 4096 bytes and the origin 2048, so the size of the file tells which of them
// answered.
TEST_F(Transfer, EnvironmentProxyIsUsedAndBypassed) {
    fs::path proxyLog = dir.path() / "proxy.log", originLog = dir.path() / "origin.log";
    // lwarchived answers absolute-form requests as a forwarding proxy would.
    ArchiveServerProcess proxy({"--size", "4096", "--log", proxyLog.string()});
    ArchiveServerProcess origin({"--size", "2048", "--log", originLog.string()});
    lwtest::ScopedEnv viaProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));

    // A name that cannot resolve: only the proxy can answer it.
    Outcome o = RunWorker("http://archive.lwscript.invalid/LWScript.zip", target);
    ASSERT_EQ(o.stage, Stage::Complete) << std::string(o.text.begin(), o.text.end());
    EXPECT_EQ(lwtest::ReadFile(target), Generated(4096));
    // The request line carries the full URL, the form used towards a proxy; a request to an origin
    // has the path alone, as checked further down.
    EXPECT_NE(lwtest::ReadFile(proxyLog).find("GET http://archive.lwscript.invalid/LWScript.zip "),
              std::string::npos);

    // no_proxy sends the request straight to the origin.
    std::string proxySeen = lwtest::ReadFile(proxyLog);
    // http_proxy stays set at this point, so both variables apply to the second transfer.
    lwtest::ScopedEnv bypass("no_proxy", "127.0.0.1");
    o = RunWorker(origin.url(), target);
    ASSERT_EQ(o.stage, Stage::Complete) << std::string(o.text.begin(), o.text.end());
    EXPECT_EQ(lwtest::ReadFile(target), Generated(2048));
    EXPECT_EQ(lwtest::ReadFile(originLog).rfind("GET /LWScript.zip HTTP/1.1\n", 0), 0u);
    // The proxy's log has not grown since the first transfer, so the second did not touch the
    // proxy at all.
    EXPECT_EQ(lwtest::ReadFile(proxyLog), proxySeen);
}

// This machine is never reached through a proxy: with http_proxy at a port where
// nothing listens and no no_proxy, each loopback form still reaches its server.
TEST_F(Transfer, LoopbackIsNeverProxied) {
    RefusingPort deadProxy;
    lwtest::ScopedEnv viaProxy("http_proxy", deadProxy.url());
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::string host; // in the URL; empty: the server's own
    };
    const Case cases[] = {
        {"127.0.0.1", {"--size", "3000"}, ""},
        {"localhost", {"--size", "3000"}, "localhost"},
        {"elsewhere in 127.0.0.0/8", {"--size", "3000", "--address", "127.0.0.2"}, ""},
        {"::1", {"--size", "3000", "--address", "::1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ArchiveServerProcess> server;
        try {
            server = std::make_unique<ArchiveServerProcess>(c.server);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no server for " << c.name << ": " << e.what();
            continue;
        }
        std::string url = server->url();
        if (!c.host.empty())
            url = "http://" + c.host + ":" + std::to_string(server->port()) + "/LWScript.zip";
        Outcome o = RunWorker(url, target);
        EXPECT_EQ(o.stage, Stage::Complete)
            << url << ": " << std::string(o.text.begin(), o.text.end());
        EXPECT_EQ(lwtest::ReadFile(target), Generated(3000));
    }
}

// A socket listening on a free port of 127.0.0.1 with the given backlog; its address
// goes to *address. Throws when it cannot be made.
int ListenOnLoopback(int backlog, sockaddr_in* address) {
    // SOCK_CLOEXEC keeps the socket out of programs started while it is open; a copy held there
    // would keep the port listening after this one is closed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = {};
    // The port is left at 0 by the zeroing above, which lets the kernel pick a free one.
    // getsockname below then replaces the 0 with the real port.
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *address;
    // The calls run in this order and stop at the first failure, so bind is not tried on an
    // invalid descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), len) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("listening socket on 127.0.0.1");
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// A socket that accepts connections (the kernel does) but never answers.
class SilentServer {
public:
    SilentServer() {
        sockaddr_in a;
        m_fd = ListenOnLoopback(4, &a);
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/LWScript.zip";
    }
    // Waits until a connection has come in (the kernel made it; nobody accepts it).
    bool Connected() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 60000) == 1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A listening socket whose queue of connections is full: the kernel drops the
// next connection's SYN, so a connect neither succeeds nor fails.
class FullBacklogServer {
public:
    FullBacklogServer() {
        sockaddr_in a;
        m_fd = ListenOnLoopback(0, &a);
        m_port = ntohs(a.sin_port);
        // Fills the queue (room for one with a backlog of 0).
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("full backlog server: filler");
    }
    ~FullBacklogServer() {
        ::close(m_filler);
        ::close(m_fd);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/LWScript.zip";
    }
    // Waits until a connection to the port is being attempted: a socket of this
    // machine in SYN-SENT towards it (/proc/net/tcp, state 02).
    bool Attempted() const {
        char remote[32];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", m_port);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream tcp("/proc/net/tcp");
            for (std::string line; std::getline(tcp, line);) {
                std::istringstream fields(line);
                std::string slot, local, rem, state;
                if (fields >> slot >> local >> rem >> state && rem == remote && state == "02")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    int m_fd = -1, m_filler = -1;
    int m_port = 0;
};

// Sets the stall limit for one test: the mechanism is the same at 30 seconds.
class StallLimit {
public:
    // The setting belongs to the process and not to one transfer, so the destructor sets it again
    // when the scope ends, also when a failed ASSERT leaves the test early.
    explicit StallLimit(long seconds) { lw::test::SetTransferStallSeconds(seconds); }
    ~StallLimit() { lw::test::SetTransferStallSeconds(0); }
};

TEST_F(Transfer, CancelEndsAStalledTransferPromptly) {
    // Where the transfer waits: for a body that stalled (Read), for an answer that
    // never comes, or for a connection that is never made (both in OpenURL).
    enum class Wait { Body, Answer, Connection };
    struct CancelCase {
        const char* name;
        Wait wait;
        DWORD bytesBeforeStall;
        Stage stage;
    };
    // Longer than any machine takes to see a cancel, so only the cancel can end a wait.
    constexpr long kFarStall = 240;
    StallLimit limit(kFarStall);
    const CancelCase cases[] = {
        {"stalled body", Wait::Body, 196 * 1024, Stage::Read},
        {"server never answers", Wait::Answer, 0, Stage::Open},
        {"connection never made", Wait::Connection, 0, Stage::Open},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ArchiveServerProcess> server;
        std::optional<SilentServer> silent;
        std::optional<FullBacklogServer> backlog;
        std::string url;
        if (c.wait == Wait::Answer) {
            silent.emplace();
            url = silent->url();
        } else if (c.wait == Wait::Connection) {
            backlog.emplace();
            url = backlog->url();
        } else {
            server.emplace(std::vector<std::string>{"--size", "10000000", "--stall-after",
                                                    std::to_string(c.bytesBeforeStall)});
            url = server->url();
        }
        std::atomic<DWORD> progress{0};
        std::atomic<bool> finished{false};
        Outcome o;
        std::thread worker([&] {
            o = RunWorker(url, target, &progress);
            finished = true;
        });
        // Cancel once the transfer waits where the case says.
        if (c.wait == Wait::Answer) {
            EXPECT_TRUE(silent->Connected());
        } else if (c.wait == Wait::Connection) {
            EXPECT_TRUE(backlog->Attempted());
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (progress.load() < c.bytesBeforeStall &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(finished.load());

        auto start = std::chrono::steady_clock::now();
        lw::RequestCancel();
        worker.join();
        auto took = std::chrono::steady_clock::now() - start;
        lw::ResetCancel();

        // The cancel ended it, not the stall limit, which is far off.
        EXPECT_LT(took, std::chrono::seconds(kFarStall / 2));
        EXPECT_EQ(o.stage, c.stage);
        EXPECT_EQ(o.error, ERROR_INTERNET_OPERATION_CANCELLED);
        EXPECT_EQ(o.text, TableText(ERROR_INTERNET_OPERATION_CANCELLED));
        EXPECT_EQ(progress.load(), c.bytesBeforeStall);
    }
}

// RunWorker on a thread, cancelled after `bound` so that a transfer that never
// times out fails the test instead of hanging it.
Outcome RunWorkerBounded(const std::string& url, const fs::path& target, int pauseMs = 0,
                         std::chrono::seconds bound = std::chrono::seconds(60),
                         const Access& access = {}) {
    Outcome o;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        o = RunWorker(url, target, nullptr, pauseMs, access);
        finished = true;
    });
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool timedOut = !finished.load();
    if (timedOut)
        lw::RequestCancel();
    worker.join();
    lw::ResetCancel();
    EXPECT_FALSE(timedOut) << "the transfer was still running after " << bound.count() << " s";
    return o;
}

TEST_F(Transfer, StallsFailWithTheTimeoutTextButSlowSteadyTransfersDoNot) {
    // The limit of 2 seconds also appears in the expected detail texts, so changing it here means
    // changing those as well.
    StallLimit limit(2);
    enum class Server { Archive, FullBacklog };
    struct StallCase {
        const char* name;
        Server server;
        std::vector<std::string> args;
        // Handed to RunWorker as the pause after its first chunk. At 4500 ms it is more than twice
        // the limit.
        int readerPauseMs;
        Stage stage;
        // Null also decides which checks run: with a detail the error must be a timeout, without
        // one it must be 0.
        const wchar_t* detail; // what follows the table's text; null: success
        std::size_t bytes;     // in the file afterwards
    };
    // The slow case needs 10000 / 2000 = 5 seconds against a limit of 2, so a limit on the whole
    // transfer would fail it. The ten bytes of the first case must reach the file even though the
    // transfer fails afterwards.
    const StallCase cases[] = {
        {"headers and ten bytes, then nothing",
         Server::Archive,
         {"--size", "100000", "--stall-after", "10"},
         0,
         Stage::Read,
         L" (Nothing arrived from the server for 2 seconds.)",
         10},
        {"accepted, never answered",
         Server::Archive,
         {"--size", "100", "--silent"},
         0,
         Stage::Open,
         L" (Nothing arrived from the server for 2 seconds.)",
         0},
        {"no connection can be made",
         Server::FullBacklog,
         {},
         0,
         Stage::Open,
         L" (No connection to the server could be made within 2 seconds.)",
         0},
        // The limit runs from the last byte, not from the start of the transfer.
        {"slow but steady for two and a half times the limit",
         Server::Archive,
         {"--size", "10000", "--rate", "2000"},
         0,
         Stage::Complete,
         nullptr,
         10000},
        // Time the reader spends elsewhere is not the server's silence.
        {"a reader away for longer than the limit",
         Server::Archive,
         {"--size", "3000000"},
         4500,
         Stage::Complete,
         nullptr,
         3000000},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ArchiveServerProcess> archive;
        std::optional<FullBacklogServer> backlog;
        std::string url;
        if (c.server == Server::Archive) {
            archive.emplace(c.args);
            url = archive->url();
        } else {
            backlog.emplace();
            url = backlog->url();
        }
        // The default bound of 20 seconds leaves ample room for the longest cases, which take
        // about 5 seconds, so reaching it means that the stall limit did not work.
        Outcome o = RunWorkerBounded(url, target, c.readerPauseMs);
        EXPECT_EQ(o.stage, c.stage) << lw::ToUtf8(o.text);
        if (c.detail) {
            EXPECT_EQ(o.error, ERROR_INTERNET_TIMEOUT);
            // Exact equality also tells the two waits apart: silence after connecting and a
            // connection that was not made have different details under the same error code.
            EXPECT_EQ(o.text, TableText(ERROR_INTERNET_TIMEOUT) + c.detail);
        } else {
            EXPECT_EQ(o.error, 0u);
        }
        std::string got = lwtest::ReadFile(target);
        EXPECT_EQ(got.size(), c.bytes);
        EXPECT_TRUE(got == Generated(got.size())) << "bytes differ";
    }
}

// The certificate must be refused while the connection is being set up, so the failure belongs to
// Open and no byte of the body is accepted.
TEST_F(Transfer, CertificateNoAuthoritySignedFailsWithACertificateText) {
    ArchiveServerProcess server({"--size", "100", "--tls"});
    // Makes sure that the server really speaks TLS, as a plain http URL would not put a
    // certificate to the test.
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
    Outcome o = RunWorkerBounded(server.url(), target);
    EXPECT_EQ(o.stage, Stage::Open);
    EXPECT_EQ(o.error, ERROR_INTERNET_INVALID_CA);
    // The table's text, then libcurl's account of what the verification met.
    EXPECT_EQ(o.text.rfind(TableText(ERROR_INTERNET_INVALID_CA), 0), 0u) << lw::ToUtf8(o.text);
    // Looks for the word that names this certificate's particular problem, so the reader learns
    // more than the general message of the table.
    EXPECT_NE(o.text.find(L"self-signed"), std::wstring::npos) << lw::ToUtf8(o.text);
    // The file exists because it was created before the connection, and it is empty because
    // nothing was read.
    EXPECT_EQ(lwtest::ReadFile(target), "");
}

} // namespace

// ---- A body cut short, asked again from where it broke ----

// `size` bytes that no pattern repeats, so a duplicated or skipped piece shows.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    for (char& ch : s)
        ch = static_cast<char>(rng());
    return s;
}

// The requests lwarchived's --log recorded, each its request line and header lines.
std::vector<std::string> LoggedRequests(const fs::path& log) {
    std::vector<std::string> requests;
    std::string text = lwtest::ReadFile(log);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string::npos)
            end = text.size();
        requests.push_back(text.substr(start, end - start + 1));
        start = end + 2;
    }
    return requests;
}

// A header's value in a logged request; nullopt when it is not there.
std::optional<std::string> LoggedHeader(const std::string& request, const std::string& name) {
    std::string key = "\n" + name + ": ";
    std::size_t at = request.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    at += key.size();
    return request.substr(at, request.find('\n', at) - at);
}

// Where a logged "Range: bytes=N-" starts; -1 when it is not of that form.
long long RangeStart(const std::string& value) {
    const std::string unit = "bytes=";
    if (value.rfind(unit, 0) != 0 || value.empty() || value.back() != '-')
        return -1;
    return std::stoll(value.substr(unit.size(), value.size() - unit.size() - 1));
}

constexpr std::size_t kCutFileSize = 600000;

TEST_F(Transfer, ACutBodyIsAskedAgainAndArrivesWhole) {
    const std::string data = RandomBytes(kCutFileSize, 25);
    fs::path source = dir.path() / "source.zip";
    lwtest::WriteFile(source, data);
    enum class Start { AtTheCut, AtOrBeforeTheCut }; // a reset may drop bytes in flight
    struct ResumeCase {
        const char* name;
        std::vector<std::string> cut;
        long stallSeconds; // 0: the normal limit
        Start start;
        bool dateValidator;
    };
    const ResumeCase cases[] = {
        {"reset at 30%", {"--reset-after", "180000"}, 0, Start::AtOrBeforeTheCut, false},
        {"reset at 90%", {"--reset-after", "540000"}, 0, Start::AtOrBeforeTheCut, false},
        {"closed before its length", {"--short", "180000"}, 0, Start::AtTheCut, false},
        {"nothing more for the stall limit",
         {"--stall-after", "180000"},
         1,
         Start::AtTheCut,
         false},
        {"a date as the only validator",
         {"--reset-after", "180000", "--validator", "date"},
         0,
         Start::AtOrBeforeTheCut,
         true},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StallLimit> limit;
        if (c.stallSeconds)
            limit.emplace(c.stallSeconds);
        fs::path log = dir.path() / "requests.log";
        fs::remove(log);
        std::vector<std::string> args = {"--file", source.string(), "--ranges",  "--cuts",
                                         "1",      "--log",         log.string()};
        args.insert(args.end(), c.cut.begin(), c.cut.end());
        ArchiveServerProcess server(args);
        auto began = std::chrono::steady_clock::now();
        Outcome o = RunWorkerBounded(server.url(), target);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        ASSERT_EQ(o.stage, Stage::Complete) << lw::ToUtf8(o.text);
        EXPECT_TRUE(lwtest::ReadFile(target) == data) << "bytes differ";
        // The reader saw the first response's length and whole 1024-byte reads
        // across the cut: no short read, no duplicate, no gap.
        EXPECT_EQ(o.range, kCutFileSize);
        ASSERT_EQ(o.positions.size(), (kCutFileSize + 1023) / 1024);
        for (std::size_t i = 0; i < o.positions.size(); ++i)
            ASSERT_EQ(o.positions[i], std::min<std::size_t>((i + 1) * 1024, kCutFileSize)) << i;

        std::vector<std::string> requests = LoggedRequests(log);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(LoggedHeader(requests[0], "Range"), std::nullopt) << requests[0];
        EXPECT_EQ(requests[1].rfind("GET /LWScript.zip HTTP/1.1\n", 0), 0u) << requests[1];
        long long cutAt = std::stoll(c.cut[1]);
        long long from = RangeStart(LoggedHeader(requests[1], "Range").value_or(""));
        if (c.start == Start::AtTheCut) {
            EXPECT_EQ(from, cutAt) << requests[1];
        } else {
            EXPECT_GT(from, 0) << requests[1];
            EXPECT_LE(from, cutAt) << requests[1];
        }
        std::string ifRange = LoggedHeader(requests[1], "If-Range").value_or("");
        if (c.dateValidator) {
            EXPECT_NE(ifRange.find(" GMT"), std::string::npos) << requests[1];
        } else {
            EXPECT_TRUE(ifRange.size() > 2 && ifRange.front() == '"' && ifRange.back() == '"')
                << requests[1];
        }
        // The resumed request is the first one again, plus the range.
        for (const char* line :
             {"\nUser-Agent: ", "\nCache-Control: no-cache\n", "\nPragma: no-cache\n"})
            EXPECT_NE(requests[1].find(line), std::string::npos) << line << " in\n" << requests[1];
        std::cout << "[ figure ] " << c.name << ": " << requests.size() << " requests, "
                  << took.count() << " ms\n";
    }
}

TEST_F(Transfer, AnAnswerThatDoesNotGoOnFailsWithTheFirstFailure) {
    const std::string data = RandomBytes(kCutFileSize, 26);
    fs::path source = dir.path() / "source.zip";
    lwtest::WriteFile(source, data);
    const std::wstring shortText =
        L"The connection closed after 180000 of 600000 bytes of the file.";
    struct RefusedCase {
        const char* name;
        std::vector<std::string> args; // after --ranges
        DWORD error;
        std::wstring text;    // the whole text; empty: begins with the table's text
        std::size_t requests; // that the server saw
        bool exactBytes;      // the file holds exactly the bytes before the cut
    };
    const std::vector<std::string> cutOnce = {"--short", "180000", "--cuts", "1"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), cutOnce.begin(), cutOnce.end());
        return extra;
    };
    const RefusedCase cases[] = {
        {"the whole file with 200", with({"--range-answer", "200"}),
         ERROR_INTERNET_CONNECTION_ABORTED, shortText, 2, true},
        {"a range of another total", with({"--range-answer", "other-total"}),
         ERROR_INTERNET_CONNECTION_ABORTED, shortText, 2, true},
        {"a range from the start", with({"--range-answer", "wrong-start"}),
         ERROR_INTERNET_CONNECTION_ABORTED, shortText, 2, true},
        {"no validator", with({"--validator", "none"}), ERROR_INTERNET_CONNECTION_ABORTED,
         shortText, 1, true},
        {"a weak ETag only", with({"--validator", "weak"}), ERROR_INTERNET_CONNECTION_ABORTED,
         shortText, 1, true},
        // Each resumed answer starts at the cut and is cut at once: the fourth
        // failure ends it, with the first one's count, not the last one's.
        {"cut on every response",
         {"--short", "180000"},
         ERROR_INTERNET_CONNECTION_ABORTED,
         shortText,
         4,
         true},
        {"a reset, then the whole file with 200",
         {"--reset-after", "180000", "--cuts", "1", "--range-answer", "200"},
         ERROR_INTERNET_CONNECTION_RESET,
         L"",
         2,
         false},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path log = dir.path() / "requests.log";
        fs::remove(log);
        std::vector<std::string> args = {"--file", source.string(), "--ranges", "--log",
                                         log.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ArchiveServerProcess server(args);
        Outcome o = RunWorkerBounded(server.url(), target);
        EXPECT_EQ(o.stage, Stage::Read);
        EXPECT_EQ(o.error, c.error) << lw::ToUtf8(o.text);
        if (!c.text.empty()) {
            EXPECT_EQ(o.text, c.text);
        } else {
            EXPECT_EQ(o.text.rfind(TableText(c.error), 0), 0u) << lw::ToUtf8(o.text);
        }
        EXPECT_EQ(LoggedRequests(log).size(), c.requests);
        // Nothing of an answer that does not fit reaches the file.
        std::string got = lwtest::ReadFile(target);
        if (c.exactBytes) {
            EXPECT_EQ(got.size(), 180000u);
        } else {
            EXPECT_LE(got.size(), 180000u);
        }
        EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes differ";
    }
}

TEST_F(Transfer, ResumeAsksWhereTheRedirectsEnded) {
    fs::path originLog = dir.path() / "origin.log", redirectLog = dir.path() / "redirect.log";
    ArchiveServerProcess origin({"--size", "300000", "--ranges", "--short", "100000", "--cuts", "1",
                                 "--log", originLog.string()});
    ArchiveServerProcess redirector(
        {"--size", "5", "--redirect", origin.url(), "--log", redirectLog.string()});
    Outcome o = RunWorkerBounded(redirector.url(), target);
    ASSERT_EQ(o.stage, Stage::Complete) << lw::ToUtf8(o.text);
    EXPECT_TRUE(lwtest::ReadFile(target) == Generated(300000)) << "bytes differ";
    EXPECT_EQ(LoggedRequests(redirectLog).size(), 1u);
    std::vector<std::string> requests = LoggedRequests(originLog);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(LoggedHeader(requests[1], "Range"), "bytes=100000-") << requests[1];
}

TEST_F(Transfer, CancelDuringThePauseBeforeAResumedRequestEndsTheReadPromptly) {
    fs::path log = dir.path() / "requests.log";
    // Every response is cut, so the transfer goes from pause to pause; the third
    // request's cut is followed by the longest pause (1 s).
    ArchiveServerProcess server(
        {"--size", "600000", "--ranges", "--short", "180000", "--log", log.string()});
    Outcome o;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        o = RunWorker(server.url(), target);
        finished = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LoggedRequests(log).size() < 3 && !finished.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(LoggedRequests(log).size(), 3u);
    EXPECT_FALSE(finished.load());
    auto start = std::chrono::steady_clock::now();
    lw::RequestCancel();
    worker.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    lw::ResetCancel();
    EXPECT_EQ(o.stage, Stage::Read);
    EXPECT_EQ(o.error, ERROR_INTERNET_OPERATION_CANCELLED) << lw::ToUtf8(o.text);
    // Well inside the pause it was in: a pause that missed the cancel would last 1 s.
    EXPECT_LT(took, std::chrono::milliseconds(600));
    EXPECT_EQ(LoggedRequests(log).size(), 3u);
    std::cout << "[ figure ] cancel in the pause before a resumed request: " << took.count()
              << " ms\n";
}

// ---- A proxy that asks for a password ----

const std::wstring kProxyAuthText = L"The proxy server asks for a user name and password, and none "
                                    L"was given or it refused them (407 Proxy Authentication "
                                    L"Required).";
constexpr char kProxyUser[] = "lwuser";

// That a transfer through a proxy ended at `stage` with `error` (0: none), in the
// words the worker shows for it: the proxy's own for a refused password, the
// table's for the rest.
void ExpectProxyOutcome(const Outcome& o, Stage stage, DWORD error) {
    EXPECT_EQ(o.stage, stage) << lw::ToUtf8(o.text);
    EXPECT_EQ(o.error, error) << lw::ToUtf8(o.text);
    if (error == ERROR_HTTP_STATUS_NOT_SUCCESSFUL) {
        EXPECT_EQ(o.text, kProxyAuthText);
    } else if (error) {
        EXPECT_EQ(o.text.rfind(TableText(error), 0), 0u) << lw::ToUtf8(o.text);
    }
}
constexpr char kProxyPassword[] = "Pa55-w0rd";

// The environment's proxy with credentials in its URL, as a user sets it: libcurl
// sends them with basic authentication, and no failure's text shows the password.
TEST_F(Transfer, ProxyCredentialsFromTheEnvironmentAreSentAndNeverShown) {
    enum class Proxy { Archive, Refusing, Unresolvable, Malformed };
    struct ProxyCase {
        const char* name;
        Proxy proxy;
        std::vector<std::string> args; // the lwarchived standing in for a forwarding proxy
        Stage stage;
        DWORD error;
        std::string setting = ""; // Malformed: the whole http_proxy
        std::string password = kProxyPassword;
    };
    const ProxyCase cases[] = {
        {"the proxy takes them", Proxy::Archive, {"--size", "4096"}, Stage::Complete, 0},
        {"the proxy refuses them",
         Proxy::Archive,
         {"--size", "10", "--status", "407"},
         Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL},
        {"nothing listens at the proxy's port",
         Proxy::Refusing,
         {},
         Stage::Open,
         ERROR_INTERNET_CANNOT_CONNECT},
        {"the proxy's name does not resolve",
         Proxy::Unresolvable,
         {},
         Stage::Open,
         ERROR_INTERNET_NAME_NOT_RESOLVED},
        // libcurl quotes a setting it cannot parse whole in its error text.
        {"a port out of range",
         Proxy::Malformed,
         {},
         Stage::Open,
         ERROR_INTERNET_NAME_NOT_RESOLVED,
         "http://lwuser:Pa55-w0rd@127.0.0.1:99999"},
        {"an unescaped @ in the password",
         Proxy::Malformed,
         {},
         Stage::Open,
         ERROR_INTERNET_NAME_NOT_RESOLVED,
         "http://lwuser:Pa55@w0rd@127.0.0.1:3128",
         "Pa55@w0rd"},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path log = dir.path() / "proxy.log";
        fs::remove(log);
        std::optional<ArchiveServerProcess> archive;
        std::optional<RefusingPort> refusing;
        std::string where;
        if (c.proxy == Proxy::Archive) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--log", log.string()});
            archive.emplace(args);
            where = "127.0.0.1:" + std::to_string(archive->port());
        } else if (c.proxy == Proxy::Refusing) {
            refusing.emplace();
            where = refusing->url().substr(std::strlen("http://"));
        } else {
            where = "proxy.lwscript.invalid:3128";
        }
        lwtest::ScopedEnv viaProxy("http_proxy", c.proxy == Proxy::Malformed
                                                     ? c.setting
                                                     : std::string("http://") + kProxyUser + ":" +
                                                           kProxyPassword + "@" + where);
        // A name only the proxy can answer for.
        Outcome o = RunWorkerBounded("http://archive.lwscript.invalid/LWScript.zip", target);
        ExpectProxyOutcome(o, c.stage, c.error);
        // Nor any part of it that a wrong split at "@" would leave.
        for (std::size_t part = 0; part + 4 <= c.password.size(); ++part)
            EXPECT_EQ(o.text.find(lw::FromUtf8(c.password.substr(part, 4))), std::wstring::npos)
                << lw::ToUtf8(o.text);
        if (archive) {
            std::vector<std::string> requests = LoggedRequests(log);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(LoggedHeader(requests[0], "Proxy-Authorization"),
                      "Basic bHd1c2VyOlBhNTUtdzByZA==") // lwuser:Pa55-w0rd
                << requests[0];
        }
    }
}

// The real squid with basic authentication, named to the session with the
// credentials in its URL. Named rather than taken from http_proxy: this machine
// is never reached through the environment's proxies, and squid passes requests
// only to this machine; the environment's path to a proxy with credentials is
// the case above.
TEST_F(Transfer, ARealProxyPassesWithItsPasswordAndSaysWhyWithout) {
    const std::string data = RandomBytes(150000, 27);
    fs::create_directories(dir.path() / "root");
    lwtest::WriteFile(dir.path() / "root" / "LWScript.zip", data);
    PeerProcess nginx(PeerProcess::nginxScript(), {(dir.path() / "root").string()});
    ArchiveServerProcess tls({"--size", "1000", "--tls"});
    // A character that must be escaped in the URL, so both forms are looked for.
    const std::string password = "s3cr$t:x", escaped = "s3cr%24t%3Ax";
    PeerProcess squid(PeerProcess::squidScript(), {"--user", "lw", "--password", password});
    const std::string at = squid.hostPort();
    struct SquidCase {
        const char* name;
        std::string proxy;
        std::string url;
        Stage stage;
        DWORD error; // 0: the file came whole
    };
    const SquidCase cases[] = {
        {"http with the password", "http://lw:" + escaped + "@" + at, nginx.url(), Stage::Complete,
         0},
        {"http without", "http://" + at, nginx.url(), Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL},
        {"http with a wrong one", "http://lw:wrong@" + at, nginx.url(), Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL},
        // The tunnel is made: what fails then is the origin's own certificate,
        // which no authority signed, seen through it.
        {"https with the password", "http://lw:" + escaped + "@" + at, tls.url(), Stage::Open,
         ERROR_INTERNET_INVALID_CA},
        {"https without", "http://" + at, tls.url(), Stage::Open, ERROR_HTTP_STATUS_NOT_SUCCESSFUL},
        {"https with a wrong one", "http://lw:wrong@" + at, tls.url(), Stage::Open,
         ERROR_HTTP_STATUS_NOT_SUCCESSFUL},
    };
    for (const SquidCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        Access access{INTERNET_OPEN_TYPE_PROXY, lw::FromUtf8(c.proxy), L""};
        Outcome o = RunWorkerBounded(c.url, target, 0, std::chrono::seconds(60), access);
        ExpectProxyOutcome(o, c.stage, c.error);
        if (!c.error) {
            EXPECT_TRUE(lwtest::ReadFile(target) == data) << "bytes differ";
        }
        for (const std::string& secret : {password, escaped})
            EXPECT_EQ(o.text.find(lw::FromUtf8(secret)), std::wstring::npos) << lw::ToUtf8(o.text);
    }
}

// nginx answers ranges with its own ETag; the relay in front of it drops the first
// connection part way through the body.
TEST_F(Transfer, ACutFromARealServerIsResumedByteIdentical) {
    const std::string data = RandomBytes(kCutFileSize, 28);
    fs::create_directories(dir.path() / "root");
    lwtest::WriteFile(dir.path() / "root" / "LWScript.zip", data);
    PeerProcess nginx(PeerProcess::nginxScript(), {(dir.path() / "root").string()});
    struct LinkCase {
        const char* name;
        std::vector<std::string> cut;
        long stallSeconds; // 0: the normal limit
    };
    const LinkCase cases[] = {
        {"reset at 30%", {"--reset-after", "180000"}, 0},
        {"reset at 90%", {"--reset-after", "540000"}, 0},
        {"nothing more after 30%", {"--stall-after", "180000"}, 1},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StallLimit> limit;
        if (c.stallSeconds)
            limit.emplace(c.stallSeconds);
        std::vector<std::string> args = {"--to", nginx.hostPort()};
        args.insert(args.end(), c.cut.begin(), c.cut.end());
        PeerProcess relay(PeerProcess::relayProgram(), args);
        auto began = std::chrono::steady_clock::now();
        Outcome o = RunWorkerBounded(relay.url(), target);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        ASSERT_EQ(o.stage, Stage::Complete) << lw::ToUtf8(o.text);
        EXPECT_EQ(o.range, kCutFileSize);
        EXPECT_TRUE(lwtest::ReadFile(target) == data) << "bytes differ";
        std::cout << "[ figure ] nginx, " << c.name << ": " << took.count() << " ms\n";
    }
}
