// The internet classes on WinINet. Each transfer has a thread of its own that
// makes the blocking WinINet calls (InternetOpenUrlW, InternetQueryDataAvailable,
// InternetReadFile) and fills a bounded buffer; the reading thread waits on that
// buffer one poll interval at a time, so the wizard's cancel and the stall limit
// are noticed promptly whatever WinINet is doing. On either, the reader closes
// the request handle (which ends a blocking call on Windows) and returns at once;
// the transfer thread leaves as soon as its call does. Where a call outlasts the
// close (Wine's WinINet neither aborts a blocked read on a close nor applies its
// receive timeout to the body), the thread holds only its pipe and the handles,
// and the process's end ends it.
//
// The body is read in what InternetQueryDataAvailable says has come, never in a
// larger blocking read: such a read waits until it is full, so a slow server
// would look like a silent one, and a silent one could not be told apart.
#include "http-internal.h"

#include "appname.h"
#include "shutdown.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lw::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 64 * 1024; // what one InternetReadFile asks for
// WinINet's own timeouts: past the stall limit, so that the layer's watch decides,
// yet bounded where WinINet honours them, so that a thread left in a call ends.
constexpr DWORD kBackstopMs = 5000;

// A response header as text, or false with the last error set.
bool QueryText(HINTERNET request, DWORD level, std::wstring* value, DWORD* index) {
    DWORD bytes = 64 * sizeof(wchar_t);
    for (;;) {
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = bytes;
        if (HttpQueryInfoW(request, level, text.data(), &size, index)) {
            text.resize(size / sizeof(wchar_t));
            *value = std::move(text);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= bytes)
            return false;
        bytes = size;
    }
}

// Whether the session's proxy settings ask for loopback to be proxied too.
bool ProxiesLoopback(HINTERNET session) {
    DWORD bytes = 0;
    InternetQueryOptionW(session, INTERNET_OPTION_PROXY, nullptr, &bytes);
    if (bytes < sizeof(INTERNET_PROXY_INFO))
        return false;
    std::vector<unsigned char> room(bytes);
    if (!InternetQueryOptionW(session, INTERNET_OPTION_PROXY, room.data(), &bytes))
        return false;
    const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(room.data());
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY || !info->lpszProxyBypass)
        return false;
    std::wstring bypass = reinterpret_cast<const wchar_t*>(info->lpszProxyBypass);
    for (wchar_t& c : bypass)
        c = static_cast<wchar_t>(std::towlower(c));
    return bypass.find(L"<-loopback>") != std::wstring::npos;
}

} // namespace

// ---- The transfer behind an internet file ----

// What the reader and the transfer thread share. Kept alive by both, so a thread
// that is still inside WinINet after the reader has gone touches nothing freed.
struct Pipe {
    std::mutex mutex;
    std::condition_variable changed;

    std::shared_ptr<void> session; // the session stays open while the request uses it
    std::wstring url;
    std::wstring headers;
    DWORD flags = 0;

    HINTERNET request = nullptr; // set by the transfer thread once the response has come
    bool requestClosed = false;

    // The transfer thread's state.
    bool opened = false; // the final response's headers are in
    bool ended = false;  // the body has ended, or the transfer failed
    DWORD failure = 0;   // why it failed, when it did
    std::wstring failureText;
    bool inCall = false; // inside a blocking WinINet call, since `callStart`
    bool connected = false;
    Clock::time_point callStart;
    bool leave = false; // the reader has gone: stop at the next chance
    // Who waits for the other: a notification is sent only then, not per piece.
    bool readerWaits = false;
    bool writerWaits = false;

    DWORD status = 0;
    std::wstring reason;
    long long expected = -1; // Content-Length, when the response gives a usable one
    long long received = 0;
    std::vector<char> incoming; // body bytes the reader has not taken yet

    // Closes the request handle once, whoever comes first. Holds `mutex`.
    void CloseRequest() {
        if (request && !requestClosed) {
            requestClosed = true;
            InternetCloseHandle(request);
        }
    }

    // Marks the start of a blocking call, or false when the reader has gone.
    bool EnterCall() {
        if (leave)
            return false;
        inCall = true;
        callStart = Clock::now();
        return true;
    }

    void Fail(DWORD code, std::wstring text = std::wstring()) {
        failure = code;
        failureText = std::move(text);
        ended = true;
    }

    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
        // Called on the transfer thread inside InternetOpenUrlW: the stall clock
        // then counts from the connection, not from the name lookup.
        if (status != INTERNET_STATUS_CONNECTED_TO_SERVER || context == 0)
            return;
        auto* pipe = reinterpret_cast<Pipe*>(context);
        std::lock_guard<std::mutex> lock(pipe->mutex);
        pipe->connected = true;
        pipe->callStart = Clock::now();
    }

    // The transfer thread: opens the URL, then reads the body into `incoming`.
    static void Run(std::shared_ptr<Pipe> self) {
        Pipe& p = *self;
        std::unique_lock<std::mutex> lock(p.mutex);
        if (!p.EnterCall())
            return;
        lock.unlock();
        HINTERNET request = InternetOpenUrlW(static_cast<HINTERNET>(p.session.get()), p.url.c_str(),
                                             p.headers.empty() ? nullptr : p.headers.c_str(),
                                             static_cast<DWORD>(p.headers.size()), p.flags,
                                             reinterpret_cast<DWORD_PTR>(&p));
        DWORD error = request ? ERROR_SUCCESS : GetLastError();
        DWORD status = 0;
        std::wstring reason;
        long long expected = -1;
        if (request) {
            DWORD size = sizeof status;
            if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                &size, nullptr))
                status = 0;
            QueryText(request, HTTP_QUERY_STATUS_TEXT, &reason, nullptr);
            std::wstring length;
            unsigned long long n = 0;
            bool overflow = false;
            if (QueryText(request, HTTP_QUERY_CONTENT_LENGTH, &length, nullptr) &&
                ParseLength(length, &n, &overflow) && !overflow &&
                n <= static_cast<unsigned long long>(~0ull >> 1))
                expected = static_cast<long long>(n);
        }
        lock.lock();
        p.inCall = false;
        p.request = request;
        if (!request) {
            p.Fail(error);
        } else {
            p.opened = true;
            p.status = status;
            p.reason = CleanReason(reason);
            p.expected = expected;
            if (p.leave)
                p.CloseRequest();
        }
        p.changed.notify_all();

        std::vector<char> chunk;
        DWORD known = 0; // bytes WinINet said it holds that have not been read yet
        while (!p.ended) {
            // Room for more: the reader takes what is there as a whole.
            p.writerWaits = true;
            p.changed.wait(lock, [&p] { return p.leave || p.incoming.size() < kBufferCap; });
            p.writerWaits = false;
            if (!p.EnterCall())
                break;
            lock.unlock();
            // Waits for data, and then reads only what has come, so that a read
            // never blocks for more: a slow server's bytes reach the reader as
            // they arrive, and a blocked call always means a silent server.
            BOOL ok = TRUE;
            if (known == 0)
                ok = InternetQueryDataAvailable(request, &known, 0, 0);
            DWORD got = 0;
            if (ok && known > 0) {
                chunk.resize(std::min<DWORD>(known, kReadSize));
                ok =
                    InternetReadFile(request, chunk.data(), static_cast<DWORD>(chunk.size()), &got);
                known = ok && got > 0 ? known - std::min(known, got) : 0;
            }
            error = ok ? ERROR_SUCCESS : GetLastError();
            lock.lock();
            p.inCall = false;
            if (p.leave)
                break;
            if (!ok) {
                p.Fail(error);
            } else if (got == 0) {
                p.ended = true;
                if (p.expected >= 0 && p.received < p.expected)
                    p.Fail(ERROR_INTERNET_CONNECTION_ABORTED,
                           ShortBodyText(p.received, p.expected));
            } else {
                p.incoming.insert(p.incoming.end(), chunk.data(), chunk.data() + got);
                p.received += got;
            }
            if (p.readerWaits || p.ended)
                p.changed.notify_all();
        }
        // The request handle stays open for the reader's header queries; the
        // reader closes it.
    }
};

struct CInternetFile::Transfer {
    std::shared_ptr<Pipe> pipe;
    std::thread thread;
    UINT_PTR context = 1;
    long stallSeconds = kStallSeconds;

    // Body bytes the reader holds: [pos, local.size()).
    std::vector<char> local;
    std::size_t pos = 0;

    ~Transfer() {
        if (!pipe)
            return;
        bool inCall;
        {
            std::lock_guard<std::mutex> lock(pipe->mutex);
            pipe->leave = true;
            pipe->CloseRequest();
            inCall = pipe->inCall;
        }
        pipe->changed.notify_all();
        // A thread between calls leaves at once. One inside WinINet is left to
        // end on its own: the pipe it uses outlives this object.
        if (thread.joinable()) {
            if (inCall)
                thread.detach();
            else
                thread.join();
        }
    }

    // Waits until `ready` holds (under the pipe's lock) or the transfer has
    // ended. The wizard's cancel throws at once; a stall ends the transfer with
    // its failure, which comes after the bytes that did arrive.
    template <class Ready> void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        Pipe& p = *pipe;
        while (!ready() && !p.ended) {
            p.readerWaits = true;
            p.changed.wait_for(lock, kPoll);
            p.readerWaits = false;
            if (ready() || p.ended)
                return;
            if (lw::CancelRequested()) {
                Stop(ERROR_INTERNET_OPERATION_CANCELLED, std::wstring());
                lock.unlock();
                Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
            }
            if (p.inCall && Clock::now() - p.callStart >= std::chrono::seconds(stallSeconds)) {
                std::wstring text = StallText(p.opened || p.connected, stallSeconds);
                Stop(ERROR_INTERNET_TIMEOUT, Detailed(ERROR_INTERNET_TIMEOUT, text).str());
            }
        }
    }

    // Ends the transfer for good with `code`. Holds the pipe's lock.
    void Stop(DWORD code, std::wstring text) {
        Pipe& p = *pipe;
        p.leave = true;
        // Ends a blocking call on Windows; the thread leaves once it returns.
        p.CloseRequest();
        if (!p.ended)
            p.Fail(code, std::move(text));
        p.changed.notify_all();
    }

    // Throws the transfer's failure. Called with the pipe's lock, which it releases.
    [[noreturn]] void ThrowFailure(std::unique_lock<std::mutex>& lock) {
        DWORD code = pipe->failure;
        CString text(pipe->failureText);
        lock.unlock();
        Throw(code, context, std::move(text));
    }

    // Empties the reader's bytes and takes what the transfer thread has read, or
    // learns that the body has ended. False at its end, and when it failed while
    // the caller already has bytes to hand out (`mayThrow` false).
    bool Refill(bool mayThrow) {
        local.clear();
        pos = 0;
        std::unique_lock<std::mutex> lock(pipe->mutex);
        Pipe& p = *pipe;
        Wait(lock, [&p] { return !p.incoming.empty(); });
        if (p.incoming.empty()) {
            if (p.failure != 0 && mayThrow)
                ThrowFailure(lock);
            return false;
        }
        local.swap(p.incoming);
        if (p.writerWaits)
            p.changed.notify_all();
        return true;
    }
};

// ---- CInternetFile, CHttpFile ----

// Here rather than in http.cpp: owning a Transfer needs its definition.
CInternetFile::CInternetFile(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer)) {}

CHttpFile::CHttpFile(std::unique_ptr<Transfer> transfer) : CInternetFile(std::move(transfer)) {}

CInternetFile::~CInternetFile() {
    Close();
}

void CInternetFile::Close() {
    m_transfer.reset();
}

void CInternetFile::Abort() {
    m_transfer.reset();
}

UINT CInternetFile::Read(void* buffer, UINT count) {
    if (!m_transfer)
        Throw(ERROR_INVALID_HANDLE, 0);
    Transfer& t = *m_transfer;
    return ReadBuffered(t.local, t.pos, buffer, count,
                        [&t](bool mayThrow) { return t.Refill(mayThrow); });
}

BOOL CHttpFile::QueryInfo(DWORD level, void* buffer, DWORD* size, DWORD* index) const {
    return QueryHeader(
        m_transfer != nullptr, level, buffer, size, index,
        [this](DWORD header, DWORD* at, std::wstring* text) -> DWORD {
            HINTERNET request;
            {
                std::lock_guard<std::mutex> lock(m_transfer->pipe->mutex);
                request = m_transfer->pipe->requestClosed ? nullptr : m_transfer->pipe->request;
            }
            if (!request)
                return ERROR_INVALID_HANDLE;
            // A length is asked as text too: WinINet's own number form reads
            // "12abc" as 12 and clips a value past 32 bits, where a wrong
            // length must not pass for a right one.
            return QueryText(request, header, text, at) ? ERROR_SUCCESS
                                                        : ERROR_HTTP_HEADER_NOT_FOUND;
        });
}

// ---- CInternetSession ----

CInternetSession::CInternetSession(LPCWSTR agent, UINT_PTR context, DWORD accessType,
                                   LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags)
    : m_agent(agent ? CString(agent) : lw::AppName()), m_context(context), m_accessType(accessType),
      m_proxy(proxyName), m_bypass(proxyBypass) {
    HINTERNET session =
        InternetOpenW(m_agent.GetString(), accessType, proxyName, proxyBypass, flags);
    if (!session)
        Throw(GetLastError(), context);
    m_hSession.reset(session, [](void* handle) { InternetCloseHandle(handle); });
    // Status callbacks tell the transfer thread when its connection is made.
    InternetSetStatusCallbackW(session, &Pipe::OnStatus);
}

void CInternetSession::Close() {
    m_open = false;
    m_hSession.reset();
}

CStdioFile* CInternetSession::OpenURL(LPCWSTR url, UINT_PTR context, DWORD flags, LPCWSTR headers,
                                      DWORD headersLength) {
    CheckOpen(m_open && m_hSession, url ? url : L"", context);
    std::wstring u = url ? url : L"";
    auto t = std::make_unique<CInternetFile::Transfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->local.reserve(kBufferCap);
    t->pipe = std::make_shared<Pipe>();
    Pipe& p = *t->pipe;
    p.session = m_hSession;
    // This machine is never reached through a proxy, as browsers have it: the
    // system's bypass rules may leave loopback out ("<local>" covers names without
    // a dot only), so a loopback URL goes on a direct session of its own, unless
    // the settings ask for loopback to be proxied ("<-loopback>").
    if (m_accessType == INTERNET_OPEN_TYPE_PRECONFIG && IsLoopbackUrl(p.url) &&
        !ProxiesLoopback(static_cast<HINTERNET>(m_hSession.get()))) {
        HINTERNET direct =
            InternetOpenW(m_agent.GetString(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        if (!direct)
            Throw(GetLastError(), context);
        p.session.reset(direct, [](void* handle) { InternetCloseHandle(handle); });
        InternetSetStatusCallbackW(direct, &Pipe::OnStatus);
    }
    p.url = std::move(u);
    p.headers = RequestHeaders(flags, headers, headersLength);
    // The caller's flags as given; the worker thread never shows WinINet's dialogs.
    p.flags = flags | INTERNET_FLAG_NO_UI;
    p.incoming.reserve(kBufferCap);

    DWORD backstop = static_cast<DWORD>(t->stallSeconds) * 1000 + kBackstopMs;
    HINTERNET session = static_cast<HINTERNET>(p.session.get());
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &backstop, sizeof backstop);

    t->thread = std::thread(&Pipe::Run, t->pipe);

    std::unique_lock<std::mutex> lock(p.mutex);
    t->Wait(lock, [&p] { return p.opened; });
    if (!p.opened)
        t->ThrowFailure(lock);
    long long status = p.status;
    std::wstring reason = p.reason;
    lock.unlock();
    CheckStatus(status, reason, context);
    return new CHttpFile(std::move(t));
}
