// Ways for tests and the test driver to answer the program's modal questions in
// advance, as a user would, and to arrange what a real machine cannot arrange on
// cue. Unset (the default) in the shipped program: nothing outside the process can
// set them. Only tests, the test driver and the layer's own files see this folder.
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

// How long a connection may take to be made, and how long a transfer may go
// without receiving a byte, before it fails: 30 seconds unless a test shortens
// it (0 restores that). Takes effect for transfers opened afterwards.
void SetTransferStallSeconds(long seconds);
// The next `count` calls of OpenURL fail to allocate their transfer (they throw
// std::bad_alloc, as on a machine out of memory). A real shortage cannot be
// arranged for one allocation, hence this.
void FailNextTransferAllocations(int count);

} // namespace lw::test
