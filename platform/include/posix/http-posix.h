// The internet layer's numbers off Windows: access types, request flags, header
// queries and error numbers with the values WinINet gives them.
#pragma once

#include "wintypes.h"

// ---- Session access types and request flags ----
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0; // the environment's proxies
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;    // no proxy
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;     // the proxy named to the session

constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;         // ask caches to revalidate
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000; // nothing is cached here anyway
constexpr DWORD INTERNET_FLAG_DONT_CACHE = INTERNET_FLAG_NO_CACHE_WRITE;
constexpr DWORD INTERNET_FLAG_TRANSFER_ASCII = 0x00000001; // no effect on HTTP
constexpr DWORD INTERNET_FLAG_TRANSFER_BINARY = 0x00000002;

// ---- Header queries ----
constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_CONTENT_ENCODING = 29;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// ---- Error numbers ----
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
// This layer's own number: the final status was outside 200-299. The exception's
// text names the status and its reason.
constexpr DWORD ERROR_HTTP_STATUS_NOT_SUCCESSFUL = 12190;
// A number header whose value does not fit 32 bits.
constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
