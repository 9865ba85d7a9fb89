// Kernel, path and run-time calls on POSIX. Paths follow this platform: '/'
// separates, a full path starts with '/'. Every call that fails sets the thread's
// last error (GetLastError).
#pragma once

#include "cstring.h"
#include "wintypes.h"

#include <filesystem>
#include <string_view>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <unistd.h>

// ---- Files and folders ----
struct SECURITY_ATTRIBUTES;

// Creates one folder (mode 0777 less the umask). FALSE with ERROR_ALREADY_EXISTS
// when an entry of that name exists, ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
// Deletes a file (or a symbolic link itself, never its target). A file that
// another process holds through CFile (file.h) is not deleted:
// ERROR_SHARING_VIOLATION.
BOOL DeleteFileW(LPCWSTR path);

// The user's private temporary folder with a trailing '/': $TMPDIR (else /tmp)
// plus "LWScriptInstaller-<uid>/". It is created with mode 0700 if missing and
// used only when it is a real directory (not a link) owned by the user with no
// access for others. Returns the length in characters; more than `size` when it
// does not fit (nothing is written then); 0 on failure.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// The running program's path (/proc/self/exe), cut to size-1 characters when the
// room is too small (the return value is then `size`). 0 on failure.
DWORD GetModuleFileNameW(void* module, LPWSTR buffer, DWORD size);

// A folder whose icon stands for "folder" (the root folder here).
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

// ---- Paths ----
// Joins folder and name with exactly one '/' into a buffer of MAX_PATH characters.
// A name that is a full path replaces the folder. nullptr when the result does not fit.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
// TRUE for an empty text and for every text that does not start with '/'.
BOOL PathIsRelativeW(LPCWSTR path);
// Removes the last extension (the last '.' of the last element and what follows it) in place.
void PathRemoveExtensionW(LPWSTR path);
// Keeps only what follows the last '/' (or '\\'), in place.
void PathStripPathA(LPSTR path);

// ---- Run-time library ----
// 0 when an entry of that path exists (mode 0) or is readable (mode 4); else an errno value.
int _waccess_s(const wchar_t* path, int mode);
int _waccess(const wchar_t* path, int mode);
// _exit, atexit and wcsftime are the C library's own.
using __time64_t = long long;
__time64_t _time64(__time64_t* out);
int _localtime64_s(struct tm* result, const __time64_t* time);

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

namespace lw {
// What separates the elements of a path, as text.
constexpr wchar_t kPathSeparator[] = L"/";
// The longest path, in characters, of a folder the system makes and the Shell then
// binds: the Shell's parse takes MAX_PATH characters with the terminator.
constexpr int kMaxFolderPath = MAX_PATH - 1;
// Asks for a path in this platform's full form.
constexpr wchar_t kFullPathHint[] = L"Please provide a full path (starting with /)";
// Whether `path` is full: it starts with '/'.
inline bool IsFullPath(std::wstring_view path) {
    return !path.empty() && path.front() == L'/';
}
// The path of all full paths, for calls that take a folder to stay inside.
constexpr wchar_t kFileSystemRoot[] = L"/";
// A wide path for the standard library's file-system calls, and back: names are
// bytes here, carried through wide text losslessly (cstring.h).
inline std::filesystem::path FsPath(std::wstring_view path) {
    return ToUtf8(path);
}
inline CString FromFsPath(const std::filesystem::path& path) {
    return CString(FromUtf8(path.native()));
}
} // namespace lw
