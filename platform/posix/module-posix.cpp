// The running program's own file.
#include "kernel.h"

#include <cerrno>
#include <cwchar>
#include <string>
#include <unistd.h>

DWORD GetModuleFileNameW(void* module, LPWSTR buffer, DWORD size) {
    if (module) {
        // Only the program itself is a module here.
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
        if (n < 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return 0;
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2); // the link may have been cut: try again with more room
    }
    std::wstring path = lw::FromUtf8(target);
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::wmemcpy(buffer, path.c_str(), size - 1);
        buffer[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
