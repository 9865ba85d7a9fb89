// The thread's last error, errno values as Win32 error numbers, and FormatMessageW
// and ErrorTextOf over the layer's table (errors.cpp).
#include "errors.h"

#include "cstring.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {
// Each thread keeps its own error code, starting at success, so a failure on one thread never
// overwrites another's. Converting an errno value only returns a number; the caller decides
// whether to store it with SetLastError. FormatMessageW reports failure by returning 0 after
// storing the reason, and text it allocates is released through LocalFree.
thread_local DWORD t_lastError = ERROR_SUCCESS;
} // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD error) {
    t_lastError = error;
}

DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EIO:
        return ERROR_WRITE_FAULT;
    case EBUSY:
        return ERROR_BUSY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_HANDLE_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
        return ERROR_DIRECTORY;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ECANCELED:
        return ERROR_CANCELLED;
    // An errno value without a case still yields an error, so an unlisted failure cannot pass for
    // success.
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) {
    // Without the system flag the text stays empty, so the call ends in the not-found branch
    // below.
    std::wstring composed =
        (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? lw::FallbackMessageText(messageId) : std::wstring();
    if (composed.empty()) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const wchar_t* text = composed.c_str();
    std::size_t n = composed.size();
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode buffer is really the address of the caller's pointer, and size is ignored.
        // The block comes from malloc to match the free in LocalFree.
        auto* copy = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(copy, text, n + 1);
        *reinterpret_cast<wchar_t**>(buffer) = copy;
        return static_cast<DWORD>(n);
    }
    // size counts wchar_t and must include the terminator: a 5-character text fails with size 5
    // and fits with 6. Nothing is written on failure.
    if (!buffer || size <= n) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text, n + 1);
    return static_cast<DWORD>(n);
}

// Null is accepted, since free ignores it.
void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

namespace lw {
CString ErrorTextOf(DWORD code) {
    return TableErrorText(code);
}
} // namespace lw
