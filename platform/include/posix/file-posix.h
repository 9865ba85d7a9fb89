// CFile's declarations off Windows: the holds that stand in for Windows' refusal
// to delete a file another process has open.
#pragma once

#include "wintypes.h"

#include <string>

namespace lw {
// DeleteFileW's work on POSIX (`path` in the file system's encoding): deletes the
// file, or a symbolic link itself and never its target. A regular file that a
// CFile of another process holds (see CFile::Open) is left alone: FALSE with
// ERROR_SHARING_VIOLATION, as Windows refuses to delete a file another process
// has open. One this process holds is deleted while still held, so no other
// process can take it over in between, and the hold ends; while a CFile of this
// process has it open, the deletion is refused likewise. FALSE with the last
// error set on failure.
BOOL DeleteFileHonouringHolds(const std::string& path);
} // namespace lw
