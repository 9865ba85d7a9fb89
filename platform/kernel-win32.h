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
constexpr wchar_t kFullPathHint[] =
    L"Please provide a full path (starting with the drive letter [or \\\\])";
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
