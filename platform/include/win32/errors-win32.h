// Result codes and error numbers on Windows: the system's own (<windows.h>, and
// WinINet's numbers from <wininet.h>), plus the few numbers the layer uses that the
// system's headers may lack, and the layer's one number of its own.
#pragma once

#include "wintypes.h"

#include <wininet.h>

#ifndef ERROR_UNSUPPORTED_COMPRESSION
#define ERROR_UNSUPPORTED_COMPRESSION 618L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

// The layer's own number: the final status was outside 200-299. The exception's
// text names the status and its reason. WinINet leaves it unused.
constexpr DWORD ERROR_HTTP_STATUS_NOT_SUCCESSFUL = 12190;
