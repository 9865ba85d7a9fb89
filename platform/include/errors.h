// Error numbers, result codes and their texts, in one place: the system's own on
// Windows, the layer's with the same values elsewhere (errors-posix.h,
// errors-win32.h); the texts the layer adds; the detail line a failure leaves.
// wintypes.h includes this header, so every file that has the types has the codes.
#pragma once

#include "wintypes.h"

#include <string>

#ifdef _WIN32
#include "errors-win32.h"
#else
#include "errors-posix.h"
#endif

class CString;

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

// The system's text for an error number without its line end (off Windows the
// layer's table above; on Windows FormatMessageW, WinINet's texts included), or
// "Error <n>." when there is none: the words exceptions show.
CString ErrorTextOf(DWORD code);
// The table's text for `code` without its line end, or "Error <n>." when it has
// none: ErrorTextOf where the system has nothing to say.
CString TableErrorText(DWORD code);
} // namespace lw
