// The internet layer's numbers off Windows: access types, request flags and header
// queries with the values WinINet gives them (its error numbers: errors-posix.h).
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
