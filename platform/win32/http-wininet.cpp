// The internet classes on WinINet. Each transfer has a thread of its own that
// makes the WinINet calls (InternetOpenUrlW, InternetReadFileExA) and fills a
// bounded buffer; the reading thread waits on that buffer one poll interval at a
// time, so the wizard's cancel and the stall limit are noticed promptly whatever
// WinINet is doing. On either, the reader closes the request handle (which ends
// a pending call on Windows) and returns at once;
// the transfer thread leaves as soon as its call does. Where a call outlasts the
// close (Wine's WinINet neither aborts a blocked read on a close nor applies its
// receive timeout to the body), the thread holds only its pipe and the handles,
// and the process's end ends it.
//
// The session is asynchronous so that the body can be read in large pieces
// without waiting for more than has come: InternetReadFileExA with IRF_NO_WAIT
// hands over what WinINet holds, up to 1 MiB at once, and when nothing has
// come it completes later (INTERNET_STATUS_REQUEST_COMPLETE), once something
// has. A blocking read would wait until it is full, so a slow server would look
// like a silent one and the bytes before a stall would never reach the reader;
// reading only what InternetQueryDataAvailable reports keeps that apart but,
// under Wine, caps each piece at WinINet's 8 KiB buffer, one socket call per
// 8 KiB: about 1 s of a 64 MiB download, against 0.1 s in pieces of up to 1 MiB
// (0.2 s with 256 KiB or 4 MiB: smaller pieces cost calls, larger ones leave
// the reader idle while the transfer thread copies).
//
// Where a pending read's piece goes differs: Windows writes it into the
// caller's buffer on completion, with its length; Wine keeps it for the next
// read and leaves the buffer and length alone. The thread tells which from the
// length and a random mark at the buffer's end (PieceWritten). Waiting first
// with InternetQueryDataAvailable would avoid pending reads, but Wine's query
// fills its 8 KiB buffer and a no-wait read then returns only that: 8 KiB
// pieces again.
#include "http-internal.h"

#include "appname.h"
#include "shutdown.h"

#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lw::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 1024 * 1024; // the most one read hands over
constexpr std::size_t kMarkSize = 16;    // random bytes at the end of the read buffer
// WinINet's own timeouts: past the stall limit, so that the layer's watch decides,
// yet bounded where WinINet honours them, so that a thread left in a call ends.
constexpr DWORD kBackstopMs = 5000;

// The system's own lock and condition variable. The C++ library's (winpthreads)
// wait through Wine's server, about 0.3 ms per hand-over of a piece of the body
// on this machine, seconds for a 64 MiB file; these wait on a futex under Wine.
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    SRWLOCK* native() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class Condition {
public:
    template <class Ready> void wait(std::unique_lock<Lock>& lock, Ready ready) {
        while (!ready())
            SleepConditionVariableSRW(&m_cv, lock.mutex()->native(), INFINITE, 0);
    }
    // Returns on a notification, at the end of `limit`, or spuriously.
    void wait_for(std::unique_lock<Lock>& lock, std::chrono::milliseconds limit) {
        SleepConditionVariableSRW(&m_cv, lock.mutex()->native(), static_cast<DWORD>(limit.count()),
                                  0);
    }
    void notify_all() { WakeAllConditionVariable(&m_cv); }

private:
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
};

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

// Whether a read that went pending wrote its piece into `piece` (Windows) or left
// it in WinINet for the next read (Wine). Only a write changes the length asked
// for; a full piece also overwrites `mark`, which the buffer's last bytes held
// before the read. A full piece that repeats 16 random bytes goes unnoticed:
// one chance in 2^128.
bool PieceWritten(const INTERNET_BUFFERSA& piece, DWORD asked, const unsigned char* mark) {
    if (piece.dwBufferLength != asked)
        return true;
    const char* end = static_cast<const char*>(piece.lpvBuffer) + asked;
    return std::memcmp(end - kMarkSize, mark, kMarkSize) != 0;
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

struct Pipe;

namespace {

// WinINet calls back with the request's context, also after the reader and the
// transfer thread may have gone; the context is a number looked up here, so a
// late callback finds nothing rather than freed memory.
struct PipeRegistry {
    Lock lock;
    std::map<DWORD_PTR, std::weak_ptr<Pipe>> pipes;
    DWORD_PTR next = 1;
};

PipeRegistry& Pipes() {
    static PipeRegistry registry;
    return registry;
}

DWORD_PTR Register(const std::shared_ptr<Pipe>& pipe) {
    PipeRegistry& r = Pipes();
    std::lock_guard<Lock> lock(r.lock);
    DWORD_PTR id = r.next++;
    r.pipes[id] = pipe;
    return id;
}

void Unregister(DWORD_PTR id) {
    PipeRegistry& r = Pipes();
    std::lock_guard<Lock> lock(r.lock);
    r.pipes.erase(id);
}

std::shared_ptr<Pipe> FindPipe(DWORD_PTR id) {
    PipeRegistry& r = Pipes();
    std::lock_guard<Lock> lock(r.lock);
    auto it = r.pipes.find(id);
    return it == r.pipes.end() ? nullptr : it->second.lock();
}

} // namespace

// What the reader and the transfer thread share. Kept alive by both, so a thread
// that is still inside WinINet after the reader has gone touches nothing freed.
struct Pipe {
    Lock mutex;
    Condition changed;

    DWORD_PTR id = 0; // the request's WinINet context
    // Set by WinINet's callback when a call that returned ERROR_IO_PENDING has
    // completed, with its result. Not under `mutex`: the reader closes the
    // request under it, and a close may complete a pending call on the spot.
    HANDLE completion = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD_PTR asyncResult = 0;
    DWORD asyncError = 0;
    unsigned char mark[kMarkSize] = {}; // see PieceWritten

    ~Pipe() {
        Unregister(id);
        if (completion)
            CloseHandle(completion);
    }

    // Waits for the pending call to complete: its result, or 0 and `*error`.
    DWORD_PTR AwaitCompletion(DWORD* error) {
        WaitForSingleObject(completion, INFINITE);
        *error =
            asyncResult ? ERROR_SUCCESS : (asyncError ? asyncError : ERROR_INTERNET_INTERNAL_ERROR);
        return asyncResult;
    }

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

    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length) {
        if (context == 0 || (status != INTERNET_STATUS_CONNECTED_TO_SERVER &&
                             status != INTERNET_STATUS_REQUEST_COMPLETE))
            return;
        std::shared_ptr<Pipe> pipe = FindPipe(context);
        if (!pipe)
            return;
        if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
            const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
            bool given = result && length >= sizeof *result;
            pipe->asyncResult = given ? result->dwResult : 0;
            pipe->asyncError = given ? result->dwError : ERROR_INTERNET_INTERNAL_ERROR;
            SetEvent(pipe->completion);
            return;
        }
        // The stall clock counts from the connection, not from the name lookup.
        std::lock_guard<Lock> lock(pipe->mutex);
        pipe->connected = true;
        pipe->callStart = Clock::now();
    }

    // The transfer thread: opens the URL, then reads the body into `incoming`.
    static void Run(std::shared_ptr<Pipe> self) {
        Pipe& p = *self;
        std::unique_lock<Lock> lock(p.mutex);
        if (!p.EnterCall())
            return;
        lock.unlock();
        ResetEvent(p.completion);
        HINTERNET request = InternetOpenUrlW(static_cast<HINTERNET>(p.session.get()), p.url.c_str(),
                                             p.headers.empty() ? nullptr : p.headers.c_str(),
                                             static_cast<DWORD>(p.headers.size()), p.flags, p.id);
        DWORD error = request ? ERROR_SUCCESS : GetLastError();
        if (!request && error == ERROR_IO_PENDING)
            request = reinterpret_cast<HINTERNET>(p.AwaitCompletion(&error));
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

        std::vector<char> chunk(kReadSize);
        while (!p.ended) {
            // Room for more: the reader takes what is there as a whole.
            p.writerWaits = true;
            p.changed.wait(lock, [&p] { return p.leave || p.incoming.size() < kBufferCap; });
            p.writerWaits = false;
            if (!p.EnterCall())
                break;
            lock.unlock();
            // Takes what has come, never waiting for more: a slow server's bytes
            // reach the reader as they arrive, and a pending call always means a
            // silent server.
            INTERNET_BUFFERSA piece{};
            piece.dwStructSize = sizeof piece;
            piece.lpvBuffer = chunk.data();
            piece.dwBufferLength = kReadSize;
            std::memcpy(chunk.data() + kReadSize - kMarkSize, p.mark, kMarkSize);
            ResetEvent(p.completion);
            BOOL ok = InternetReadFileExA(request, &piece, IRF_NO_WAIT, p.id);
            DWORD got = ok ? piece.dwBufferLength : 0;
            error = ok ? ERROR_SUCCESS : GetLastError();
            bool again = false;
            if (!ok && error == ERROR_IO_PENDING) {
                // Nothing had come; the completion says something has. `piece`
                // and `chunk` stay in place until then, as WinINet may write them.
                ok = p.AwaitCompletion(&error) != 0;
                if (ok && PieceWritten(piece, kReadSize, p.mark))
                    got = piece.dwBufferLength; // 0: the body's end
                else
                    again = ok; // WinINet holds it: the next round takes it
            }
            lock.lock();
            p.inCall = false;
            if (p.leave)
                break;
            if (!ok) {
                p.Fail(error);
            } else if (again) {
                continue;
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

struct WinInetTransfer final : CInternetFile::Transfer {
    std::shared_ptr<Pipe> pipe;
    std::thread thread;
    UINT_PTR context = 1;
    long stallSeconds = kStallSeconds;

    // Body bytes the reader holds: [pos, local.size()).
    std::vector<char> local;
    std::size_t pos = 0;

    ~WinInetTransfer() override {
        if (!pipe)
            return;
        bool inCall;
        {
            std::lock_guard<Lock> lock(pipe->mutex);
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
    template <class Ready> void Wait(std::unique_lock<Lock>& lock, Ready ready) {
        Pipe& p = *pipe;
        for (;;) {
            // Asked on every call, not only after a quiet poll: on a slow link each
            // piece wakes the reader before its poll ends (at 64 KiB/s one comes
            // every 62 ms), and the cancel would wait for the body's end.
            if (lw::CancelRequested()) {
                Stop(ERROR_INTERNET_OPERATION_CANCELLED, std::wstring());
                lock.unlock();
                Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
            }
            if (ready() || p.ended)
                return;
            p.readerWaits = true;
            p.changed.wait_for(lock, kPoll);
            p.readerWaits = false;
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
    [[noreturn]] void ThrowFailure(std::unique_lock<Lock>& lock) {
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
        std::unique_lock<Lock> lock(pipe->mutex);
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
    UINT Read(void* out, UINT count) override {
        return ReadBuffered(local, pos, out, count,
                            [this](bool mayThrow) { return Refill(mayThrow); });
    }

    DWORD Field(DWORD header, DWORD* at, std::wstring* text) const override {
        HINTERNET request;
        {
            std::lock_guard<Lock> lock(pipe->mutex);
            request = pipe->requestClosed ? nullptr : pipe->request;
        }
        if (!request)
            return ERROR_INVALID_HANDLE;
        // A length is asked as text too: WinINet's own number form reads "12abc" as
        // 12 and clips a value past 32 bits, where a wrong length must not pass for
        // a right one.
        return QueryText(request, header, text, at) ? ERROR_SUCCESS : ERROR_HTTP_HEADER_NOT_FOUND;
    }
};

// ---- CInternetSession ----

CInternetSession::CInternetSession(LPCWSTR agent, UINT_PTR context, DWORD accessType,
                                   LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags)
    : m_agent(agent ? CString(agent) : lw::AppName()), m_context(context), m_accessType(accessType),
      m_proxy(proxyName), m_bypass(proxyBypass) {
    // Asynchronous: see the top of this file.
    HINTERNET session = InternetOpenW(m_agent.GetString(), accessType, proxyName, proxyBypass,
                                      flags | INTERNET_FLAG_ASYNC);
    if (!session)
        Throw(GetLastError(), context);
    m_hSession.reset(session, [](void* handle) { InternetCloseHandle(handle); });
    // Status callbacks complete pending calls, and tell when a connection is made.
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
    auto t = std::make_unique<WinInetTransfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->local.reserve(kBufferCap);
    t->pipe = std::make_shared<Pipe>();
    Pipe& p = *t->pipe;
    if (!p.completion)
        Throw(GetLastError(), context);
    NTSTATUS random =
        BCryptGenRandom(nullptr, p.mark, sizeof p.mark, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (random < 0)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, context);
    p.id = Register(t->pipe);
    p.session = m_hSession;
    // This machine is never reached through a proxy, as browsers have it: the
    // system's bypass rules may leave loopback out ("<local>" covers names without
    // a dot only), so a loopback URL goes on a direct session of its own, unless
    // the settings ask for loopback to be proxied ("<-loopback>").
    if (m_accessType == INTERNET_OPEN_TYPE_PRECONFIG && IsLoopbackUrl(u) &&
        !ProxiesLoopback(static_cast<HINTERNET>(m_hSession.get()))) {
        HINTERNET direct = InternetOpenW(m_agent.GetString(), INTERNET_OPEN_TYPE_DIRECT, nullptr,
                                         nullptr, INTERNET_FLAG_ASYNC);
        if (!direct)
            Throw(GetLastError(), context);
        p.session.reset(direct, [](void* handle) { InternetCloseHandle(handle); });
        InternetSetStatusCallbackW(direct, &Pipe::OnStatus);
    }
    p.url = std::move(u);
    p.headers = RequestHeaders(flags, headers, headersLength);
    // The caller's flags as given, plus NO_UI: the request runs on a thread with no
    // window and no message loop, so a dialog WinINet raised there (a cookie or
    // certificate prompt) would have no owner, could open behind the wizard and
    // would hold the transfer until the stall limit failed it. With the flag WinINet
    // decides or fails instead; nothing else about the request changes.
    p.flags = flags | INTERNET_FLAG_NO_UI;
    p.incoming.reserve(kBufferCap);

    DWORD backstop = static_cast<DWORD>(t->stallSeconds) * 1000 + kBackstopMs;
    HINTERNET session = static_cast<HINTERNET>(p.session.get());
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &backstop, sizeof backstop);

    t->thread = std::thread(&Pipe::Run, t->pipe);

    std::unique_lock<Lock> lock(p.mutex);
    t->Wait(lock, [&p] { return p.opened; });
    if (!p.opened)
        t->ThrowFailure(lock);
    long long status = p.status;
    std::wstring reason = p.reason;
    lock.unlock();
    CheckStatus(status, reason, context);
    return new CHttpFile(std::move(t));
}
