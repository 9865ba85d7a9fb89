// The internet classes on libcurl's multi interface, driven by the reading thread
// itself: no helper thread, and a wait on the network never lasts longer than one
// poll interval before the cancel flag is looked at again.
#include "http-internal.h"

#include "appname.h"
#include "shutdown.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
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

// The password in a proxy setting ("scheme://user:password@host:port"), or empty.
// Up to the last "@": a setting libcurl refuses as malformed (an unescaped "@" or
// blank in the password) is quoted whole in its error text.
std::string ProxyPassword(const std::string& proxy) {
    std::size_t start = proxy.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t at = proxy.rfind('@');
    if (at == std::string::npos || at < start)
        return "";
    std::size_t colon = proxy.find(':', start);
    return colon < at ? proxy.substr(colon + 1, at - colon - 1) : "";
}

// Percent-decoding, as libcurl applies it to a proxy URL's user name and password.
std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `text` with every proxy password this process may use blanked out: libcurl's
// account of a failure may quote a proxy's URL ("Unsupported proxy syntax in
// '<url>'"), and a failure's text reaches a box.
std::string WithoutProxyPasswords(std::string text, const std::string& sessionProxy) {
    std::vector<std::string> proxies = {sessionProxy};
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name))
            proxies.emplace_back(value);
    for (const std::string& proxy : proxies) {
        std::string password = ProxyPassword(proxy);
        for (const std::string& secret : {password, PercentDecoded(password)}) {
            if (secret.empty())
                continue;
            for (std::size_t at = text.find(secret); at != std::string::npos;
                 at = text.find(secret, at + 3))
                text.replace(at, secret.size(), "***");
        }
    }
    return text;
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

namespace {

// Request lines separated by "\r\n", each without it, in UTF-8.
std::vector<std::string> Lines(const std::wstring& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > start)
            lines.push_back(lw::ToUtf8(text.substr(start, end - start)));
        start = end + 2;
    }
    return lines;
}

// What every request of one transfer is sent with: the first request's settings,
// which a resumed request repeats.
struct RequestSettings {
    std::string url;
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy, bypass; // the session's, for INTERNET_OPEN_TYPE_PROXY
    long stallSeconds = kStallSeconds;
    std::vector<std::string> lines; // extra request lines, without "\r\n"
};

// A failure as the reader will see it.
struct Failure {
    DWORD code = 0;
    CString text;
};

} // namespace

struct CurlTransfer final : CInternetFile::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* requestHeaders = nullptr;
    UINT_PTR context = 1;
    char error[CURL_ERROR_SIZE] = {};
    RequestSettings settings;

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

    // The first request's response being received, then its final one: what the
    // header queries answer, also after a resumed request.
    long status = 0;
    std::wstring reason;
    std::vector<std::pair<std::string, std::string>> fields;
    bool hasLocation = false;
    bool headersDone = false;

    // Going on after a cut: what the first response allows (a length and a
    // validator, no encoding), the bytes taken so far over every request, and the
    // state of the resumed request under way.
    long long total = -1; // -1: no resume
    std::string validator;
    std::string resumeUrl; // where the first request ended, after its redirects
    long long received = 0;
    int attempts = 0;
    bool resuming = false; // the request under way asks for the rest
    long resumeStatus = 0;
    std::string resumeRange;
    bool resumeRedirect = false;
    std::optional<Failure> firstFailure;

    ~CurlTransfer() override {
        Release();
        if (multi)
            Curl().multi_cleanup(multi);
    }

    void Release() {
        if (multi && easy)
            Curl().multi_remove_handle(multi, easy);
        if (easy)
            Curl().easy_cleanup(easy);
        easy = nullptr;
        Curl().slist_free_all(requestHeaders);
        requestHeaders = nullptr;
    }

    // Makes the handle for a request with the settings and `extraLines` after their
    // own lines, and starts it: ERROR_SUCCESS, or why it could not start.
    DWORD Start(const std::string& url, const std::vector<std::string>& extraLines) {
        easy = Curl().easy_init();
        if (!easy)
            return ERROR_NOT_ENOUGH_MEMORY;
        CURL* e = easy;
        Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
        Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, error);
        Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT, settings.stallSeconds);
        Curl().easy_setopt(e, CURLOPT_USERAGENT, settings.agent.c_str());
        Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        Curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
        Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
        Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
        Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
        Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
        if (settings.accessType == INTERNET_OPEN_TYPE_DIRECT) {
            Curl().easy_setopt(e, CURLOPT_PROXY, "");
        } else if (settings.accessType == INTERNET_OPEN_TYPE_PROXY) {
            Curl().easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());
            Curl().easy_setopt(e, CURLOPT_NOPROXY, settings.bypass.c_str());
        } else {
            // libcurl reads http_proxy and https_proxy itself; no_proxy is read here,
            // since setting the option replaces it, and loopback is added to it: this
            // machine is never reached through a proxy, as browsers have it.
            std::string noProxy = EnvironmentNoProxy();
            if (noProxy != "*")
                noProxy += (noProxy.empty() ? "" : ",") + std::string(kLoopbackNoProxy);
            // libcurl copies string options.
            Curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
        }
        for (const std::vector<std::string>* list : {&std::as_const(settings.lines), &extraLines})
            for (const std::string& line : *list) {
                curl_slist* next = Curl().slist_append(requestHeaders, line.c_str());
                if (!next)
                    return ERROR_NOT_ENOUGH_MEMORY;
                requestHeaders = next;
            }
        Curl().easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders);

        done = false;
        result = CURLE_OK;
        paused = false;
        connected = false;
        lastByte = Clock::now();
        error[0] = '\0';
        return Curl().multi_add_handle(multi, e) == CURLM_OK ? ERROR_SUCCESS
                                                             : ERROR_INTERNET_INTERNAL_ERROR;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<CurlTransfer*>(self);
        t->lastByte = Clock::now();
        std::string line(data, size * count);
        bool goOn = t->resuming ? t->ResumeHeader(line) : (t->Header(line), true);
        return goOn ? size * count : 0; // 0 ends the request (CURLE_WRITE_ERROR)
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

    // A line of the answer to a resumed request; false when its final headers do
    // not go on exactly where the body broke.
    bool ResumeHeader(const std::string& line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            std::size_t sp = line.find(' ');
            resumeStatus =
                sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
            resumeRange.clear();
            resumeRedirect = false;
        } else if (line == "\r\n" || line == "\n") {
            bool redirect =
                resumeStatus >= 300 && resumeStatus < 400 && resumeStatus != 304 && resumeRedirect;
            if (resumeStatus >= 200 && !redirect)
                return ResumeFits(resumeStatus, lw::FromUtf8(resumeRange), received, total);
        } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = Trim(line.substr(0, colon));
            if (strcasecmp(name.c_str(), "Location") == 0)
                resumeRedirect = true;
            else if (strcasecmp(name.c_str(), "Content-Range") == 0)
                resumeRange = Trim(line.substr(colon + 1));
        }
        return true;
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
        t->received += static_cast<long long>(n);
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

    // What the first response allows: going on after a cut needs its length, to
    // know where the body ends, and a validator, so that the rest is of the same
    // file; an encoded body's bytes are not the file's.
    void NoteResumable() {
        std::string length, etag, lastModified;
        bool encoded = false;
        for (const auto& [name, v] : fields) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0 && length.empty())
                length = v;
            else if (strcasecmp(name.c_str(), "ETag") == 0 && etag.empty())
                etag = v;
            else if (strcasecmp(name.c_str(), "Last-Modified") == 0 && lastModified.empty())
                lastModified = v;
            else if (strcasecmp(name.c_str(), "Content-Encoding") == 0 && !v.empty() &&
                     strcasecmp(v.c_str(), "identity") != 0)
                encoded = true;
        }
        unsigned long long n = 0;
        bool overflow = false;
        validator = lw::ToUtf8(IfRangeValidator(lw::FromUtf8(etag), lw::FromUtf8(lastModified)));
        if (encoded || validator.empty() || !ParseLength(lw::FromUtf8(length), &n, &overflow) ||
            overflow || n > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return;
        total = static_cast<long long>(n);
        char* where = nullptr;
        if (Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where)
            resumeUrl = where;
        else
            resumeUrl = settings.url;
    }

    // Failures of the connection, which asking again may get past; not an answer
    // that did not fit, a certificate, the cancel, memory.
    static bool CutByConnection(CURLcode rc) {
        switch (rc) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
        }
    }

    // After the request under way failed: starts a new one for the rest of the
    // body when the rules allow it. False when the transfer has failed for good.
    bool Resume() {
        if (total < 0 || !CutByConnection(result) || received >= total)
            return false;
        // Kept before anything of the next request can change what it is made of.
        if (!firstFailure)
            firstFailure = CurrentFailure();
        if (attempts >= kResumeAttempts)
            return false;
        ++attempts;
        Release();
        if (!PauseBeforeResume(attempts))
            Cancel();
        resuming = true;
        resumeStatus = 0;
        resumeRange.clear();
        resumeRedirect = false;
        if (Start(resumeUrl, Lines(ResumeHeaders(received, lw::FromUtf8(validator)))) !=
            ERROR_SUCCESS) {
            Finish(CURLE_OUT_OF_MEMORY);
            return false;
        }
        return true;
    }

    // Empties the buffer and waits for more of the body, asking again for the rest
    // when the connection fails. False at its end, and when it failed while the
    // caller already has bytes to hand out (`mayThrow` false).
    bool Refill(bool mayThrow) {
        buffer.clear();
        pos = 0;
        for (;;) {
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
            if (result == CURLE_OK || !Resume())
                break;
        }
        if (result != CURLE_OK && mayThrow)
            ThrowFailure();
        return false;
    }

    [[noreturn]] void ThrowFailure() {
        if (result == CURLE_ABORTED_BY_CALLBACK)
            Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
        if (firstFailure)
            Throw(firstFailure->code, context, firstFailure->text);
        // A proxy that refused the tunnel for want of credentials: libcurl reports
        // a failed connection, the proxy said why.
        long connectCode = 0;
        if (Curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
            connectCode == 407)
            CheckStatus(connectCode, L"", context);
        Failure f = CurrentFailure();
        Throw(f.code, context, f.text);
    }

    // The failure of the request under way, from what its handle says now.
    Failure CurrentFailure() {
        curl_off_t got = 0, expected = -1;
        Curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
        Curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        long osErrno = 0;
        Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        std::wstring detail = lw::FromUtf8(
            WithoutProxyPasswords(error[0] ? error : Curl().easy_strerror(result), settings.proxy));
        switch (result) {
        case CURLE_PARTIAL_FILE:
            if (expected >= 0)
                return {ERROR_INTERNET_CONNECTION_ABORTED, CString(ShortBodyText(got, expected))};
            return {ERROR_INTERNET_CONNECTION_ABORTED,
                    CString(lw::FormatWideF(L"The connection closed before the end of the file, "
                                            L"after %lld bytes.",
                                            static_cast<long long>(got)))};
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected)
                return {ERROR_INTERNET_TIMEOUT,
                        Detailed(ERROR_INTERNET_TIMEOUT, StallText(false, stallSeconds))};
            return {ERROR_INTERNET_TIMEOUT, Detailed(ERROR_INTERNET_TIMEOUT, detail)};
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verifyResult = -1;
            Curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            DWORD code = CertificateErrorOf(verifyResult);
            return {code, Detailed(code, detail)};
        }
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            DWORD code = osErrno == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET
                                               : ERROR_INTERNET_CONNECTION_ABORTED;
            return {code, Detailed(code, detail)};
        }
        default: {
            DWORD code = CodeOf(result);
            return {code, Detailed(code, detail)};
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
    auto t = std::make_unique<CurlTransfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->multi = Curl().multi_init();
    if (!t->multi)
        Throw(ERROR_NOT_ENOUGH_MEMORY, context);
    t->buffer.reserve(kBufferCap);

    RequestSettings& s = t->settings;
    s.url = lw::ToUtf8(url ? url : L"");
    s.agent = lw::ToUtf8(m_agent.str());
    s.accessType = m_accessType;
    s.proxy = lw::ToUtf8(m_proxy.str());
    s.bypass = lw::ToUtf8(m_bypass.str());
    s.stallSeconds = t->stallSeconds;
    s.lines = Lines(RequestHeaders(flags, headers, headersLength));
    if (DWORD failed = t->Start(s.url, {}); failed != ERROR_SUCCESS)
        Throw(failed, context);
    t->Drive([&t] { return t->headersDone; });
    if (!t->headersDone)
        t->ThrowFailure();
    CheckStatus(t->status, t->reason, context);
    t->NoteResumable();
    return new CHttpFile(std::move(t));
}
