// The internet classes on libcurl's multi interface, driven by the reading thread
// itself: no helper thread, and a wait on the network never lasts longer than one
// poll interval before the cancel flag is looked at again.
#include "http.h"

#include "appname.h"
#include "shutdown.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kPollMs = 100;                 // the longest wait before cancel is noticed
constexpr long kCurlBufferSize = 128 * 1024; // what one network read may deliver
// Room for four of libcurl's largest reads (4 * 128 KB). OnBody pauses the transfer rather than
// pass this size, so a slow reader holds back the download instead of filling memory.
constexpr std::size_t kBufferCap = 512 * 1024;
constexpr long kMaxRedirects = 10;
// A connection not made, or a transfer that receives nothing, for this long has failed.
constexpr long kStallSeconds = 30;

// OpenURL reads this once per transfer, so a change does not reach transfers that are already
// open.
std::atomic<long> g_stallSeconds{0};     // a test's shorter limit, 0: kStallSeconds
std::atomic<int> g_failedAllocations{0}; // OpenURL calls a test makes fail to allocate

long StallSeconds() {
    long s = g_stallSeconds.load();
    return s > 0 ? s : kStallSeconds;
}

// OpenURL's stand-in for a machine out of memory, armed by a test.
void AllocationFailurePoint() {
    int left = g_failedAllocations.load();
    // A failed exchange reloads `left`, so the loop tests the current count again and threads
    // racing here cannot take it below zero. Armed with 2, two calls throw and the third passes.
    while (left > 0)
        if (g_failedAllocations.compare_exchange_weak(left, left - 1))
            throw std::bad_alloc();
}

// OpenSSL's verification results (CURLINFO_SSL_VERIFYRESULT) that have a number of their own.
DWORD CertificateErrorOf(long verifyResult) {
    switch (verifyResult) {
    case 0:  // the chain verified; libcurl's own host name check failed
    case 62: // X509_V_ERR_HOSTNAME_MISMATCH
    case 64: // X509_V_ERR_IP_ADDRESS_MISMATCH
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
    case 10: // X509_V_ERR_CERT_HAS_EXPIRED
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case 2:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18: // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19: // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20: // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21: // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
    case 24: // X509_V_ERR_INVALID_CA
    case 27: // X509_V_ERR_CERT_UNTRUSTED
        return ERROR_INTERNET_INVALID_CA;
    case 23: // X509_V_ERR_CERT_REVOKED
        return ERROR_INTERNET_SEC_CERT_REVOKED;
    // Also reached by the -1 that ThrowFailure starts from, should libcurl supply no verification
    // result.
    default:
        return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

// The length test comes first, so a string shorter than the prefix never matches.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string Trim(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(s[i]))
        ++i;
    return s.substr(i);
}

// A server's reason phrase ends up in a message box: printable ASCII only, kept short.
std::string CleanReason(const std::string& reason) {
    std::string out;
    // Control characters, the line's own CR LF among them, and the bytes of non-ASCII characters
    // are dropped rather than replaced. The limit of 80 counts what is kept, before trimming.
    for (char c : reason)
        if (c >= 0x20 && c < 0x7F && out.size() < 80)
            out += c;
    return Trim(out);
}

// Gives the code's standard text with the detail in brackets after it. A detail that is null,
// empty or only blanks adds nothing, so no empty brackets appear.
CString Detailed(DWORD code, const char* detail) {
    CString text = lw::ErrorTextOf(code);
    if (detail && *detail) {
        std::string d = Trim(detail);
        if (!d.empty())
            text += L" (" + CString(lw::FromUtf8(d)) + L")";
    }
    return text;
}

// Sets the thread's last error as well as throwing, so both ways of asking give the same code. The
// exception is thrown as a pointer to a heap object: handlers catch a pointer and have to dispose
// of it.
[[noreturn]] void Throw(DWORD code, UINT_PTR context, CString text = CString()) {
    SetLastError(code);
    if (text.IsEmpty())
        text = lw::ErrorTextOf(code);
    throw new CInternetException(code, context, std::move(text));
}

// The result is kept beside the once-flag, so after a failed initialisation each later session's
// constructor throws too; nothing is tried a second time.
void GlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, 0,
              Detailed(ERROR_INTERNET_INTERNAL_ERROR, curl_easy_strerror(result)));
}

} // namespace

// ---- The transfer behind an internet file ----

struct CInternetFile::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* requestHeaders = nullptr;
    UINT_PTR context = 1;
    // libcurl writes into this array through the pointer given in OpenURL, and the callbacks
    // receive the Transfer's address. The object must therefore stay at one address for as long as
    // the easy handle lives.
    char error[CURL_ERROR_SIZE] = {};

    // Body bytes not yet read: [pos, buffer.size()).
    std::vector<char> buffer;
    std::size_t pos = 0;
    bool paused = false;

    // Once set, Drive returns without touching the network. Unread bytes may still lie in
    // `buffer`, so this marks the end of receiving, not the end of reading.
    bool done = false;
    CURLcode result = CURLE_OK;

    // The stall watchdog: counts from the connection, then from the last byte.
    using Clock = std::chrono::steady_clock;
    long stallSeconds = kStallSeconds;
    bool connected = false;
    Clock::time_point lastByte = Clock::now();

    // The response being received, then the final one.
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    bool hasLocation = false;
    // What OpenURL waits for. It is set by the blank line that ends a final header block, by the
    // first body bytes, or by a transfer that ends successfully.
    bool headersDone = false;

    // The easy handle leaves the multi handle before either is destroyed. The header list goes
    // last because libcurl uses it without copying it. The null tests matter when OpenURL throws
    // with only part of this set up.
    ~Transfer() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(requestHeaders);
    }

    // libcurl passes one whole header line at a time, without a terminating zero, hence the
    // explicit length. Returning any other number than the one received would make libcurl abort
    // the transfer.
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->lastByte = Clock::now();
        t->Header(std::string(data, size * count));
        return size * count;
    }

    void Header(const std::string& line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new response: an interim one, a redirect, or the final one.
            status = 0;
            // Without this reset the fields of a redirect would stay in front of the final
            // response's, and QueryInfo would report the redirect's Content-Length.
            reason.clear();
            fields.clear();
            hasLocation = false;
            // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving status 404 and
            // reason "Not Found". HTTP/2 has no reason phrase, so it stays empty. A line without a
            // space leaves status 0, which never counts as final.
            std::size_t sp = line.find(' ');
            if (sp != std::string::npos) {
                status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
                std::size_t sp2 = line.find(' ', sp + 1);
                if (sp2 != std::string::npos)
                    reason = CleanReason(line.substr(sp2 + 1));
            }
        } else if (line == "\r\n" || line == "\n") {
            // libcurl follows a 3xx that names a Location; 1xx are interim.
            bool redirect = status >= 300 && status < 400 && status != 304 && hasLocation;
            // A 301 with a Location keeps OpenURL waiting for the next response; a 301 without one
            // is final and is then refused by its status. A 100 or 103 is below 200 and is passed
            // over.
            if (status >= 200 && !redirect)
                headersDone = true;
        } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = Trim(line.substr(0, colon));
            if (strcasecmp(name.c_str(), "Location") == 0)
                hasLocation = true;
            fields.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
        }
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->lastByte = Clock::now();
        // Bounded memory: when full, libcurl keeps this piece and stops reading the
        // socket until Refill resumes it.
        if (!t->buffer.empty() && t->buffer.size() + n > kBufferCap) {
            // With 500 KB unread and 16 KB arriving, 516 KB would pass the cap, so libcurl is told
            // to deliver the same piece again later. An empty buffer accepts a piece of any size;
            // otherwise one larger than the cap could never be delivered.
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->buffer.insert(t->buffer.end(), data, data + n);
        t->headersDone = true; // body bytes come only for the final response
        return n;
    }

    // Runs the transfer until `ready()` holds or it ends. Throws on cancel.
    template <class Ready> void Drive(Ready ready) {
        while (!ready() && !done) {
            // Cancelling throws from this loop and not from a libcurl callback, so the exception
            // does not have to unwind through C code.
            if (lw::CancelRequested())
                Cancel();
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            // A failure of the multi handle has no CURLcode of its own. It is recorded under a
            // general one, and the multi handle's text goes into `error`, which ThrowFailure
            // prefers to the code's standard text.
            if (mc != CURLM_OK) {
                Finish(CURLE_OUT_OF_MEMORY);
                std::snprintf(error, sizeof error, "%s", curl_multi_strerror(mc));
                break;
            }
            int queued = 0;
            // CURLM_OK above only says that the step ran; how the transfer itself ended is
            // reported through this queue alone.
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                    Finish(msg->data.result);
            // Tested again before the wait, so data that has just arrived is handed over without
            // sitting through a poll.
            if (ready() || done)
                break;
            // Checked after libcurl has read what the socket holds, so time the
            // reader spent elsewhere does not count as the server's silence.
            if (Stalled()) {
                Finish(CURLE_OPERATION_TIMEDOUT);
                std::snprintf(error, sizeof error,
                              "Nothing arrived from the server for %ld seconds.", stallSeconds);
                break;
            }
            // Returns early when the socket becomes active; the interval only limits how long a
            // silent connection delays the next look at the cancel flag.
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
    }

    // libcurl's connect timeout covers the time until the connection is made.
    bool Stalled() {
        Clock::time_point now = Clock::now();
        if (!connected) {
            curl_off_t connectTime = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
            if (connectTime <= 0)
                return false;
            connected = true;
            // The silence is counted from here, so time spent connecting is not charged to it.
            // With a limit of 30, a connection first seen at second 4 that brings nothing fails at
            // the first check from second 34 on.
            lastByte = std::max(lastByte, now);
            return false;
        }
        return now - lastByte >= std::chrono::seconds(stallSeconds);
    }

    void Finish(CURLcode code) {
        done = true;
        result = code;
        // Keeps OpenURL from calling ThrowFailure for a transfer that did not fail; a missing or
        // odd status is then caught by its status test. On failure the flag is left alone, so an
        // error before the headers comes from OpenURL and a later one from Read.
        if (code == CURLE_OK)
            headersDone = true;
    }

    [[noreturn]] void Cancel() {
        // The end is recorded before throwing, so a further Read reports the cancellation again
        // instead of resuming the transfer.
        Finish(CURLE_ABORTED_BY_CALLBACK);
        Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
    }

    // Empties the buffer and waits for more of the body (or its end).
    void Refill() {
        // Read calls this only when everything buffered has been consumed. clear() keeps the
        // capacity, so the memory reserved in OpenURL is used again.
        buffer.clear();
        pos = 0;
        if (paused) {
            // Cleared before the call below, because OnBody can run inside it and pause again;
            // clearing it afterwards would lose that pause and the transfer would never be
            // resumed.
            paused = false;
            // Hands the held piece to OnBody at once; the buffer is empty, so it fits.
            CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK)
                Finish(rc);
            // The pause was the reader's doing, not the server's silence.
            lastByte = Clock::now();
        }
        // May return with the buffer still empty when the transfer has ended; Read then looks at
        // `done` and `result`.
        Drive([this] { return !buffer.empty(); });
    }

    [[noreturn]] void ThrowFailure() {
        if (result == CURLE_ABORTED_BY_CALLBACK)
            Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
        // `expected` stays negative when the server announced no length, as with a chunked body;
        // the message then gives only the bytes received.
        curl_off_t got = 0, expected = -1;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        const char* detail = error[0] ? error : curl_easy_strerror(result);
        switch (result) {
        case CURLE_PARTIAL_FILE:
            if (expected >= 0)
                Throw(ERROR_INTERNET_CONNECTION_ABORTED, context,
                      CString(lw::FormatWideF(
                          L"The connection closed after %lld of %lld bytes of the file.",
                          static_cast<long long>(got), static_cast<long long>(expected))));
            Throw(ERROR_INTERNET_CONNECTION_ABORTED, context,
                  CString(lw::FormatWideF(L"The connection closed before the end of the file, "
                                          L"after %lld bytes.",
                                          static_cast<long long>(got))));
        case CURLE_OPERATION_TIMEDOUT:
            // The limit ran out before Stalled had seen a connection, so the message speaks of
            // connecting and not of a silent server.
            if (!connected) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "No connection to the server could be made within %ld seconds.",
                              stallSeconds);
                Throw(ERROR_INTERNET_TIMEOUT, context, Detailed(ERROR_INTERNET_TIMEOUT, text));
            }
            Throw(ERROR_INTERNET_TIMEOUT, context, Detailed(ERROR_INTERNET_TIMEOUT, detail));
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verifyResult = -1;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            DWORD code = CertificateErrorOf(verifyResult);
            Throw(code, context, Detailed(code, detail));
        }
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            DWORD code = osErrno == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET
                                               : ERROR_INTERNET_CONNECTION_ABORTED;
            Throw(code, context, Detailed(code, detail));
        }
        default: {
            DWORD code = CodeOf(result);
            Throw(code, context, Detailed(code, detail));
        }
        }
    }

    // The general table for what ThrowFailure does not treat itself. A code not listed becomes an
    // internal error, with libcurl's text still added as the detail.
    static DWORD CodeOf(CURLcode rc) {
        switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PEER_FAILED_VERIFICATION:
            return ERROR_INTERNET_SEC_CERT_ERRORS;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
        }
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
    // The last error is read before the exception is created, so that nothing done here can
    // replace it. The text is left empty, and ErrorText builds it from the code when asked.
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

// Destroying the Transfer ends a running download and discards unread bytes and header fields.
// Calling this again does nothing; afterwards Read throws and QueryInfo fails, both with
// ERROR_INVALID_HANDLE.
void CInternetFile::Close() {
    m_transfer.reset();
}

void CInternetFile::Abort() {
    m_transfer.reset();
}

// Blocks until `count` bytes are there or the transfer ends, so a short count means the end or a
// failure. If 600 of 1000 bytes arrive before a reset, this returns 600 and the next call throws.
// Cancelling is different: it throws out of Refill at once, even with part of the caller's buffer
// filled.
UINT CInternetFile::Read(void* buffer, UINT count) {
    if (!m_transfer)
        Throw(ERROR_INVALID_HANDLE, 0);
    Transfer& t = *m_transfer;
    auto* out = static_cast<char*>(buffer);
    UINT got = 0;
    while (got < count) {
        std::size_t avail = t.buffer.size() - t.pos;
        if (avail > 0) {
            std::size_t n = std::min<std::size_t>(avail, count - got);
            std::memcpy(out + got, t.buffer.data() + t.pos, n);
            t.pos += n;
            got += static_cast<UINT>(n);
            continue;
        }
        if (t.done) {
            // What arrived is handed out first; the failure comes with the next call.
            if (t.result != CURLE_OK && got == 0)
                t.ThrowFailure();
            break;
        }
        t.Refill();
    }
    return got;
}

BOOL CHttpFile::QueryInfo(DWORD level, void* buffer, DWORD* size, DWORD* index) const {
    if (!m_transfer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Content-Length as a number is the one query answered. Failures here return FALSE with the
    // last error set, and nothing is thrown.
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
    // `index` picks among repeated fields: with two Content-Length fields, 1 gives the second.
    // Only matching names advance `seen`, because the name is compared first.
    DWORD wanted = index ? *index : 0;
    DWORD seen = 0;
    const std::string* value = nullptr;
    for (const auto& [name, v] : m_transfer->fields)
        if (strcasecmp(name.c_str(), "Content-Length") == 0 && seen++ == wanted) {
            value = &v;
            break;
        }
    if (!value) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    if (value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
        SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return FALSE;
    }
    unsigned long long number = 0;
    for (char c : *value) {
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the 64-bit sum cannot wrap however long the value is.
        // 4294967295 passes and 4294967296 is refused rather than cut to 0.
        if (number > 0xFFFFFFFFull) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return FALSE;
        }
    }
    DWORD n = static_cast<DWORD>(number);
    std::memcpy(buffer, &n, sizeof n);
    *size = sizeof n;
    // Moves on only after success, so a caller can repeat the query until
    // ERROR_HTTP_HEADER_NOT_FOUND.
    if (index)
        ++*index;
    return TRUE;
}

// ---- CInternetSession ----

IMPLEMENT_DYNAMIC(CInternetSession, CObject)

CInternetSession::CInternetSession(LPCWSTR agent, UINT_PTR context, DWORD accessType,
                                   LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD)
    : m_agent(agent ? CString(agent) : lw::AppName()), m_context(context), m_accessType(accessType),
      m_proxy(proxyName), m_bypass(proxyBypass) {
    GlobalInit();
}

CInternetSession::~CInternetSession() {
    Close();
}

// Only bars further OpenURL calls. Files already opened own their transfers and can still be read.
void CInternetSession::Close() {
    m_open = false;
}

CStdioFile* CInternetSession::OpenURL(LPCWSTR url, UINT_PTR context, DWORD flags, LPCWSTR headers,
                                      DWORD headersLength) {
    if (!m_open)
        Throw(ERROR_INVALID_HANDLE, context);
    if (lw::CancelRequested())
        Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
    std::string u = lw::ToUtf8(url ? url : L"");
    // libcurl would guess a scheme for "host/path"; a URL here names its own.
    if (!StartsWithNoCase(u, "http://") && !StartsWithNoCase(u, "https://"))
        Throw(u.find("://") == std::string::npos ? ERROR_INTERNET_INVALID_URL
                                                 : ERROR_INTERNET_UNRECOGNIZED_SCHEME,
              context);

    AllocationFailurePoint();
    auto t = std::make_unique<CInternetFile::Transfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi)
        Throw(ERROR_NOT_ENOUGH_MEMORY, context);
    // Reserving the whole cap now lets OnBody append up to it without allocating, so running out
    // of memory shows up here and not inside a libcurl callback.
    t->buffer.reserve(kBufferCap);

    CURL* e = t->easy;
    std::string agent = lw::ToUtf8(m_agent.str());
    // libcurl copies string options, so these local strings may go when OpenURL returns. The error
    // buffer and the header list are not copied and therefore belong to the Transfer.
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, t->stallSeconds);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's "200" answer to CONNECT would otherwise reach Header and set headersDone before
    // the real server had replied.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CInternetFile::Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CInternetFile::Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    std::string proxy = lw::ToUtf8(m_proxy.str()), bypass = lw::ToUtf8(m_bypass.str());
    if (m_accessType == INTERNET_OPEN_TYPE_DIRECT) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (m_accessType == INTERNET_OPEN_TYPE_PROXY) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
    } // else: libcurl reads http_proxy, https_proxy and no_proxy itself

    std::vector<std::string> lines;
    if (flags & INTERNET_FLAG_RELOAD) {
        lines.emplace_back("Cache-Control: no-cache");
        lines.emplace_back("Pragma: no-cache");
    }
    if (headers && headersLength != 0) {
        // A length of -1 means the text ends at its terminator; any other value is taken as an
        // exact count of characters.
        std::wstring extra = headersLength == static_cast<DWORD>(-1)
                                 ? std::wstring(headers)
                                 : std::wstring(headers, headersLength);
        std::size_t start = 0;
        // For "A: 1\r\nB: 2" the first pass takes 0 to 4 and moves to 6, the second takes 6 to 10
        // and moves to 12, past the end. Empty lines are skipped.
        while (start < extra.size()) {
            std::size_t end = extra.find(L"\r\n", start);
            if (end == std::wstring::npos)
                end = extra.size();
            if (end > start)
                lines.push_back(lw::ToUtf8(extra.substr(start, end - start)));
            start = end + 2;
        }
    }
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(t->requestHeaders, line.c_str());
        // A failed append leaves the old list intact and still owned by the Transfer, so it is
        // freed when this throws.
        if (!next)
            Throw(ERROR_NOT_ENOUGH_MEMORY, context);
        t->requestHeaders = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->requestHeaders);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, context);
    t->Drive([&t] { return t->headersDone; });
    if (!t->headersDone)
        t->ThrowFailure();
    // libcurl counts a 404 as a successful transfer, so the status has to be judged here.
    // Redirects it followed have already been replaced by their final response.
    if (t->status < 200 || t->status > 299) {
        std::wstring reason = lw::FromUtf8(t->reason);
        Throw(ERROR_HTTP_STATUS_NOT_SUCCESSFUL, context,
              CString(reason.empty() ? lw::FormatWideF(L"The server answered %ld.", t->status)
                                     : lw::FormatWideF(L"The server answered %ld %s.", t->status,
                                                       reason.c_str())));
    }
    // The caller owns the returned file. Only the pointer moves, so the addresses given to libcurl
    // stay valid, and body bytes that came with the headers are waiting for the first Read.
    return new CHttpFile(std::move(t));
}

namespace lw::test {
// Zero or a negative number brings back the normal limit.
void SetTransferStallSeconds(long seconds) {
    g_stallSeconds = seconds;
}
// Only calls that get as far as the allocation use up the count; one refused earlier, for its
// address or for a closed session, does not.
void FailNextTransferAllocations(int count) {
    g_failedAllocations = count;
}
} // namespace lw::test
