// The internet layer's numbers on Windows: WinINet's own access types, request
// flags, header queries and error numbers, plus the layer's one number of its own.
#pragma once

#include "wintypes.h"

#include <wininet.h>

// This layer's own number: the final status was outside 200-299. The exception's
// text names the status and its reason. WinINet leaves it unused.
constexpr DWORD ERROR_HTTP_STATUS_NOT_SUCCESSFUL = 12190;
