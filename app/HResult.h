// Fatal-error reporting: the one check for unexpected Shell, COM and registry failures.
#pragma once

#include "cstring.h"
#include "wintypes.h"

// The system's text for an HRESULT (at most 511 characters), or "HRESULT=0x%08X\r\n".
CString HResultMessage(HRESULT hr);

// Returns if `hr` is not a failure. Otherwise shows "Fatal Error:" with the code's
// text and the source file's name and line, then ends the process with status 1
// at once: no exit-time routine runs.
void CheckHResult(HRESULT hr, const char* file, int line);

// The same box and end with `text` (ending in "\r\n") in place of a code's text: for
// a failure whose code alone would not tell the user what is missing.
[[noreturn]] void FatalError(const CString& text, const char* file, int line);

#define CHECK_HRESULT(hr) CheckHResult((hr), __FILE__, __LINE__)
