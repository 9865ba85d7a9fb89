// Kernel, path and run-time calls as the system's code uses them: GetTempPathW,
// CreateDirectoryW, the path helpers, _waccess_s, _time64 and the like, plus the
// few facts of the platform's path syntax that its texts and formats name
// (lw::kPathSeparator, lw::kFullPathHint, lw::FsPath).
#pragma once

#ifdef _WIN32
#include "kernel-win32.h"
#else
#include "kernel-posix.h"

// ---- Free space and sizes in words, as the system's kernel32 and shlwapi give them ----
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// The free space of the file system that holds the existing entry `path` (statvfs):
// *available what this process's user may still write (f_bavail * f_frsize), *total
// the file system's size, *totalFree all free bytes, root's reserve included; each
// out pointer may be null. FALSE with ERROR_PATH_NOT_FOUND (or the errno's code)
// when `path` cannot be asked.
BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER available, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
// `bytes` (LONGLONG) in words into `buffer` of `size` characters: "532 bytes" below 1 KB, else
// three significant digits in the largest unit (1024 each: KB, MB, GB, TB, PB, EB)
// that keeps the number below 1000, cut, never rounded up: "1.93 MB", "64.0 MB",
// "512 KB", "0.97 MB". nullptr when `buffer` is null or too small (then nothing is written).
LPWSTR StrFormatByteSizeW(long long bytes, LPWSTR buffer, UINT size);
#endif

namespace lw {
// The longest path, in characters, of a folder the system makes and the Shell then
// binds: Windows' CreateDirectoryW leaves room for an 8.3 name inside (MAX_PATH - 12);
// here the Shell's parse of MAX_PATH characters with its terminator is the bound.
#ifdef _WIN32
constexpr int kMaxFolderPath = MAX_PATH - 13;
#else
constexpr int kMaxFolderPath = MAX_PATH - 1;
#endif
} // namespace lw
