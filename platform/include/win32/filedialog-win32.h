// The file dialog's structure and flags, the version test, SetForegroundWindow and
// the identifier lists: the system's own on Windows.
#pragma once

#include "wintypes.h"

#include <commdlg.h>
#include <shtypes.h>
