// Kernel, path and run-time calls on Windows: the system's own (kernel32,
// shlwapi, the C run-time library). Paths take a drive letter or a UNC prefix,
// and '\' separates.
#pragma once

#include "cstring.h"
#include "wintypes.h"

#include <filesystem>
#include <string_view>

#include <io.h>
#include <process.h>
#include <shlwapi.h>
#include <time.h>

namespace lw {
constexpr wchar_t kPathSeparator[] = L"\\";
// The longest path, in characters, of a folder the system makes and the Shell then
// binds: CreateDirectoryW leaves room for an 8.3 name inside (MAX_PATH - 12).
constexpr int kMaxFolderPath = MAX_PATH - 13;
constexpr wchar_t kFullPathHint[] =
    L"Please provide a full path (starting with the drive letter [or \\\\])";
// Whether `path` names one place whatever the current folder and drive: a drive
// letter with a separator after it (C:\Scripts) or a UNC name (\\server\share).
// PathIsRelativeW also takes C:Scripts (below drive C's current folder) and
// \Scripts (at the current drive's root) for full; the Shell's parse refuses the
// first and looks for the second on the desktop.
inline bool IsFullPath(std::wstring_view path) {
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    bool letter = path.size() >= 3 &&
                  ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (letter && path[1] == L':' && separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}
// Empty: every full path, whatever its drive.
constexpr wchar_t kFileSystemRoot[] = L"";
// Wide paths are the system's own here.
inline std::filesystem::path FsPath(std::wstring_view path) {
    return std::wstring(path);
}
inline CString FromFsPath(const std::filesystem::path& path) {
    return CString(path.native());
}
} // namespace lw
