// The internet classes on libcurl's multi interface, driven by the reading thread
// itself: no helper thread, and a wait on the network never lasts longer than one
// poll interval before the cancel flag is looked at again.
#include "http-internal.h"

#include "appname.h"
#include "shutdown.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace lw::http;

namespace {

constexpr long kCurlBufferSize = 128 * 1024; // what one network read may deliver
constexpr long kMaxRedirects = 10;
// Hosts never reached through a proxy: this machine's own addresses.
constexpr char kLoopbackNoProxy[] = "localhost,127.0.0.0/8,::1";

// The environment's no_proxy, as libcurl would read it (the lower-case name first).
std::string EnvironmentNoProxy() {
    const char* value = std::getenv("no_proxy");
    if (!value || !*value)
        value = std::getenv("NO_PROXY");
    return value ? value : "";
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
    default:
        return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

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

// libcurl, loaded when the first session opens rather than when the program starts:
// it and the libraries it needs (TLS, Kerberos, LDAP, SSH, HTTP/2) are half of what
// the dynamic loader would map before the first window, and only the Download page
// uses them. The names are libcurl's, without the prefix.
// clang-format off
#define LW_CURL_FUNCTIONS(X)                                                                       \
    X(global_init)                                                                                 \
    X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror)    \
    X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)    \
    X(multi_poll) X(multi_info_read) X(multi_strerror)                                             \
    X(slist_append) X(slist_free_all)
// clang-format on

struct CurlLibrary {
#define LW_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    LW_CURL_FUNCTIONS(LW_CURL_POINTER)
#undef LW_CURL_POINTER
    std::wstring loadError; // empty once every function is there
};

// The library's run-time name (its soname), stable across libcurl 7 and 8.
constexpr char kCurlLibrary[] = "libcurl.so.4";

CurlLibrary LoadCurl() {
    CurlLibrary lib;
    void* handle = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        lib.loadError = lw::FromUtf8(why ? why : kCurlLibrary);
        return lib;
    }
    bool complete = true;
#define LW_CURL_LOAD(name)                                                                         \
    lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, "curl_" #name));               \
    complete = complete && lib.name;
    LW_CURL_FUNCTIONS(LW_CURL_LOAD)
#undef LW_CURL_LOAD
    if (!complete)
        lib.loadError = lw::FromUtf8(std::string(kCurlLibrary) + " is too old");
    // Never closed: the process keeps libcurl from here on, as if it had been linked.
    return lib;
}

// Valid after GlobalInit has succeeded, which every session's constructor calls.
const CurlLibrary& Curl() {
    static const CurlLibrary lib = LoadCurl();
    return lib;
}

void GlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    if (!Curl().loadError.empty())
        Throw(ERROR_INTERNET_INTERNAL_ERROR, 0,
              Detailed(ERROR_INTERNET_INTERNAL_ERROR, Curl().loadError));
    std::call_once(once, [] { result = Curl().global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, 0,
              Detailed(ERROR_INTERNET_INTERNAL_ERROR, lw::FromUtf8(Curl().easy_strerror(result))));
}

} // namespace

// ---- The transfer behind an internet file ----

struct CurlTransfer final : CInternetFile::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* requestHeaders = nullptr;
    UINT_PTR context = 1;
    char error[CURL_ERROR_SIZE] = {};

    // Body bytes not yet read: [pos, buffer.size()).
    std::vector<char> buffer;
    std::size_t pos = 0;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;

    // The stall watchdog: counts from the connection, then from the last byte.
    using Clock = std::chrono::steady_clock;
    long stallSeconds = kStallSeconds;
    bool connected = false;
    Clock::time_point lastByte = Clock::now();

    // The response being received, then the final one.
    long status = 0;
    std::wstring reason;
    std::vector<std::pair<std::string, std::string>> fields;
    bool hasLocation = false;
    bool headersDone = false;

    ~CurlTransfer() override {
        if (multi && easy)
            Curl().multi_remove_handle(multi, easy);
        if (easy)
            Curl().easy_cleanup(easy);
        if (multi)
            Curl().multi_cleanup(multi);
        Curl().slist_free_all(requestHeaders);
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<CurlTransfer*>(self);
        t->lastByte = Clock::now();
        t->Header(std::string(data, size * count));
        return size * count;
    }

    void Header(const std::string& line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new response: an interim one, a redirect, or the final one.
            status = 0;
            reason.clear();
            fields.clear();
            hasLocation = false;
            std::size_t sp = line.find(' ');
            if (sp != std::string::npos) {
                status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
                std::size_t sp2 = line.find(' ', sp + 1);
                if (sp2 != std::string::npos)
                    reason = CleanReason(lw::FromUtf8(line.substr(sp2 + 1)));
            }
        } else if (line == "\r\n" || line == "\n") {
            // libcurl follows a 3xx that names a Location; 1xx are interim.
            bool redirect = status >= 300 && status < 400 && status != 304 && hasLocation;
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
        auto* t = static_cast<CurlTransfer*>(self);
        std::size_t n = size * count;
        t->lastByte = Clock::now();
        // Bounded memory: when full, libcurl keeps this piece and stops reading the
        // socket until Refill resumes it.
        if (!t->buffer.empty() && t->buffer.size() + n > kBufferCap) {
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
            if (lw::CancelRequested())
                Cancel();
            int running = 0;
            CURLMcode mc = Curl().multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                Finish(CURLE_OUT_OF_MEMORY);
                std::snprintf(error, sizeof error, "%s", Curl().multi_strerror(mc));
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = Curl().multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                    Finish(msg->data.result);
            if (ready() || done)
                break;
            // Checked after libcurl has read what the socket holds, so time the
            // reader spent elsewhere does not count as the server's silence.
            if (Stalled()) {
                Finish(CURLE_OPERATION_TIMEDOUT);
                std::snprintf(error, sizeof error, "%s",
                              lw::ToUtf8(StallText(true, stallSeconds)).c_str());
                break;
            }
            Curl().multi_poll(multi, nullptr, 0, static_cast<int>(kPoll.count()), nullptr);
        }
    }

    // libcurl's connect timeout covers the time until the connection is made.
    bool Stalled() {
        Clock::time_point now = Clock::now();
        if (!connected) {
            curl_off_t connectTime = 0;
            Curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
            if (connectTime <= 0)
                return false;
            connected = true;
            lastByte = std::max(lastByte, now);
            return false;
        }
        return now - lastByte >= std::chrono::seconds(stallSeconds);
    }

    void Finish(CURLcode code) {
        done = true;
        result = code;
        if (code == CURLE_OK)
            headersDone = true;
    }

    [[noreturn]] void Cancel() {
        Finish(CURLE_ABORTED_BY_CALLBACK);
        Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
    }

    // Empties the buffer and waits for more of the body. False at its end, and
    // when it failed while the caller already has bytes to hand out (`mayThrow`
    // false).
    bool Refill(bool mayThrow) {
        buffer.clear();
        pos = 0;
        if (!done) {
            if (paused) {
                paused = false;
                // Hands the held piece to OnBody at once; the buffer is empty, so it fits.
                CURLcode rc = Curl().easy_pause(easy, CURLPAUSE_CONT);
                if (rc != CURLE_OK)
                    Finish(rc);
                // The pause was the reader's doing, not the server's silence.
                lastByte = Clock::now();
            }
            Drive([this] { return !buffer.empty(); });
        }
        if (!buffer.empty())
            return true;
        if (result != CURLE_OK && mayThrow)
            ThrowFailure();
        return false;
    }

    [[noreturn]] void ThrowFailure() {
        if (result == CURLE_ABORTED_BY_CALLBACK)
            Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
        curl_off_t got = 0, expected = -1;
        Curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
        Curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        long osErrno = 0;
        Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        std::wstring detail = lw::FromUtf8(error[0] ? error : Curl().easy_strerror(result));
        switch (result) {
        case CURLE_PARTIAL_FILE:
            if (expected >= 0)
                Throw(ERROR_INTERNET_CONNECTION_ABORTED, context,
                      CString(ShortBodyText(got, expected)));
            Throw(ERROR_INTERNET_CONNECTION_ABORTED, context,
                  CString(lw::FormatWideF(L"The connection closed before the end of the file, "
                                          L"after %lld bytes.",
                                          static_cast<long long>(got))));
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected)
                Throw(ERROR_INTERNET_TIMEOUT, context,
                      Detailed(ERROR_INTERNET_TIMEOUT, StallText(false, stallSeconds)));
            Throw(ERROR_INTERNET_TIMEOUT, context, Detailed(ERROR_INTERNET_TIMEOUT, detail));
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verifyResult = -1;
            Curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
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

    UINT Read(void* out, UINT count) override {
        return ReadBuffered(buffer, pos, out, count,
                            [this](bool mayThrow) { return Refill(mayThrow); });
    }

    DWORD Field(DWORD header, DWORD* at, std::wstring* text) const override {
        const char* wanted = header == HTTP_QUERY_CONTENT_TYPE       ? "Content-Type"
                             : header == HTTP_QUERY_CONTENT_ENCODING ? "Content-Encoding"
                                                                     : "Content-Length";
        DWORD seen = 0;
        for (const auto& [name, v] : fields)
            if (strcasecmp(name.c_str(), wanted) == 0 && seen++ == *at) {
                *text = lw::FromUtf8(v);
                ++*at;
                return ERROR_SUCCESS;
            }
        return ERROR_HTTP_HEADER_NOT_FOUND;
    }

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

// ---- CInternetSession ----

CInternetSession::CInternetSession(LPCWSTR agent, UINT_PTR context, DWORD accessType,
                                   LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD)
    : m_agent(agent ? CString(agent) : lw::AppName()), m_context(context), m_accessType(accessType),
      m_proxy(proxyName), m_bypass(proxyBypass) {
    GlobalInit();
}

void CInternetSession::Close() {
    m_open = false;
}

CStdioFile* CInternetSession::OpenURL(LPCWSTR url, UINT_PTR context, DWORD flags, LPCWSTR headers,
                                      DWORD headersLength) {
    CheckOpen(m_open, url ? url : L"", context);
    std::string u = lw::ToUtf8(url ? url : L"");
    auto t = std::make_unique<CurlTransfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->easy = Curl().easy_init();
    t->multi = Curl().multi_init();
    if (!t->easy || !t->multi)
        Throw(ERROR_NOT_ENOUGH_MEMORY, context);
    t->buffer.reserve(kBufferCap);

    CURL* e = t->easy;
    std::string agent = lw::ToUtf8(m_agent.str());
    Curl().easy_setopt(e, CURLOPT_URL, u.c_str());
    Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT, t->stallSeconds);
    Curl().easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    std::string proxy = lw::ToUtf8(m_proxy.str()), bypass = lw::ToUtf8(m_bypass.str());
    std::string noProxy;
    if (m_accessType == INTERNET_OPEN_TYPE_DIRECT) {
        Curl().easy_setopt(e, CURLOPT_PROXY, "");
    } else if (m_accessType == INTERNET_OPEN_TYPE_PROXY) {
        Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        Curl().easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
    } else {
        // libcurl reads http_proxy and https_proxy itself; no_proxy is read here,
        // since setting the option replaces it, and loopback is added to it: this
        // machine is never reached through a proxy, as browsers have it.
        noProxy = EnvironmentNoProxy();
        if (noProxy != "*")
            noProxy += (noProxy.empty() ? "" : ",") + std::string(kLoopbackNoProxy);
        Curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    }

    std::vector<std::string> lines;
    std::wstring extra = RequestHeaders(flags, headers, headersLength);
    for (std::size_t start = 0; start < extra.size();) {
        std::size_t end = extra.find(L"\r\n", start);
        if (end == std::wstring::npos)
            end = extra.size();
        if (end > start)
            lines.push_back(lw::ToUtf8(extra.substr(start, end - start)));
        start = end + 2;
    }
    for (const std::string& line : lines) {
        curl_slist* next = Curl().slist_append(t->requestHeaders, line.c_str());
        if (!next)
            Throw(ERROR_NOT_ENOUGH_MEMORY, context);
        t->requestHeaders = next;
    }
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->requestHeaders);

    if (Curl().multi_add_handle(t->multi, e) != CURLM_OK)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, context);
    t->Drive([&t] { return t->headersDone; });
    if (!t->headersDone)
        t->ThrowFailure();
    CheckStatus(t->status, t->reason, context);
    return new CHttpFile(std::move(t));
}
