// The internet layer's numbers on Windows: WinINet's own access types, request
// flags and header queries (its error numbers: errors-win32.h).
#pragma once

#include "wintypes.h"

#include <wininet.h>
