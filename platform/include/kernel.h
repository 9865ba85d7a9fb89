// Kernel, path and run-time calls as the system's code uses them: GetTempPathW,
// CreateDirectoryW, the path helpers, _waccess_s, _time64 and the like, plus the
// few facts of the platform's path syntax that its texts and formats name
// (lw::kPathSeparator, lw::kFullPathHint, lw::FsPath).
#pragma once

#ifdef _WIN32
#include "kernel-win32.h"
#else
#include "kernel-posix.h"
#endif
