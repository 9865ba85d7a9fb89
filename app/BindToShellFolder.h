// The shared helper that turns a full path into a Shell folder.
#pragma once

#include "shell.h"

// Sets *folder to a Shell folder over the directory or archive at `path` (a full
// path), or to null on failure. Returns the HRESULT of the first step that failed:
// a path of MAX_PATH (260) characters or more is refused with
// ERROR_FILENAME_EXCED_RANGE as an HRESULT (0x800700CE), never cut; a missing path
// gives ERROR_FILE_NOT_FOUND, a relative one E_INVALIDARG. The caller releases the folder.
HRESULT BindToShellFolder(LPCWSTR path, IShellFolder** folder);
