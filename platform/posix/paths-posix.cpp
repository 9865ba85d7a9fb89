// Path and run-time helpers of kernel.h, in this platform's path syntax.
#include "kernel.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <sys/stat.h>
#include <unistd.h>

// Builds, tests and trims path strings with '/' as the root and separator, and answers access,
// time and folder queries through POSIX calls. The functions stand apart, except that _waccess
// narrows the error code of _waccess_s to 0 or -1.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest)
        return nullptr;
    std::wstring d = dir ? dir : L"";
    std::wstring f = file ? file : L"";
    // Joined here first, so dest may be the same buffer as dir or file.
    std::wstring out;
    if (!f.empty() && f.front() == L'/') {
        out = f; // a full path stands on its own
    } else if (d.empty()) {
        out = f;
    } else if (f.empty()) {
        out = d;
    } else {
        out = d;
        if (out.back() != L'/')
            out += L'/';
        out += f;
    }
    // The terminator needs a place too, so a length of exactly MAX_PATH already fails.
    if (out.size() >= static_cast<std::size_t>(MAX_PATH)) {
        dest[0] = L'\0';
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::wmemcpy(dest, out.c_str(), out.size() + 1);
    return dest;
}

// Null and empty paths count as relative.
BOOL PathIsRelativeW(LPCWSTR path) { return !path || path[0] != L'/'; }

void PathRemoveExtensionW(LPWSTR path) {
    if (!path)
        return;
    // The dot is sought only after the last '/', so "/a.b/c" keeps its folder's dot.
    wchar_t* lastSep = std::wcsrchr(path, L'/');
    wchar_t* name = lastSep ? lastSep + 1 : path;
    wchar_t* dot = std::wcsrchr(name, L'.');
    if (dot)
        *dot = L'\0';
}

void PathStripPathA(LPSTR path) {
    if (!path)
        return;
    const char* start = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            start = p + 1;
    // The ranges can overlap, hence memmove; a path ending in a separator becomes empty.
    if (start != path)
        std::memmove(path, start, std::strlen(start) + 1);
}

int _waccess_s(const wchar_t* path, int mode) {
    if (!path)
        return EINVAL;
    // Mode 6 asks for R_OK | W_OK; mode 0 tests existence alone.
    int amode = (mode & 4 ? R_OK : 0) | (mode & 2 ? W_OK : 0);
    return ::access(lw::ToUtf8(path).c_str(), amode == 0 ? F_OK : amode) == 0 ? 0 : errno;
}

int _waccess(const wchar_t* path, int mode) { return _waccess_s(path, mode) == 0 ? 0 : -1; }

__time64_t _time64(__time64_t* out) {
    __time64_t t = static_cast<__time64_t>(std::time(nullptr));
    if (out)
        *out = t;
    return t;
}

int _localtime64_s(struct tm* result, const __time64_t* time) {
    if (!result || !time)
        return EINVAL;
    std::time_t t = static_cast<std::time_t>(*time);
    return localtime_r(&t, result) ? 0 : EINVAL;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    static constexpr wchar_t kRoot[] = L"/";
    // Too small a buffer gets the size needed, terminator included (2); success returns the length
    // without it (1).
    if (!buffer || size < 2)
        return 2;
    std::wmemcpy(buffer, kRoot, 2);
    return 1;
}
