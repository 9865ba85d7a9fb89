// Basic types, result codes and error numbers of the platform layer: the
// system's own on Windows, the layer's with the same names and values elsewhere.
#pragma once

#ifdef _WIN32
#include "wintypes-win32.h"
#else
#include "wintypes-posix.h"
#endif

#include "errors.h"
