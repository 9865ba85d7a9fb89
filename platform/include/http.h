// Internet sessions and HTTP files: one GET of a URL, its response headers, and
// its body read in small pieces. libcurl carries them off Windows (http-curl.cpp),
// WinINet on Windows (http-wininet.cpp); what does not depend on the transport is
// http.cpp's.
//
// Off Windows the transfer follows the environment's proxies (http_proxy,
// https_proxy, no_proxy), verifies TLS certificates and follows up to 10
// redirects (http and https only); on Windows WinINet does this with the
// system's proxy settings and certificate store. Either way the application's
// name is the user agent.
//
// A transfer succeeds only when the final status is 2xx and the body is complete:
// another status, a body shorter than its Content-Length, a reset, or the
// wizard's cancel (lw::CancelRequested) raise a CInternetException. So does a
// stall: a connection not made within 30 seconds, or 30 seconds in which nothing
// arrives (ERROR_INTERNET_TIMEOUT). A certificate that does not verify against
// the system's store fails with one of the ERROR_INTERNET_SEC_CERT_* numbers.
#pragma once

#include "afx.h"
#include "cstring.h"
#include "file.h"
#include "wintypes.h"

#include <memory>

#ifdef _WIN32
#include "http-win32.h"
#else
#include "http-posix.h"
#endif

// An internet error: the error number, the context value of the call that met it,
// and a text. Thrown by pointer, caught as CException*, ended with Delete().
class CInternetException : public CException {
    DECLARE_DYNAMIC(CInternetException)
public:
    explicit CInternetException(DWORD error);
    // With a text of its own (a status, a byte count, libcurl's account of the
    // failure) in place of the system's text for `error`.
    CInternetException(DWORD error, UINT_PTR context, CString text);

    DWORD m_dwError;
    UINT_PTR m_dwContext = 0;

protected:
    CString ErrorText() const override;

private:
    CString m_text;
};

// Throws a CInternetException with `error`, or the thread's last error when it is 0.
[[noreturn]] void AfxThrowInternetException(UINT_PTR context, DWORD error = 0);

namespace lw {
// Throws a CInternetException with `error` (0: the thread's last error) whose text
// is the system's text for it followed by " (<detail>)", as the layer's own
// timeout texts read: a code alone may say nothing to a user.
[[noreturn]] void ThrowInternetFailure(UINT_PTR context, DWORD error, const wchar_t* detail);
} // namespace lw

// The body of a response. Read and Close belong to the thread that reads it.
class CInternetFile : public CStdioFile {
    DECLARE_DYNAMIC(CInternetFile)
public:
    ~CInternetFile() override;

    // Copies up to `count` bytes of the body; fewer only at its end, 0 after it.
    // Waits for the network when nothing is buffered. Throws a CInternetException
    // when the transfer failed (reset, a body short of its Content-Length) once the
    // bytes that did arrive have been read, and when the wizard is cancelled
    // (ERROR_INTERNET_OPERATION_CANCELLED, within about a tenth of a second even
    // when the server has stalled).
    //
    // Served from a bounded buffer (at most about 1 MiB): the transfer pauses
    // while it is full, so a turn with data at hand costs a copy, not a system call.
    UINT Read(void* buffer, UINT count);

    // Ends the transfer, closing its connection. Never throws; no effect when closed.
    void Close() override;
    void Abort() override;

    // The transport's side of an open file (the back ends derive theirs).
    struct Transfer;

protected:
    explicit CInternetFile(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> m_transfer;
    friend class CInternetSession;
};

// The response to an HTTP request: its headers and its body.
class CHttpFile : public CInternetFile {
    DECLARE_DYNAMIC(CHttpFile)
public:
    // HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER: the final response's
    // Content-Length as a 32-bit number into `buffer` (*size at least 4; set to 4).
    // `index`, when given, picks the n-th such header and is advanced on success.
    // FALSE with the last error ERROR_HTTP_HEADER_NOT_FOUND when absent,
    // ERROR_ARITHMETIC_OVERFLOW when it does not fit 32 bits,
    // ERROR_HTTP_INVALID_SERVER_RESPONSE when it is not a number,
    // ERROR_INSUFFICIENT_BUFFER (with *size = 4) when the room is too small.
    // HTTP_QUERY_CONTENT_TYPE, HTTP_QUERY_CONTENT_ENCODING: the final response's
    // header as text into the wide `buffer` of *size bytes, terminated; *size is
    // set to the bytes without the terminator, or, with ERROR_INSUFFICIENT_BUFFER,
    // to the bytes needed with it. ERROR_HTTP_HEADER_NOT_FOUND when absent.
    // ERROR_HTTP_INVALID_QUERY_REQUEST for any other level.
    BOOL QueryInfo(DWORD level, void* buffer, DWORD* size, DWORD* index = nullptr) const;

private:
    explicit CHttpFile(std::unique_ptr<Transfer> transfer);
    friend class CInternetSession;
};

// A session: the user agent and proxy settings that its requests use.
class CInternetSession : public CObject {
    DECLARE_DYNAMIC(CInternetSession)
public:
    // `agent` null: the application's name (appname.h). `flags` are accepted and
    // ignored off Windows, handed to InternetOpenW on Windows. Throws a
    // CInternetException when the session cannot be set up.
    explicit CInternetSession(LPCWSTR agent = nullptr, UINT_PTR context = 1,
                              DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG,
                              LPCWSTR proxyName = nullptr, LPCWSTR proxyBypass = nullptr,
                              DWORD flags = 0);
    ~CInternetSession() override;
    CInternetSession(const CInternetSession&) = delete;
    CInternetSession& operator=(const CInternetSession&) = delete;

    // Sends a GET for an http or https URL and waits for the final response's
    // headers. Returns a CHttpFile (owned by the caller: Close, then delete).
    // With INTERNET_FLAG_RELOAD the request carries "Cache-Control: no-cache" and
    // "Pragma: no-cache". `headers`: extra request lines separated by "\r\n",
    // `headersLength` characters of them ((DWORD)-1: up to the terminator).
    // Throws a CInternetException when the server cannot be reached, the transfer
    // fails, the final status is outside 200-299, or the wizard is cancelled.
    CStdioFile* OpenURL(LPCWSTR url, UINT_PTR context = 1,
                        DWORD flags = INTERNET_FLAG_TRANSFER_ASCII, LPCWSTR headers = nullptr,
                        DWORD headersLength = 0);

    // Ends the session: later OpenURL calls fail. Files already opened stay
    // readable until they are closed.
    virtual void Close();

private:
    CString m_agent;
    UINT_PTR m_context;
    DWORD m_accessType;
    CString m_proxy;
    CString m_bypass;
    bool m_open = true;
#ifdef _WIN32
    // InternetOpenW's handle, shared with the files opened from it: closing a
    // WinINet session would end their transfers too.
    std::shared_ptr<void> m_hSession;
#endif
};
