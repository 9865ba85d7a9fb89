// The internet classes over WinINet, driven as the download worker drives them
// (session, OpenURL, Content-Length, 1024-byte reads), against a real server on
// 127.0.0.1 that can fail the ways a network does.
#include "appname.h"
#include "cstring.h"
#include "http.h"
#include "server.h"
#include "shutdown.h"
#include "testhooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>

using wintest::Reply;
using wintest::Server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY;
// WinINet's own timeouts under the layer (its backstop): what ends a transfer that
// the layer's watch failed to end. Bounds below are taken from it, not from how fast
// this machine is.
constexpr auto kWinInetTimeouts = std::chrono::seconds(5);

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(12345);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

std::string Length(std::size_t n) {
    return "Content-Length: " + std::to_string(n);
}

// A reply of `body` with these header lines; `sendBytes` of it, then closing or
// (`stall`) falling silent.
Reply Answer(std::vector<std::string> fields, std::string body,
             std::size_t sendBytes = std::string::npos, bool stall = false,
             std::string head = "HTTP/1.1 200 OK") {
    Reply r;
    r.head = std::move(head);
    r.fields = std::move(fields);
    r.body = std::move(body);
    r.sendBytes = sendBytes;
    r.stall = stall;
    return r;
}

// A server that reads the request and never answers.
Reply Silent() {
    Reply r;
    r.silent = true;
    return r;
}

// What a CException says, as the worker shows it.
std::wstring MessageOf(CException* e) {
    wchar_t text[512] = L"";
    e->GetErrorMessage(text, 512, nullptr);
    return text;
}

struct Failure {
    DWORD error = 0;
    std::wstring text;
};

// Runs `step`, expecting it to raise a CInternetException.
template <class Step> Failure Raised(Step step) {
    Failure f;
    try {
        step();
        ADD_FAILURE() << "no exception";
    } catch (CInternetException* e) {
        f.error = e->m_dwError;
        f.text = MessageOf(e);
        e->Delete();
    }
    return f;
}

std::unique_ptr<CHttpFile> Open(CInternetSession& session, const std::wstring& url) {
    return std::unique_ptr<CHttpFile>(
        static_cast<CHttpFile*>(session.OpenURL(url.c_str(), 1, kFlags, nullptr, 0)));
}

// The worker's read loop: the body in 1024-byte turns into `body`, to its end
// or to the read that raises; `count`, when given, follows its size.
void ReadInto(CHttpFile& file, std::string* body, std::atomic<std::size_t>* count = nullptr) {
    char buffer[1024];
    while (UINT n = file.Read(buffer, sizeof buffer)) {
        body->append(buffer, n);
        if (count)
            *count = body->size();
    }
}

std::string ReadAll(CHttpFile& file) {
    std::string body;
    ReadInto(file, &body);
    return body;
}

// FormatMessageW's text of a WinINet number, without its line end.
std::wstring WinInetText(DWORD code) {
    wchar_t text[512] = L"";
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"wininet.dll"), code, 0, text, 512, nullptr);
    std::wstring s(text, n);
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' '))
        s.pop_back();
    return s;
}

class Transfer : public ::testing::Test {
protected:
    void TearDown() override {
        lw::test::SetTransferStallSeconds(0);
        lw::ResetCancel();
    }
};

TEST_F(Transfer, ReadsTheWholeBodyByteForByteWithItsLength) {
    // Larger than the read-ahead buffer, so the transfer thread waits for the reader.
    const std::string body = RandomBytes(3 * 1024 * 1024 + 17);
    Server server(Answer({Length(body.size())}, body));
    CInternetSession session;
    auto file = Open(session, server.Url());

    DWORD length = 0, size = sizeof length;
    ASSERT_TRUE(
        file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size));
    EXPECT_EQ(length, body.size());
    EXPECT_EQ(size, sizeof(DWORD));
    const std::string got = ReadAll(*file);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the body differs";
    char more[16];
    EXPECT_EQ(file->Read(more, sizeof more), 0u); // and stays at its end
    file->Close();

    // The request names the application and asks caches to revalidate.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string agent(lw::AppName().str().begin(), lw::AppName().str().end());
    EXPECT_NE(requests[0].find("User-Agent: " + agent + "\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Cache-Control: no-cache\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Pragma: no-cache\r\n"), std::string::npos) << requests[0];
}

// The Content-Length query as the worker makes it: the header's value as a
// 32-bit number, or the reason there is none.
TEST_F(Transfer, ContentLengthQueryKeepsItsContract) {
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        DWORD room; // bytes offered
        bool ok;
        DWORD value; // when ok
        DWORD error; // when not
    };
    const Case cases[] = {
        {"present", {"Content-Length: 5"}, 4, true, 5, 0},
        {"absent", {"Connection: close"}, 4, false, 0, ERROR_HTTP_HEADER_NOT_FOUND},
        {"past 32 bits", {"Content-Length: 4294967296"}, 4, false, 0, ERROR_ARITHMETIC_OVERFLOW},
        {"too little room", {"Content-Length: 5"}, 2, false, 0, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Answer(c.fields, "hello", std::string::npos, true));
        CInternetSession session;
        auto file = Open(session, server.Url());
        DWORD value = 0xDEADBEEF, size = c.room;
        SetLastError(0);
        BOOL ok =
            file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &value, &size);
        EXPECT_EQ(ok != FALSE, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            if (c.error == ERROR_INSUFFICIENT_BUFFER) {
                EXPECT_EQ(size, sizeof(DWORD));
            }
        }
    }

    // The index picks the n-th header and moves on past it; other levels are refused.
    Server server(Answer({"Content-Length: 5"}, "hello"));
    CInternetSession session;
    auto file = Open(session, server.Url());
    DWORD value = 0, size = sizeof value, index = 0;
    EXPECT_TRUE(
        file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &value, &size, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(
        file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &value, &size, &index));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH, &value, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_QUERY_REQUEST));
}

// Each failed transfer raises, with the number and the words the user sees.
TEST_F(Transfer, FailedTransfersRaiseWithTheirText) {
    {
        Server server(
            Answer({Length(8)}, "not here", std::string::npos, false, "HTTP/1.1 404 Not Found"));
        CInternetSession session;
        Failure f = Raised([&] { Open(session, server.Url()); });
        EXPECT_EQ(f.error, ERROR_HTTP_STATUS_NOT_SUCCESSFUL);
        EXPECT_EQ(f.text, L"The server answered 404 Not Found.");
    }
    {
        // The bytes that came are handed out; the loss shows on the next read.
        const std::string body = RandomBytes(1000);
        Server server(Answer({Length(body.size())}, body, 400));
        CInternetSession session;
        auto file = Open(session, server.Url());
        std::string got;
        Failure f = Raised([&] { ReadInto(*file, &got); });
        EXPECT_EQ(got.size(), 400u);
        EXPECT_TRUE(got == body.substr(0, 400));
        EXPECT_EQ(f.error, ERROR_INTERNET_CONNECTION_ABORTED);
        EXPECT_EQ(f.text, L"The connection closed after 400 of 1000 bytes of the file.");
    }
    {
        // Nothing listens: WinINet's number with WinINet's own words.
        wintest::ClosedPort closed;
        std::wstring url = L"http://127.0.0.1:" + std::to_wstring(closed.Port()) + L"/x";
        CInternetSession session;
        Failure f = Raised([&] { Open(session, url); });
        EXPECT_EQ(f.error, ERROR_INTERNET_CANNOT_CONNECT);
        ASSERT_FALSE(WinInetText(ERROR_INTERNET_CANNOT_CONNECT).empty());
        EXPECT_EQ(f.text, WinInetText(ERROR_INTERNET_CANNOT_CONNECT));
    }
}

// Every WinINet number the transfer can fail with reaches the box in words:
// wininet.dll's own where it has them, the layer's where Wine's has none (as for
// 12150, a response without Content-Length), never a bare "Error 12150.".
TEST_F(Transfer, WinInetFailuresHaveWordsAndTheSystemsWin) {
    {
        // The worker's own path: no length, so its query fails and it raises.
        Server server(Answer({"Connection: close"}, "abc"));
        CInternetSession session;
        auto file = Open(session, server.Url());
        DWORD length = 0, size = sizeof length;
        Failure f = Raised([&] {
            if (!file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                                 nullptr))
                AfxThrowInternetException(1);
        });
        EXPECT_EQ(f.error, static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
        std::wstring want = WinInetText(ERROR_HTTP_HEADER_NOT_FOUND);
        EXPECT_EQ(f.text, want.empty() ? L"The requested header was not found." : want);
    }
    const DWORD codes[] = {ERROR_INTERNET_TIMEOUT,
                           ERROR_INTERNET_INTERNAL_ERROR,
                           ERROR_INTERNET_INVALID_URL,
                           ERROR_INTERNET_UNRECOGNIZED_SCHEME,
                           ERROR_INTERNET_NAME_NOT_RESOLVED,
                           ERROR_INTERNET_OPERATION_CANCELLED,
                           ERROR_INTERNET_CANNOT_CONNECT,
                           ERROR_INTERNET_CONNECTION_ABORTED,
                           ERROR_INTERNET_CONNECTION_RESET,
                           ERROR_INTERNET_SEC_CERT_DATE_INVALID,
                           ERROR_INTERNET_SEC_CERT_CN_INVALID,
                           ERROR_INTERNET_INVALID_CA,
                           ERROR_INTERNET_SEC_CERT_ERRORS,
                           ERROR_INTERNET_SEC_CERT_REVOKED,
                           ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                           ERROR_INTERNET_OUT_OF_HANDLES,
                           ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED,
                           12175 /* ERROR_INTERNET_DECODING_FAILED */,
                           ERROR_HTTP_HEADER_NOT_FOUND,
                           ERROR_HTTP_INVALID_SERVER_RESPONSE,
                           ERROR_HTTP_INVALID_QUERY_REQUEST,
                           ERROR_HTTP_REDIRECT_FAILED,
                           ERROR_HTTP_STATUS_NOT_SUCCESSFUL};
    // wininet.dll answers here, so the comparisons below are with its own texts.
    ASSERT_FALSE(WinInetText(ERROR_INTERNET_TIMEOUT).empty());
    for (DWORD code : codes) {
        Failure f = Raised([&] { AfxThrowInternetException(1, code); });
        std::wstring system = WinInetText(code);
        if (!system.empty()) {
            EXPECT_EQ(f.text, system) << code;
        } else {
            EXPECT_FALSE(f.text.empty()) << code;
            EXPECT_EQ(f.text.find(L"Error "), std::wstring::npos)
                << code << ": " << lw::ToUtf8(f.text);
            EXPECT_EQ(f.text.back(), L'.') << code;
        }
    }
}

// A server that goes quiet fails the transfer at the stall limit, before the
// headers as well as in the middle of the body.
TEST_F(Transfer, StallOfTheLimitRaisesTimeout) {
    lw::test::SetTransferStallSeconds(1);
    const std::string body = RandomBytes(5000);
    struct Case {
        const char* name;
        Reply reply;
        bool duringBody;
    };
    const Case cases[] = {
        {"silent server", Silent(), false},
        {"body stops", Answer({Length(body.size())}, body, 2000, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.reply);
        CInternetSession session;
        std::unique_ptr<CHttpFile> file;
        std::string got;
        auto start = Clock::now();
        Failure f = Raised([&] {
            file = Open(session, server.Url());
            ReadInto(*file, &got);
        });
        auto took = Clock::now() - start;
        auto silent = server.WaitUntilHolding(std::chrono::milliseconds(0));
        EXPECT_EQ(f.error, ERROR_INTERNET_TIMEOUT);
        EXPECT_NE(f.text.find(L"Nothing arrived from the server for 1 seconds."),
                  std::wstring::npos)
            << std::string(f.text.begin(), f.text.end());
        EXPECT_EQ(file != nullptr, c.duringBody);
        if (c.duringBody) {
            // What came before the stall was handed out.
            EXPECT_EQ(got.size(), 2000u);
            EXPECT_TRUE(got == body.substr(0, 2000));
        }
        // Not before the limit, which counts from the connection (made after `start`);
        // and once the server fell silent, before WinINet's own timeouts could have
        // ended it: the layer's watch decided.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        ASSERT_TRUE(silent.has_value()) << "the server never fell silent";
        EXPECT_LT(start + took - *silent, kWinInetTimeouts);
    }
}

// A server that sends slowly but never falls silent for the limit is not a stall,
// however long the whole body takes.
TEST_F(Transfer, SlowButSteadyServerIsNoStall) {
    lw::test::SetTransferStallSeconds(1);
    const std::string body = RandomBytes(3000);
    Reply reply = Answer({Length(body.size())}, body);
    reply.pieceBytes = 300;
    reply.pauseMs = 300; // ten pieces: about 3 s in all
    Server server(reply);
    CInternetSession session;
    auto start = Clock::now();
    auto file = Open(session, server.Url());
    std::string got;
    ReadInto(*file, &got); // one 1024-byte read spans several pieces
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

// The wizard's cancel ends a transfer that is waiting on a stalled server at once,
// whether it waits for the headers or for the body.
TEST_F(Transfer, CancelEndsAStalledTransferPromptly) {
    const std::string body = RandomBytes(5000);
    struct Case {
        const char* name;
        Reply reply;
        // What the reader has had when the cancel comes: a read of 1024 bytes waits
        // for all of them, so with 2000 sent the second one waits on the stall.
        std::size_t readBeforeCancel;
    };
    const Case cases[] = {
        {"silent server", Silent(), 0},
        {"body stops", Answer({Length(body.size())}, body, 2000, true), 1024},
    };
    // The reader polls for the cancel every 100 ms. One left to WinINet's own
    // timeouts, which count from a call made before the cancel, would come later.
    const auto prompt = kWinInetTimeouts / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lw::ResetCancel();
        Server server(c.reply);
        CInternetSession session;
        std::atomic<std::size_t> got{0};
        Clock::time_point cancelled;
        bool held = false;
        // Cancels once the transfer waits on the stalled server: the server holds
        // the connection, and the reader is past the headers where it should be.
        std::thread canceller([&] {
            held = server.WaitUntilHolding().has_value();
            auto deadline = Clock::now() + std::chrono::seconds(20); // the stall limit is 30 s
            while (held && got.load() < c.readBeforeCancel && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancelled = Clock::now();
            lw::RequestCancel();
        });
        std::unique_ptr<CHttpFile> file;
        std::string read;
        Failure f = Raised([&] {
            file = Open(session, server.Url());
            ReadInto(*file, &read, &got);
        });
        auto returned = Clock::now();
        canceller.join();
        ASSERT_TRUE(held) << "the server never held the connection";
        EXPECT_EQ(read.size(), c.readBeforeCancel);
        EXPECT_EQ(f.error, ERROR_INTERNET_OPERATION_CANCELLED);
        EXPECT_LT(returned - cancelled, prompt);
        // Closing and freeing after a cancel does not wait for the transfer's call
        // either (under Wine that call may never end).
        auto start = Clock::now();
        file.reset();
        session.Close();
        EXPECT_LT(Clock::now() - start, prompt);
    }
}

// A slow server's bytes reach the reader as they come, not once a buffer has
// filled: when the server has sent part of the body and then holds the
// connection, the reader has all of it with nothing more arriving. The
// wizard's cancel ends the read promptly while it trickles and while it holds.
TEST_F(Transfer, TrickledBytesReachTheReaderAsTheyCome) {
    const std::string body = RandomBytes(2 * 1024 * 1024);
    struct Case {
        const char* name;
        std::size_t pieceBytes;
        int pauseMs;
        std::size_t sendBytes; // then the server holds the connection
        std::size_t cancelAt;  // cancels once the reader has this much; 0: once all sent came
    };
    const Case cases[] = {
        {"8 KiB/s, then holds", 1024, 125, 24 * 1024, 0},
        {"64 KiB/s, then holds", 4096, 62, 100 * 1024, 0},
        {"8 KiB/s, cancelled while it trickles", 1024, 125, body.size(), 8 * 1024},
        {"64 KiB/s, cancelled while it trickles", 4096, 62, body.size(), 64 * 1024},
    };
    const auto prompt = kWinInetTimeouts / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lw::ResetCancel();
        Reply reply = Answer({Length(body.size())}, body, c.sendBytes, true);
        reply.pieceBytes = c.pieceBytes;
        reply.pauseMs = c.pauseMs;
        Server server(reply);
        CInternetSession session;
        auto file = Open(session, server.Url());
        std::atomic<std::size_t> got{0};
        std::atomic<bool> done{false};
        std::string read;
        Failure f;
        Clock::time_point returned;
        std::thread reader([&] {
            f = Raised([&] { ReadInto(*file, &read, &got); });
            returned = Clock::now();
            done = true;
        });
        // What the server has sent and the reader has not had yet, at its most:
        // one 1024-byte turn and a piece at most when bytes are handed out as they come.
        std::size_t lag = 0;
        std::size_t want = c.cancelAt ? c.cancelAt : c.sendBytes;
        // Under the stall limit (30 s), which would hand out what came too.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done && got.load() < want && Clock::now() < deadline) {
            std::size_t sent = server.Sent();
            std::size_t had = got.load();
            if (sent > had)
                lag = std::max(lag, sent - had);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto reached = Clock::now();
        std::optional<Clock::time_point> held;
        if (!c.cancelAt)
            held = server.WaitUntilHolding(std::chrono::milliseconds(0));
        auto cancelled = Clock::now();
        lw::RequestCancel();
        reader.join();
        EXPECT_GE(got.load(), want);
        EXPECT_FALSE(c.cancelAt == 0 && got.load() > c.sendBytes);
        EXPECT_TRUE(read == body.substr(0, read.size()));
        EXPECT_EQ(f.error, ERROR_INTERNET_OPERATION_CANCELLED);
        EXPECT_LT(returned - cancelled, prompt);
        std::printf("[ measured ] %s: most behind %zu bytes; ", c.name, lag);
        if (held)
            std::printf(
                "all sent had %lld ms after the server held; ",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::max(reached, *held) - *held)
                                           .count()));
        std::printf("cancel to return %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled)
                            .count()));
        // Closing and freeing do not wait for the transfer either.
        auto closing = Clock::now();
        file.reset();
        session.Close();
        auto closed = Clock::now() - closing;
        EXPECT_LT(closed, prompt);
        std::printf("[ measured ] %s: closed in %lld ms\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
    }
}

TEST_F(Transfer, AllocationFailureOfOpenUrlIsOutOfMemory) {
    Server server(Answer({Length(2)}, "ok"));
    CInternetSession session;
    lw::test::FailNextTransferAllocations(1);
    EXPECT_THROW(Open(session, server.Url()), std::bad_alloc);
    auto file = Open(session, server.Url()); // the next one is not affected
    EXPECT_EQ(ReadAll(*file), "ok");
}

TEST_F(Transfer, OnlyHttpUrlsAreOpened) {
    CInternetSession session;
    EXPECT_EQ(Raised([&] { Open(session, L"ftp://127.0.0.1/x"); }).error,
              ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_EQ(Raised([&] { Open(session, L"127.0.0.1/x"); }).error, ERROR_INTERNET_INVALID_URL);
}

} // namespace
