// A body cut short part way (a reset, a close before its length, a stall) is
// asked again from where it broke, against lwarchived, the Linux tests' server:
// the reader's 1024-byte reads see the whole file with nothing lost or doubled,
// and an answer that does not go on exactly where the body broke fails the
// transfer as it failed before it was ever asked again.
#include "body.h"
#include "host_server.h"
#include "http.h"
#include "internet_failure.h"
#include "shutdown.h"
#include "testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using wintest::HostServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY;
constexpr std::uint64_t kSize = 2 * 1024 * 1024;

std::string Expected(std::uint64_t size) {
    std::string s(size, '\0');
    lwarchive::FillBody(0, s.data(), s.size());
    return s;
}

std::string Text(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// What one transfer gave the worker's loop: the bytes, and the failure it raised.
struct Outcome : wintest::InternetFailure {
    std::string body;
    DWORD length = 0; // the Content-Length query's answer after the last read
    Clock::duration took{};
};

// The download worker's calls: open, the length, 1024-byte reads to the end or
// to the read that raises. `got`, when given, follows the bytes read.
Outcome Fetch(const std::wstring& url, std::atomic<std::size_t>* got = nullptr) {
    Outcome o;
    auto start = Clock::now();
    CInternetSession session;
    try {
        std::unique_ptr<CHttpFile> file(
            static_cast<CHttpFile*>(session.OpenURL(url.c_str(), 1, kFlags, nullptr, 0)));
        char buffer[1024];
        try {
            while (UINT n = file->Read(buffer, sizeof buffer)) {
                o.body.append(buffer, n);
                if (got)
                    *got = o.body.size();
            }
        } catch (CInternetException* e) {
            o.Take(e);
        }
        DWORD size = sizeof o.length;
        if (!file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &o.length, &size))
            o.length = 0;
    } catch (CInternetException* e) {
        ADD_FAILURE() << "the open failed: " << e->m_dwError;
        e->Delete();
    }
    o.took = Clock::now() - start;
    return o;
}

// A request's header field's value, or "" when it has none.
std::string FieldOf(const std::string& request, const std::string& name) {
    std::string key = "\n" + name + ": ";
    std::size_t at = request.find(key);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    return request.substr(at, request.find('\n', at) - at);
}

// The words of a CInternetException with `code`, as the worker shows them.
std::wstring WordsOf(DWORD code) {
    wintest::InternetFailure f;
    try {
        AfxThrowInternetException(1, code);
    } catch (CInternetException* e) {
        f.Take(e);
    }
    return f.text;
}

// Whether `o` failed as a reset fails, after the bytes it has. Wine's WinINet
// reports a reset either as Winsock's WSAECONNRESET or as the body's early end,
// Windows as its own number.
bool IsResetFailure(const Outcome& o) {
    const DWORD resets[] = {10054 /* WSAECONNRESET */, ERROR_INTERNET_CONNECTION_RESET};
    for (DWORD code : resets)
        if (o.error == code && o.text == WordsOf(code))
            return true;
    return o.error == ERROR_INTERNET_CONNECTION_ABORTED &&
           o.text == L"The connection closed after " + std::to_wstring(o.body.size()) + L" of " +
                         std::to_wstring(kSize) + L" bytes of the file.";
}

// Where a request's "Range: bytes=N-" starts; -1 without one.
long long RangeStart(const std::string& request) {
    std::string range = FieldOf(request, "Range");
    if (range.compare(0, 6, "bytes=") != 0 || range.back() != '-')
        return -1;
    return std::stoll(range.substr(6, range.size() - 7));
}

// Whether a body cut at `cut` was asked again from where the client's bytes
// ended: at the cut, or before it after a reset, as the bytes still in the
// receiving system's buffer when a reset comes are dropped with it.
bool AskedFromTheBreak(long long start, std::uint64_t cut, bool reset) {
    return reset ? start > 0 && static_cast<std::uint64_t>(start) <= cut
                 : start == static_cast<long long>(cut);
}

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class Resume : public ::testing::Test {
protected:
    void SetUp() override {
        // The stall limit of the stall cases, short so that three attempts stay brief.
        lw::test::SetTransferStallSeconds(1);
    }
    void TearDown() override {
        lw::test::SetTransferStallSeconds(0);
        lw::ResetCancel();
    }
};

// Cut once, part way, by each fault: one more request, for the rest, with the
// first response's validator, and the file arrives whole.
TEST_F(Resume, ACutBodyIsAskedAgainAndArrivesWhole) {
    const std::string file = Expected(kSize);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint64_t cut;
        const char* validator; // what If-Range is to look like: "etag" or "date"
    };
    const std::uint64_t at30 = kSize * 3 / 10, at90 = kSize * 9 / 10;
    const Case cases[] = {
        {"reset at 30%", {"--reset-after", std::to_string(at30)}, at30, "etag"},
        {"reset at 90%", {"--reset-after", std::to_string(at90)}, at90, "etag"},
        {"reset at 30%, 1 MiB/s with jitter",
         {"--reset-after", std::to_string(at30), "--rate", "1048576", "--jitter", "20"},
         at30,
         "etag"},
        {"closed at 30%", {"--short", std::to_string(at30)}, at30, "etag"},
        {"stalled at 30%", {"--stall-after", std::to_string(at30)}, at30, "etag"},
        {"reset, Last-Modified only",
         {"--reset-after", std::to_string(at30), "--validator", "date"},
         at30,
         "date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--size", std::to_string(kSize), "--ranges", "--cuts",
                                         "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostServer server(args);
        Outcome o = Fetch(server.Url());
        EXPECT_FALSE(o.failed) << Text(o.text);
        EXPECT_EQ(o.body.size(), file.size());
        EXPECT_TRUE(o.body == file) << "the bytes differ";
        // The length the worker checks against is the file's, not the rest's.
        EXPECT_EQ(o.length, kSize);

        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(FieldOf(requests[0], "Range"), "");
        bool reset = c.args[0] == "--reset-after";
        EXPECT_TRUE(AskedFromTheBreak(RangeStart(requests[1]), c.cut, reset))
            << FieldOf(requests[1], "Range");
        std::string ifRange = FieldOf(requests[1], "If-Range");
        if (std::string(c.validator) == "etag") {
            EXPECT_TRUE(ifRange.size() > 2 && ifRange.front() == '"' && ifRange.back() == '"')
                << ifRange;
        } else {
            EXPECT_NE(ifRange.find(" GMT"), std::string::npos) << ifRange;
        }
        // The same request otherwise: a cache on the way is told again not to answer.
        EXPECT_EQ(FieldOf(requests[1], "Cache-Control"), "no-cache");
        EXPECT_EQ(FieldOf(requests[1], "User-Agent"), FieldOf(requests[0], "User-Agent"));
        std::printf("[ measured ] %s: %zu requests, the rest from byte %lld (cut at %llu), %lld ms "
                    "in all\n",
                    c.name, requests.size(), RangeStart(requests[1]),
                    static_cast<unsigned long long>(c.cut), Ms(o.took));
    }
}

// The real nginx, which answers a range with its own ETag and If-Range handling,
// behind a relay that resets the first connection part way through the body: the
// archive (written by Python's zipfile) arrives whole, over a second connection.
TEST_F(Resume, NginxBehindADroppingLinkIsResumed) {
    std::string path = "Z:" + std::string(LW_NGINX_ROOT) + "/LWScript.zip";
    for (char& c : path)
        if (c == '/')
            c = '\\';
    std::ifstream in(path, std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(zip.size(), 1024u * 1024u);
    HostServer nginx(wintest::Peer::kNginx, {LW_NGINX_ROOT});
    const std::string to = "127.0.0.1:" + std::to_string(nginx.Port());
    for (double at : {0.3, 0.9}) {
        const auto cut = static_cast<std::size_t>(zip.size() * at);
        SCOPED_TRACE(cut);
        HostServer relay(wintest::Peer::kRelay,
                         {"--to", to, "--reset-after", std::to_string(cut), "--send-log", ""});
        Outcome o = Fetch(relay.Url());
        EXPECT_FALSE(o.failed) << Text(o.text);
        EXPECT_EQ(o.body.size(), zip.size());
        EXPECT_TRUE(o.body == zip) << "the bytes differ";
        // A line per piece, each led by its connection's number.
        std::set<std::string> connections;
        std::istringstream lines(relay.Log());
        for (std::string line; std::getline(lines, line);)
            connections.insert(line.substr(0, line.find(' ')));
        EXPECT_EQ(connections.size(), 2u);
    }
}

// After a redirect the rest is asked where the body came from: the validator at
// hand is that server's.
TEST_F(Resume, TheRestIsAskedWhereTheRedirectLed) {
    const std::uint64_t cut = kSize * 3 / 10;
    HostServer mirror({"--size", std::to_string(kSize), "--ranges", "--cuts", "1", "--reset-after",
                       std::to_string(cut)});
    std::wstring to = mirror.Url();
    HostServer origin({"--size", "1", "--redirect", std::string(to.begin(), to.end())});
    Outcome o = Fetch(origin.Url());
    EXPECT_FALSE(o.failed) << Text(o.text);
    EXPECT_TRUE(o.body == Expected(kSize)) << "the bytes differ";
    EXPECT_EQ(origin.Requests().size(), 1u);
    auto requests = mirror.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(AskedFromTheBreak(RangeStart(requests[1]), cut, true))
        << FieldOf(requests[1], "Range");
}

// An answer that does not go on where the body broke, no usable validator, or a
// cut on every answer: the transfer fails as the same cut fails from a server
// that offers no ranges, after the bytes that came before the first cut.
TEST_F(Resume, WhatCannotGoOnFailsWithTheFirstFailure) {
    const std::string file = Expected(kSize);
    const std::uint64_t cut = kSize * 3 / 10;
    const std::string reset = std::to_string(cut);
    struct Case {
        const char* name;
        std::vector<std::string> args; // besides --size
        std::size_t requests;          // the server sees
    };
    const Case cases[] = {
        {"answered 200", {"--ranges", "--cuts", "1", "--range-answer", "200"}, 2},
        {"another total", {"--ranges", "--cuts", "1", "--range-answer", "other-total"}, 2},
        {"wrong start", {"--ranges", "--cuts", "1", "--range-answer", "wrong-start"}, 2},
        {"no validator", {"--ranges", "--cuts", "1", "--validator", "none"}, 1},
        {"weak ETag only", {"--ranges", "--cuts", "1", "--validator", "weak"}, 1},
        {"cut on every answer", {"--ranges"}, 4},
    };
    struct Fault {
        const char* name;
        std::string option;
    };
    const Fault faults[] = {
        {"reset", "--reset-after"}, {"close", "--short"}, {"stall", "--stall-after"}};
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The failure of today: no validator is sent without --ranges.
        Outcome before;
        {
            HostServer plain({"--size", std::to_string(kSize), fault.option, reset});
            before = Fetch(plain.Url());
            ASSERT_TRUE(before.failed);
            ASSERT_EQ(plain.Requests().size(), 1u);
            if (fault.option == "--reset-after") {
                ASSERT_TRUE(IsResetFailure(before)) << before.error << ": " << Text(before.text);
            }
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = {"--size", std::to_string(kSize), fault.option, reset};
            args.insert(args.end(), c.args.begin(), c.args.end());
            HostServer server(args);
            Outcome o = Fetch(server.Url());
            EXPECT_TRUE(o.failed);
            if (fault.option == "--reset-after") {
                EXPECT_TRUE(IsResetFailure(o)) << o.error << ": " << Text(o.text);
            } else {
                EXPECT_EQ(o.error, before.error);
                EXPECT_EQ(o.text, before.text) << Text(o.text) << " | " << Text(before.text);
            }
            // The bytes before the first cut, less what a reset dropped.
            if (fault.option == "--reset-after") {
                EXPECT_LE(o.body.size(), cut);
            } else {
                EXPECT_EQ(o.body.size(), cut);
            }
            EXPECT_TRUE(o.body == file.substr(0, o.body.size()));
            EXPECT_EQ(server.Requests().size(), c.requests);
        }
    }
}

// The wizard's cancel while the body is being asked again (the new request, or
// the pause after it was cut too) ends the read at once, and no request follows.
TEST_F(Resume, CancelWhileAskingAgainIsImmediate) {
    const std::uint64_t cut = kSize * 3 / 10;
    // Closed, not reset: the reader is to have every byte before the cut, which a
    // reset may drop.
    HostServer server(
        {"--size", std::to_string(kSize), "--ranges", "--short", std::to_string(cut)});
    std::atomic<std::size_t> got{0};
    Outcome o;
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::thread reader([&] {
        o = Fetch(server.Url(), &got);
        returned = Clock::now();
        done = true;
    });
    // Every answer is cut at once past the first: the second request is cut, and
    // the transfer waits 500 ms before the third. Cancels once the second has come
    // and the reader has had the 1024-byte turns before the cut (the last, short
    // one waits for more to come).
    const std::size_t turns = cut / 1024 * 1024;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done && (server.Requests().size() < 2 || got.load() < turns) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto cancelled = Clock::now();
    lw::RequestCancel();
    reader.join();
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_GE(o.body.size(), turns);
    EXPECT_LE(o.body.size(), cut);
    EXPECT_LT(returned - cancelled, std::chrono::seconds(1));
    std::printf("[ measured ] cancel while asking again: returned in %lld ms\n",
                Ms(returned - cancelled));
    // Nothing more is asked once the pauses that were left would have passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 500));
    EXPECT_EQ(server.Requests().size(), 2u);
}

} // namespace
