// The program's version text, read from the version block of its own file.
#pragma once

#include "cstring.h"

// The full path of the running program's file; empty when the system gives none.
CString GetModulePath();

// The version text of the file's version block: "major.minor", then ".build"
// when build or revision is set, ".revision" when revision is set, and "D" for a
// debug build; empty when the file has no readable block. productName and
// copyright (either may be null) are overwritten only when their string is found.
CString GetFileVersionString(const CString& path, CString* productName, CString* copyright);

// "<product name> version <version text>" from the program's own block. Each call
// reads the block again into theApp's m_productName, m_productVersion and
// m_copyright (the names only when found); copyright, if given, receives m_copyright.
// Main thread only.
CString GetVersionText(CString* copyright = nullptr);
