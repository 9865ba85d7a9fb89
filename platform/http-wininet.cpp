// The internet classes on WinINet. Each transfer has a thread of its own that
// makes the blocking WinINet calls (InternetOpenUrlW, InternetQueryDataAvailable,
// InternetReadFile) and fills a bounded buffer; the reading thread waits on that
// buffer one poll interval at a time, so the wizard's cancel and the stall limit
// are noticed promptly whatever WinINet is doing. On either, the reader closes
// the request handle (which ends a blocking call on Windows) and returns at once;
// the transfer thread leaves as soon as its call does, at the latest at WinINet's
// own timeouts, which are set a little longer than the stall limit.
#include "http.h"

#include "appname.h"
#include "shutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100); // the longest wait before cancel is seen
constexpr DWORD kReadSize = 64 * 1024;                 // what one InternetReadFile asks for
constexpr std::size_t kBufferCap = 512 * 1024;         // read ahead at most this much
// A connection not made, or a transfer that receives nothing, for this long has failed.
constexpr long kStallSeconds = 30;
// WinINet's own timeouts: past the stall limit, so that the layer's watch decides,
// yet bounded, so that a transfer thread left in a call always ends.
constexpr DWORD kBackstopMs = 5000;

std::atomic<long> g_stallSeconds{0};     // a test's shorter limit, 0: kStallSeconds
std::atomic<int> g_failedAllocations{0}; // OpenURL calls a test makes fail to allocate

long StallSeconds() {
    long s = g_stallSeconds.load();
    return s > 0 ? s : kStallSeconds;
}

// OpenURL's stand-in for a machine out of memory, armed by a test.
void AllocationFailurePoint() {
    int left = g_failedAllocations.load();
    while (left > 0)
        if (g_failedAllocations.compare_exchange_weak(left, left - 1))
            throw std::bad_alloc();
}

[[noreturn]] void Throw(DWORD code, UINT_PTR context, CString text = CString()) {
    SetLastError(code);
    if (text.IsEmpty())
        text = lw::ErrorTextOf(code);
    throw new CInternetException(code, context, std::move(text));
}

CString Detailed(DWORD code, const std::wstring& detail) {
    CString text = lw::ErrorTextOf(code);
    if (!detail.empty())
        text += L" (" + CString(detail) + L")";
    return text;
}

// A server's reason phrase ends up in a message box: printable ASCII only, kept short.
std::wstring CleanReason(const std::wstring& reason) {
    std::wstring out;
    for (wchar_t c : reason)
        if (c >= 0x20 && c < 0x7F && out.size() < 80)
            out += c;
    while (!out.empty() && out.back() == L' ')
        out.pop_back();
    std::size_t i = out.find_first_not_of(L' ');
    return i == std::wstring::npos ? std::wstring() : out.substr(i);
}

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

// A Content-Length's value: its digits and nothing else.
bool ParseLength(const std::wstring& text, unsigned long long* number, bool* overflow) {
    *overflow = false;
    if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    unsigned long long n = 0;
    for (wchar_t c : text) {
        if (n > (~0ull - 9) / 10) {
            *overflow = true;
            return true;
        }
        n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    *number = n;
    return true;
}

// The request lines OpenURL sends along: no-cache for a reload, then the caller's.
std::wstring RequestHeaders(DWORD flags, LPCWSTR headers, DWORD headersLength) {
    std::wstring lines;
    if (flags & INTERNET_FLAG_RELOAD)
        lines = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    if (headers && headersLength != 0) {
        std::wstring extra = headersLength == static_cast<DWORD>(-1)
                                 ? std::wstring(headers)
                                 : std::wstring(headers, headersLength);
        lines += extra;
        if (!extra.empty() && extra.size() >= 2 && extra.compare(extra.size() - 2, 2, L"\r\n") != 0)
            lines += L"\r\n";
    }
    return lines;
}

bool HasScheme(const std::wstring& url, const wchar_t* scheme) {
    std::size_t n = std::wcslen(scheme);
    return url.size() >= n && _wcsnicmp(url.c_str(), scheme, n) == 0;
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
        while (!p.ended) {
            // Room for more: the reader takes what is there as a whole.
            p.changed.wait(lock, [&p] { return p.leave || p.incoming.size() < kBufferCap; });
            if (!p.EnterCall())
                break;
            lock.unlock();
            // Waits for data, and then reads only what has come: a slow server's
            // bytes reach the reader as they arrive.
            DWORD available = 0;
            BOOL ok = InternetQueryDataAvailable(request, &available, 0, 0);
            DWORD got = 0;
            if (ok && available > 0) {
                chunk.resize(std::min<DWORD>(available, kReadSize));
                ok =
                    InternetReadFile(request, chunk.data(), static_cast<DWORD>(chunk.size()), &got);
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
                           lw::FormatWideF(L"The connection closed after %lld of %lld bytes "
                                           L"of the file.",
                                           p.received, p.expected));
            } else {
                p.incoming.insert(p.incoming.end(), chunk.data(), chunk.data() + got);
                p.received += got;
            }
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
            p.changed.wait_for(lock, kPoll);
            if (ready() || p.ended)
                return;
            if (lw::CancelRequested()) {
                Stop(ERROR_INTERNET_OPERATION_CANCELLED, std::wstring());
                lock.unlock();
                Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
            }
            if (p.inCall && Clock::now() - p.callStart >= std::chrono::seconds(stallSeconds)) {
                wchar_t text[96];
                if (!p.opened && !p.connected)
                    std::swprintf(text, 96,
                                  L"No connection to the server could be made within %ld seconds.",
                                  stallSeconds);
                else
                    std::swprintf(text, 96, L"Nothing arrived from the server for %ld seconds.",
                                  stallSeconds);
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
        p.changed.notify_all();
        return true;
    }
};

// ---- CInternetException ----

IMPLEMENT_DYNAMIC(CInternetException, CException)

CInternetException::CInternetException(DWORD error) : m_dwError(error) {}

CInternetException::CInternetException(DWORD error, UINT_PTR context, CString text)
    : m_dwError(error), m_dwContext(context), m_text(std::move(text)) {}

CString CInternetException::ErrorText() const {
    return m_text.IsEmpty() ? lw::ErrorTextOf(m_dwError) : m_text;
}

void AfxThrowInternetException(UINT_PTR context, DWORD error) {
    if (error == 0)
        error = GetLastError();
    auto* e = new CInternetException(error);
    e->m_dwContext = context;
    throw e;
}

// ---- CInternetFile, CHttpFile ----

IMPLEMENT_DYNAMIC(CInternetFile, CStdioFile)
IMPLEMENT_DYNAMIC(CHttpFile, CInternetFile)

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
    auto* out = static_cast<char*>(buffer);
    UINT got = 0;
    while (got < count) {
        std::size_t avail = t.local.size() - t.pos;
        if (avail > 0) {
            std::size_t n = std::min<std::size_t>(avail, count - got);
            std::memcpy(out + got, t.local.data() + t.pos, n);
            t.pos += n;
            got += static_cast<UINT>(n);
            continue;
        }
        // What arrived is handed out first; a failure comes with the next call.
        if (!t.Refill(got == 0))
            break;
    }
    return got;
}

BOOL CHttpFile::QueryInfo(DWORD level, void* buffer, DWORD* size, DWORD* index) const {
    if (!m_transfer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (level != (HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER)) {
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return FALSE;
    }
    if (!buffer || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*size < sizeof(DWORD)) {
        *size = sizeof(DWORD);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    HINTERNET request;
    {
        std::lock_guard<std::mutex> lock(m_transfer->pipe->mutex);
        request = m_transfer->pipe->requestClosed ? nullptr : m_transfer->pipe->request;
    }
    if (!request) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Asked as text: WinINet's own number form reads "12abc" as 12 and clips a
    // value past 32 bits, where a wrong length must not pass for a right one.
    DWORD at = index ? *index : 0;
    std::wstring text;
    if (!QueryText(request, HTTP_QUERY_CONTENT_LENGTH, &text, &at)) {
        if (GetLastError() != ERROR_HTTP_HEADER_NOT_FOUND)
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    unsigned long long number = 0;
    bool overflow = false;
    if (!ParseLength(text, &number, &overflow)) {
        SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return FALSE;
    }
    if (overflow || number > 0xFFFFFFFFull) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return FALSE;
    }
    DWORD n = static_cast<DWORD>(number);
    std::memcpy(buffer, &n, sizeof n);
    *size = sizeof n;
    if (index)
        *index = at;
    return TRUE;
}

// ---- CInternetSession ----

IMPLEMENT_DYNAMIC(CInternetSession, CObject)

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

CInternetSession::~CInternetSession() {
    Close();
}

void CInternetSession::Close() {
    m_open = false;
    m_hSession.reset();
}

CStdioFile* CInternetSession::OpenURL(LPCWSTR url, UINT_PTR context, DWORD flags, LPCWSTR headers,
                                      DWORD headersLength) {
    if (!m_open || !m_hSession)
        Throw(ERROR_INVALID_HANDLE, context);
    if (lw::CancelRequested())
        Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
    std::wstring u = url ? url : L"";
    // WinINet would also take ftp and file URLs; a URL here is http or https.
    if (!HasScheme(u, L"http://") && !HasScheme(u, L"https://"))
        Throw(u.find(L"://") == std::wstring::npos ? ERROR_INTERNET_INVALID_URL
                                                   : ERROR_INTERNET_UNRECOGNIZED_SCHEME,
              context);

    AllocationFailurePoint();
    auto t = std::make_unique<CInternetFile::Transfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->local.reserve(kBufferCap);
    t->pipe = std::make_shared<Pipe>();
    Pipe& p = *t->pipe;
    p.session = m_hSession;
    p.url = std::move(u);
    p.headers = RequestHeaders(flags, headers, headersLength);
    // The caller's flags as given; the worker thread never shows WinINet's dialogs.
    p.flags = flags | INTERNET_FLAG_NO_UI;
    p.incoming.reserve(kBufferCap);

    DWORD backstop = static_cast<DWORD>(t->stallSeconds) * 1000 + kBackstopMs;
    HINTERNET session = static_cast<HINTERNET>(m_hSession.get());
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &backstop, sizeof backstop);

    t->thread = std::thread(&Pipe::Run, t->pipe);

    std::unique_lock<std::mutex> lock(p.mutex);
    t->Wait(lock, [&p] { return p.opened; });
    if (!p.opened)
        t->ThrowFailure(lock);
    if (p.status < 200 || p.status > 299) {
        std::wstring reason = p.reason;
        DWORD status = p.status;
        lock.unlock();
        Throw(ERROR_HTTP_STATUS_NOT_SUCCESSFUL, context,
              CString(reason.empty() ? lw::FormatWideF(L"The server answered %lu.", status)
                                     : lw::FormatWideF(L"The server answered %lu %s.", status,
                                                       reason.c_str())));
    }
    lock.unlock();
    return new CHttpFile(std::move(t));
}

namespace lw::test {
void SetTransferStallSeconds(long seconds) {
    g_stallSeconds = seconds;
}
void FailNextTransferAllocations(int count) {
    g_failedAllocations = count;
}
} // namespace lw::test
