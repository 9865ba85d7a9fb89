// The system's texts for error codes (FormatMessageW) and their memory (LocalFree).
#pragma once

#include "wintypes.h"

#include <string>

#ifndef _WIN32
// Windows has these of its own (<windows.h>).
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) {
    return (static_cast<DWORD>(sub) << 10) | primary;
}

// Looks up the text of a Win32 error number or an HRESULT in the layer's table
// (an HRESULT of the form 0x8007xxxx has the text of Win32 error xxxx). Texts end
// with "\r\n", as system texts do. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer`
// is really a wchar_t** that receives a LocalAlloc'd copy. Returns the number of
// characters, or 0 (last error ERROR_NOT_FOUND... as on Windows, 317) when there is no text.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);
void* LocalFree(void* memory);

#endif

namespace lw {
// The layer's table: its text for a Win32 error number or an HRESULT (0x8007xxxx
// has the text of Win32 error xxxx), ending with "\r\n", or nullptr when it has
// none. All of FormatMessageW here; on Windows, for what the system lacks.
const wchar_t* SystemMessageText(DWORD code);

// The table's text for `code` with the failing operation's detail line (below)
// after it, as FormatMessageW gives it here; "" when the table has no text.
// Windows: what to show where the system's FormatMessageW has nothing, never in
// place of the system's own text.
std::wstring FallbackMessageText(DWORD code);

// What a code alone cannot say about a failure, for instance which archive entry
// was damaged. An operation that fails with `code` on this thread leaves a line
// here; FormatMessageW (FallbackMessageText on Windows) adds it to the text of
// exactly that code (a Win32 error and its HRESULT count as one), on this thread,
// until the next operation of the same kind clears it. The calling thread's own:
// helper threads hand theirs to the thread that returns the failure.
void SetErrorDetail(DWORD code, const std::wstring& line);
void ClearErrorDetail();
// The line left for `code` on this thread, or "".
std::wstring ErrorDetail(DWORD code);
} // namespace lw
