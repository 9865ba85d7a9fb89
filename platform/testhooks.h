// Ways for tests and the test driver to answer the program's modal questions in
// advance, as a user would. Unset (the default) in the shipped program: nothing
// outside the process can set them.
#pragma once

#include "cstring.h"

#include <functional>

namespace lw::test {

// Called on the user-interface thread in place of showing a message box; returns the button.
using MessageBoxHook = std::function<int(const CString& title, const CString& text, UINT type)>;
void SetMessageBoxHook(MessageBoxHook hook);

// Called in place of showing the folder picker. Returns true with the chosen folder,
// false for a cancelled picker. `title` and `initialFolder` are what the picker would show.
using FolderPickerHook =
    std::function<bool(const CString& title, const CString& initialFolder, CString* chosen)>;
void SetFolderPickerHook(FolderPickerHook hook);
const FolderPickerHook& GetFolderPickerHook();

} // namespace lw::test
