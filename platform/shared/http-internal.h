// What the two back ends of the internet classes (http-curl.cpp, http-wininet.cpp)
// share from http.cpp: the transfer each of them implements, the limits, the checks
// before a request, the texts of the failures, and the parts of reading a body and of
// the header query that do not depend on the transport.
#pragma once

#include "http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a transport's transfer offers the internet file, which owns it: the body,
// and the final response's header fields. Called on the thread that reads.
struct CInternetFile::Transfer {
    virtual ~Transfer() = default;
    // Copies up to `count` bytes of the body to `buffer`; 0 at its end. A failed
    // transfer throws its CInternetException once the bytes before it are handed out.
    virtual UINT Read(void* buffer, UINT count) = 0;
    // The `*at`th value of `header` (HTTP_QUERY_CONTENT_TYPE, _ENCODING or _LENGTH) in
    // `*text`, *at then moved past it: ERROR_SUCCESS, else ERROR_HTTP_HEADER_NOT_FOUND
    // (or what made the fields unreadable).
    virtual DWORD Field(DWORD header, DWORD* at, std::wstring* text) const = 0;
};

namespace lw::http {

constexpr auto kPoll = std::chrono::milliseconds(100); // the longest wait before cancel is seen
constexpr std::size_t kBufferCap = 512 * 1024;         // read ahead at most this much
// A connection not made, or a transfer that receives nothing, for this long has failed.
constexpr long kStallSeconds = 30;

// The stall limit for a transfer opened now: kStallSeconds unless a test shortened it.
long StallSeconds();

// Throws what OpenURL refuses before it starts a transfer: a closed session
// (ERROR_INVALID_HANDLE), the wizard's cancel, a URL that is not http or https.
// Then the allocation failure a test may have armed (std::bad_alloc).
void CheckOpen(bool sessionOpen, std::wstring_view url, UINT_PTR context);

// The request lines OpenURL sends along, each ended by "\r\n": no-cache for a
// reload, then the caller's `headersLength` characters ((DWORD)-1: up to the
// terminator).
std::wstring RequestHeaders(DWORD flags, LPCWSTR headers, DWORD headersLength);

// Sets the last error and throws a CInternetException; an empty `text` stands
// for the system's text for `code`.
[[noreturn]] void Throw(DWORD code, UINT_PTR context, CString text = CString());

// The system's text for `code`, followed by " (<detail>)" when the detail is not blank.
CString Detailed(DWORD code, std::wstring_view detail);

// Whether the URL's host is this machine: localhost (and names below it),
// 127.0.0.0/8 or ::1.
bool IsLoopbackUrl(std::wstring_view url);

// A server's reason phrase fit for a message box: printable ASCII only, kept short.
std::wstring CleanReason(std::wstring_view reason);

// Throws ERROR_HTTP_STATUS_NOT_SUCCESSFUL, naming the status and its reason,
// unless `status` is 2xx.
void CheckStatus(long long status, const std::wstring& reason, UINT_PTR context);

// The detail of a stall: no connection made, or nothing received, in `seconds`.
std::wstring StallText(bool connected, long seconds);

// The text of a body that ended `got` bytes into the `expected` ones.
std::wstring ShortBodyText(long long got, long long expected);

// A Content-Length's value: true for digits and nothing else, with `number`
// set, or `overflow` when it does not fit 64 bits.
bool ParseLength(std::wstring_view text, unsigned long long* number, bool* overflow);

// A body cut short (a reset, a close before its length, the stall limit) is asked
// again from where it broke, up to kResumeAttempts times, after ResumePause(n)
// before the n-th new request (1-based). A new request is sent only when the first
// response gave a length and a validator, and its answer is taken only when
// ResumeFits: anything else fails the transfer with the first failure's text.
constexpr int kResumeAttempts = 3;
std::chrono::milliseconds ResumePause(int attempt);

// What If-Range carries, from the first response's ETag and Last-Modified (either
// may be empty): a strong ETag, else the date. Empty when neither can be used (a
// weak ETag names no exact bytes, so a range of it could splice two versions).
std::wstring IfRangeValidator(std::wstring_view etag, std::wstring_view lastModified);

// The request lines of a resumed request, each ended by "\r\n".
std::wstring ResumeHeaders(long long received, std::wstring_view validator);

// Whether the answer to a resumed request goes on exactly where the body broke: a
// 206 whose Content-Range is "bytes <received>-<total - 1>/<total>".
bool ResumeFits(long long status, std::wstring_view contentRange, long long received,
                long long total);

// Waits out the pause before attempt `attempt`, looking at the wizard's cancel
// every poll interval: false when it came.
bool PauseBeforeResume(int attempt);

// CInternetFile::Read's copying from the body bytes at hand, [pos, bytes.size()).
// When they are all taken, `refill(mayThrow)` empties `bytes`, waits for more and
// returns false at the end of the body; `mayThrow` is false while the caller
// already has bytes to hand out, so a failure comes with the next call.
UINT ReadBuffered(std::vector<char>& bytes, std::size_t& pos, void* out, UINT count,
                  const std::function<bool(bool mayThrow)>& refill);

// CHttpFile::QueryInfo with the arguments as http.h describes them. `field(header,
// &at, &text)` finds the response's at-th header `header` (HTTP_QUERY_CONTENT_LENGTH,
// _TYPE or _ENCODING) and advances `at`: ERROR_SUCCESS, or the error to report.
BOOL QueryHeader(bool open, DWORD level, void* buffer, DWORD* size, DWORD* index,
                 const std::function<DWORD(DWORD header, DWORD* at, std::wstring* text)>& field);

} // namespace lw::http
