// The application's name: the program file's name without its extension. It
// titles message boxes and is the user agent of internet sessions.
#pragma once

#include "cstring.h"

namespace lw {
// Replaces the name. Call it before other threads start; tests and tools use it
// to act as the installer.
void SetAppName(const CString& name);
// The name set last, else the running program's file name (from /proc/self/exe)
// without its extension.
const CString& AppName();
} // namespace lw
