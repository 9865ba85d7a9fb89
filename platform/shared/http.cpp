// The internet classes' parts that are the same on both transports: the
// exception, the checks before a request, the texts of the failures, the copying
// out of a body and the header query's contract.
#include "http-internal.h"

#include "shutdown.h"
#include "testhooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <new>
#include <thread>
#include <utility>

namespace {

// Holds the rules both transports follow around a transfer: what is refused before it starts, how
// its failures are worded and thrown, when a broken body may be continued, and how body bytes and
// header values reach the caller. A back end calls the functions of lw::http, while CInternetFile
// and CHttpFile forward to the Transfer they own until Close drops it. Reading reports failure by
// exception, the header query by FALSE and the last error. The two atomics are the only state
// shared between transfers, and only the test functions at the end arm them.
std::atomic<long> g_stallSeconds{0};     // a test's shorter limit, 0: kStallSeconds
std::atomic<int> g_failedAllocations{0}; // OpenURL calls a test makes fail to allocate

// OpenURL's stand-in for a machine out of memory, armed by a test.
void AllocationFailurePoint() {
    // A failed exchange reloads `left`, so threads opening at once each use up one armed failure
    // and the count never falls below zero.
    int left = g_failedAllocations.load();
    while (left > 0)
        if (g_failedAllocations.compare_exchange_weak(left, left - 1))
            throw std::bad_alloc();
}

// `scheme` must be given in lower case, since only the URL's letters are folded. Folding A to Z by
// hand keeps the locale out of it.
bool HasScheme(std::wstring_view url, std::wstring_view scheme) {
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        wchar_t c = url[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

// The result points into the caller's characters, so it is valid only as long as they are.
std::wstring_view TrimBlanks(std::wstring_view s) {
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    return s;
}

} // namespace

namespace lw::http {

long StallSeconds() {
    long s = g_stallSeconds.load();
    return s > 0 ? s : kStallSeconds;
}

void CheckOpen(bool sessionOpen, std::wstring_view url, UINT_PTR context) {
    if (!sessionOpen)
        Throw(ERROR_INVALID_HANDLE, context);
    if (lw::CancelRequested())
        Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
    // Either transport would take more (a guessed scheme, ftp, file); a URL here
    // names http or https.
    if (!HasScheme(url, L"http://") && !HasScheme(url, L"https://"))
        Throw(url.find(L"://") == std::wstring_view::npos ? ERROR_INTERNET_INVALID_URL
                                                          : ERROR_INTERNET_UNRECOGNIZED_SCHEME,
              context);
    AllocationFailurePoint();
}

std::wstring RequestHeaders(DWORD flags, LPCWSTR headers, DWORD headersLength) {
    std::wstring lines;
    // A reload means the origin's file, not a copy. No local cache is kept, but a
    // caching proxy on the way (http_proxy, the system's settings) would answer from
    // its copy unless told not to: no-cache for HTTP/1.1 caches, Pragma for HTTP/1.0
    // ones. Neither libcurl nor Wine's WinINet sends them for a reload.
    if (flags & INTERNET_FLAG_RELOAD)
        lines = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    if (headers && headersLength != 0) {
        // With an explicit length exactly that many characters are read, so the caller's text then
        // needs no terminator.
        std::wstring extra = headersLength == static_cast<DWORD>(-1)
                                 ? std::wstring(headers)
                                 : std::wstring(headers, headersLength);
        lines += extra;
        if (!extra.empty() && extra.size() >= 2 && extra.compare(extra.size() - 2, 2, L"\r\n") != 0)
            lines += L"\r\n";
    }
    return lines;
}

// The exception is allocated on the heap and thrown by pointer, so whoever catches it must call
// Delete on it. The last error is set as well, for callers that look there.
void Throw(DWORD code, UINT_PTR context, CString text) {
    SetLastError(code);
    if (text.IsEmpty())
        text = lw::ErrorTextOf(code);
    throw new CInternetException(code, context, std::move(text));
}

CString Detailed(DWORD code, std::wstring_view detail) {
    CString text = lw::ErrorTextOf(code);
    detail = TrimBlanks(detail);
    if (!detail.empty())
        text += L" (" + CString(std::wstring(detail)) + L")";
    return text;
}

// Judges by the text alone, without a name lookup, and answers false for whatever it cannot take
// apart. The host is what remains of the authority without user name and port: "me@LOCALHOST:8080"
// gives "localhost".
bool IsLoopbackUrl(std::wstring_view url) {
    std::size_t start = url.find(L"://");
    if (start == std::wstring_view::npos)
        return false;
    std::wstring_view authority = url.substr(start + 3);
    // Cut first, so that an '@' or ':' in the path or query is not taken for a part of the host.
    authority = authority.substr(0, authority.find_first_of(L"/?#"));
    if (std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos)
        authority.remove_prefix(at + 1);
    std::wstring host;
    // An IPv6 address has colons of its own, so a bracketed host ends at ']' and only an
    // unbracketed one at the first ':'.
    if (!authority.empty() && authority.front() == L'[') {
        std::size_t close = authority.find(L']');
        if (close == std::wstring_view::npos)
            return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(L':'));
    }
    for (wchar_t& c : host)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    // A fully qualified name may end in a dot: "localhost." is the same host as "localhost".
    if (!host.empty() && host.back() == L'.')
        host.pop_back();
    // The leading dot keeps "notlocalhost" from matching, and the size test asks for at least one
    // character before it.
    const std::wstring_view below = L".localhost";
    if (host == L"localhost" ||
        (host.size() > below.size() &&
         host.compare(host.size() - below.size(), below.size(), below) == 0))
        return true;
    if (host == L"::1" || host == L"0:0:0:0:0:0:0:1")
        return true;
    // A dotted IPv4 address in 127.0.0.0/8: four decimal parts, each at most 255.
    int parts = 0;
    unsigned first = 0;
    // Running to i == host.size() makes an empty last part count, so an empty host or one that
    // still ends in a dot is refused. After the last part i is size + 1, which ends the loop.
    for (std::size_t i = 0; i <= host.size(); ++parts) {
        std::size_t dot = host.find(L'.', i);
        if (dot == std::wstring::npos)
            dot = host.size();
        std::wstring_view part = std::wstring_view(host).substr(i, dot - i);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of(L"0123456789") != std::wstring_view::npos)
            return false;
        // Three digits at most were let through, so the value stays below 1000 and cannot
        // overflow.
        unsigned value = 0;
        for (wchar_t c : part)
            value = value * 10 + static_cast<unsigned>(c - L'0');
        if (value > 255)
            return false;
        if (parts == 0)
            first = value;
        i = dot + 1;
    }
    // Short forms do not count: "127.1" has only two parts and gives false.
    return parts == 4 && first == 127;
}

// Line breaks and control characters are dropped, not replaced by blanks. The limit of 80 applies
// before trimming, so the result may be shorter.
std::wstring CleanReason(std::wstring_view reason) {
    std::wstring out;
    for (wchar_t c : reason)
        if (c >= 0x20 && c < 0x7F && out.size() < 80)
            out += c;
    return std::wstring(TrimBlanks(out));
}

// Everything outside 200 to 299 throws, a redirect status that gets this far included. 404 with
// the reason "Not Found" reads "The server answered 404 Not Found."
void CheckStatus(long long status, const std::wstring& reason, UINT_PTR context) {
    if (status >= 200 && status <= 299)
        return;
    if (status == 407)
        Throw(ERROR_HTTP_STATUS_NOT_SUCCESSFUL, context,
              CString(L"The proxy server asks for a user name and password, and none was given "
                      L"or it refused them (407 Proxy Authentication Required)."));
    Throw(ERROR_HTTP_STATUS_NOT_SUCCESSFUL, context,
          CString(reason.empty()
                      ? lw::FormatWideF(L"The server answered %lld.", status)
                      : lw::FormatWideF(L"The server answered %lld %s.", status, reason.c_str())));
}

std::wstring StallText(bool connected, long seconds) {
    return connected
               ? lw::FormatWideF(L"Nothing arrived from the server for %ld seconds.", seconds)
               : lw::FormatWideF(L"No connection to the server could be made within %ld seconds.",
                                 seconds);
}

std::wstring ShortBodyText(long long got, long long expected) {
    return lw::FormatWideF(L"The connection closed after %lld of %lld bytes of the file.", got,
                           expected);
}

// With `overflow` set the result is still true but `*number` is left alone, so callers must look
// at `overflow` before they use the number.
bool ParseLength(std::wstring_view text, unsigned long long* number, bool* overflow) {
    *overflow = false;
    if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring_view::npos)
        return false;
    unsigned long long n = 0;
    for (wchar_t c : text) {
        // Tested before multiplying, so the sum below cannot wrap: the largest n let through,
        // 1844674407370955160, becomes at most 18446744073709551609.
        if (n > (~0ull - 9) / 10) {
            *overflow = true;
            return true;
        }
        n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    *number = n;
    return true;
}

// Doubles from 250 ms: attempts 1, 2 and 3 wait 250, 500 and 1000 ms. The clamp keeps the shift
// between 0 and 4, so no pause exceeds 4000 ms.
std::chrono::milliseconds ResumePause(int attempt) {
    return std::chrono::milliseconds(250) * (1 << std::clamp(attempt - 1, 0, 4));
}

// A weak tag starts with W, not a quote, and so falls through to the date. The size test keeps a
// lone quote from passing as both ends.
std::wstring IfRangeValidator(std::wstring_view etag, std::wstring_view lastModified) {
    etag = TrimBlanks(etag);
    lastModified = TrimBlanks(lastModified);
    // A strong entity tag is a quoted string; "W/" marks a weak one.
    if (etag.size() >= 2 && etag.front() == L'"' && etag.back() == L'"')
        return std::wstring(etag);
    return std::wstring(lastModified);
}

// Offsets start at 0, so the count received is also the offset of the next byte: after 1000 bytes
// the request says "bytes=1000-". If the file has changed, If-Range makes the server answer with
// the whole of it and status 200, which ResumeFits turns down.
std::wstring ResumeHeaders(long long received, std::wstring_view validator) {
    return lw::FormatWideF(L"Range: bytes=%lld-\r\nIf-Range: %s\r\n", received,
                           std::wstring(validator).c_str());
}

// With 1000 of 5000 bytes received, only "bytes 1000-4999/5000" fits. Another start would leave a
// gap or repeat bytes, another total means another file, and "*" for the total is refused because
// it is not a number.
bool ResumeFits(long long status, std::wstring_view contentRange, long long received,
                long long total) {
    // Refusing a negative count here is what makes the casts to unsigned below valid.
    if (status != 206 || received < 0 || total <= received)
        return false;
    std::wstring_view v = TrimBlanks(contentRange);
    const std::wstring_view unit = L"bytes ";
    if (v.size() < unit.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(v[i])) != unit[i])
            return false;
    v.remove_prefix(unit.size());
    // With the slash known to follow the dash, the length slash - dash - 1 cannot wrap below zero.
    std::size_t dash = v.find(L'-'), slash = v.find(L'/');
    if (dash == std::wstring_view::npos || slash == std::wstring_view::npos || slash < dash)
        return false;
    unsigned long long first = 0, last = 0, length = 0;
    bool overflow = false;
    // Each ParseLength call resets `overflow`, so it has to be tested after each one and not once
    // at the end.
    if (!ParseLength(v.substr(0, dash), &first, &overflow) || overflow ||
        !ParseLength(v.substr(dash + 1, slash - dash - 1), &last, &overflow) || overflow ||
        !ParseLength(v.substr(slash + 1), &length, &overflow) || overflow)
        return false;
    return first == static_cast<unsigned long long>(received) &&
           length == static_cast<unsigned long long>(total) && last + 1 == length;
}

// The cancel is looked at before the time, so one that arrives during the last sleep still gives
// false.
bool PauseBeforeResume(int attempt) {
    auto until = std::chrono::steady_clock::now() + ResumePause(attempt);
    for (;;) {
        if (lw::CancelRequested())
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        // Sleeps at most 20 ms at a time, so a cancel is noticed soon even in a long pause.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(20)));
    }
}

// `pos` lives with the caller and is not reset here: a refill that replaces `bytes` must set it
// back too, or size() - pos would be wrong. With 100 bytes at hand and a count of 300, the 100 are
// copied and refill(false) is asked for more. A count of 0 returns 0 without a refill, so it says
// nothing about the end of the body.
UINT ReadBuffered(std::vector<char>& bytes, std::size_t& pos, void* out, UINT count,
                  const std::function<bool(bool mayThrow)>& refill) {
    auto* to = static_cast<char*>(out);
    UINT got = 0;
    while (got < count) {
        std::size_t avail = bytes.size() - pos;
        if (avail > 0) {
            std::size_t n = std::min<std::size_t>(avail, count - got);
            std::memcpy(to + got, bytes.data() + pos, n);
            pos += n;
            got += static_cast<UINT>(n);
            continue;
        }
        // What arrived is handed out first; a failure comes with the next call.
        if (!refill(got == 0))
            break;
    }
    return got;
}

// `*index` moves only on success, so a caller told that its buffer is too small can repeat the
// call with a larger one and get the same value.
BOOL QueryHeader(bool open, DWORD level, void* buffer, DWORD* size, DWORD* index,
                 const std::function<DWORD(DWORD header, DWORD* at, std::wstring* text)>& field) {
    auto fail = [](DWORD code) {
        SetLastError(code);
        return FALSE;
    };
    if (!open)
        return fail(ERROR_INVALID_HANDLE);
    const bool asText = level == HTTP_QUERY_CONTENT_TYPE || level == HTTP_QUERY_CONTENT_ENCODING;
    // The length is given only as a number: HTTP_QUERY_CONTENT_LENGTH without the number flag is
    // refused, and so is a text query with the flag.
    if (level != (HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER) && !asText)
        return fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    if (!buffer || !size)
        return fail(ERROR_INVALID_PARAMETER);
    if (!asText && *size < sizeof(DWORD)) {
        *size = sizeof(DWORD);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD at = index ? *index : 0;
    std::wstring text;
    if (DWORD error = field(asText ? level : HTTP_QUERY_CONTENT_LENGTH, &at, &text);
        error != ERROR_SUCCESS)
        return fail(error);
    if (asText) {
        // Sizes are in bytes. On success `*size` leaves out the terminator, but when the buffer is
        // too small it includes it: with a wchar_t of 2 bytes, "text/html" reports 18 when it fits
        // and asks for 20 when it does not.
        const auto bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (*size < bytes + sizeof(wchar_t)) {
            *size = bytes + sizeof(wchar_t);
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, text.c_str(), bytes + sizeof(wchar_t));
        *size = bytes;
        if (index)
            *index = at;
        return TRUE;
    }
    unsigned long long number = 0;
    bool overflow = false;
    if (!ParseLength(text, &number, &overflow))
        return fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    // A DWORD holds up to 4294967295. A body of 4294967296 bytes is reported as an overflow, since
    // the cast below would turn it into 0.
    if (overflow || number > 0xFFFFFFFFull)
        return fail(ERROR_ARITHMETIC_OVERFLOW);
    DWORD n = static_cast<DWORD>(number);
    // Copied bytewise because the caller's buffer is untyped and may not be aligned for a DWORD.
    std::memcpy(buffer, &n, sizeof n);
    *size = sizeof n;
    if (index)
        *index = at;
    return TRUE;
}

} // namespace lw::http

// ---- CInternetException ----

IMPLEMENT_DYNAMIC(CInternetException, CException)

CInternetException::CInternetException(DWORD error) : m_dwError(error) {}

CInternetException::CInternetException(DWORD error, UINT_PTR context, CString text)
    : m_dwError(error), m_dwContext(context), m_text(std::move(text)) {}

// An exception built from a code alone has no text, so the system's is looked up when asked for.
CString CInternetException::ErrorText() const {
    return m_text.IsEmpty() ? lw::ErrorTextOf(m_dwError) : m_text;
}

void AfxThrowInternetException(UINT_PTR context, DWORD error) {
    // Read before the allocation below, which could change the last error.
    if (error == 0)
        error = GetLastError();
    auto* e = new CInternetException(error);
    e->m_dwContext = context;
    throw e;
}

// Unlike AfxThrowInternetException, it fixes the text at once, with the detail in it; a null
// detail counts as none.
void lw::ThrowInternetFailure(UINT_PTR context, DWORD error, const wchar_t* detail) {
    if (error == 0)
        error = GetLastError();
    lw::http::Throw(error, context, lw::http::Detailed(error, detail ? detail : L""));
}

// ---- CInternetFile, CHttpFile: over the transport's Transfer ----

CInternetFile::CInternetFile(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer)) {}

CHttpFile::CHttpFile(std::unique_ptr<Transfer> transfer) : CInternetFile(std::move(transfer)) {}

CInternetFile::~CInternetFile() {
    Close();
}

// May be called again without effect. Afterwards Read throws ERROR_INVALID_HANDLE and QueryInfo
// fails with it.
void CInternetFile::Close() {
    m_transfer.reset();
}

void CInternetFile::Abort() {
    m_transfer.reset();
}

UINT CInternetFile::Read(void* buffer, UINT count) {
    if (!m_transfer)
        lw::http::Throw(ERROR_INVALID_HANDLE, 0);
    return m_transfer->Read(buffer, count);
}

BOOL CHttpFile::QueryInfo(DWORD level, void* buffer, DWORD* size, DWORD* index) const {
    // QueryHeader checks `open` before it calls the function, so m_transfer is not null inside it.
    return lw::http::QueryHeader(m_transfer != nullptr, level, buffer, size, index,
                                 [this](DWORD header, DWORD* at, std::wstring* text) {
                                     return m_transfer->Field(header, at, text);
                                 });
}

// ---- The classes' run-time information ----

IMPLEMENT_DYNAMIC(CInternetFile, CStdioFile)
IMPLEMENT_DYNAMIC(CHttpFile, CInternetFile)
IMPLEMENT_DYNAMIC(CInternetSession, CObject)

CInternetSession::~CInternetSession() {
    Close();
}

namespace lw::test {
// Zero or less brings back kStallSeconds.
void SetTransferStallSeconds(long seconds) {
    g_stallSeconds = seconds;
}
void FailNextTransferAllocations(int count) {
    // Replaces the failures still armed instead of adding to them; 0 disarms them.
    g_failedAllocations = count;
}
} // namespace lw::test
