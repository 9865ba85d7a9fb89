/*
 * Turns a system message number into text from lw::FallbackMessageText and delivers it in the
 * caller's buffer or in a malloc'd copy, which the caller releases with LocalFree. Without the
 * system flag there is no text, and the call fails.
 */
#include "shell.h"
#include "sysmsg.h"

#include "http.h"

#include <cstdlib>
#include <cwchar>
#include <string>

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) {
    std::wstring composed =
        (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? lw::FallbackMessageText(messageId) : std::wstring();
    if (composed.empty()) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const wchar_t* text = composed.c_str();
    std::size_t n = composed.size();
    // With this flag `buffer` is really the address of a pointer, which receives the copy; `size`
    // is not looked at.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* copy = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(copy, text, n + 1);
        *reinterpret_cast<wchar_t**>(buffer) = copy;
        return static_cast<DWORD>(n);
    }
    // `size` must also cover the terminator, which n leaves out: 10 characters need a size of 11.
    if (!buffer || size <= n) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text, n + 1);
    return static_cast<DWORD>(n);
}

void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}
