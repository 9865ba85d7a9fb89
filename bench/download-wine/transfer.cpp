// The download without the wizard, under Wine: WinINet alone (64 KiB reads) against
// the layer's path the worker takes (OpenURL, 1024-byte Read, CFile::Write), to
// tell the transfer's cost from the user interface's.
//
//   bench_transfer <url> <file>
#include "file.h"
#include "http.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The body is read and dropped, so this time holds no disk work.
double WinInetAlone(const wchar_t* url, unsigned long long* bytes) {
    auto start = Clock::now();
    HINTERNET session = InternetOpenW(L"bench", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET request = InternetOpenUrlW(session, url, nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    std::vector<char> buffer(64 * 1024);
    DWORD got = 0;
    *bytes = 0;
    // A successful read of zero bytes marks the end of the body. A failed open or read also ends
    // the count, so the bytes printed show how much the time covers.
    while (request && InternetReadFile(request, buffer.data(), 64 * 1024, &got) && got > 0)
        *bytes += got;
    InternetCloseHandle(request);
    InternetCloseHandle(session);
    return Seconds(start);
}

// Creating, writing and closing the output file all fall inside this time.
double LayerPath(const wchar_t* url, const wchar_t* path, unsigned long long* bytes) {
    auto start = Clock::now();
    CInternetSession session(nullptr, 1, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    auto* file = static_cast<CHttpFile*>(session.OpenURL(
        url, 1, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY,
        nullptr, 0));
    CFile out;
    out.Open(path, CFile::modeCreate | CFile::modeWrite, nullptr);
    char buffer[1024];
    *bytes = 0;
    // A read takes at most 1024 bytes, so 64 KiB needs at least 64 turns, each with its own write.
    while (UINT n = file->Read(buffer, sizeof buffer)) {
        out.Write(buffer, n);
        *bytes += n;
    }
    out.Close();
    // The caller owns the file object that OpenURL returns, and deletes it while the session still
    // exists.
    delete file;
    // The clock is read before the session's destructor runs.
    return Seconds(start);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    unsigned long long a = 0, b = 0;
    double alone = WinInetAlone(argv[1], &a);
    double layer = LayerPath(argv[1], argv[2], &b);
    std::printf("WinINet alone, 64 KiB reads: %.3f s (%llu bytes)\n", alone, a);
    std::printf("layer: OpenURL, 1 KiB Read, CFile::Write: %.3f s (%llu bytes)\n", layer, b);
    return 0;
}
