// The folder picker behind the Folder page's "..." button.
#pragma once

#include "cstring.h"
#include "filedialog.h"
#include "wintypes.h"

// The modern picker's dialog: a file dialog of its own type, nothing added.
class CLWFolderDialog : public CFileDialog {
public:
    using CFileDialog::CFileDialog;
    ~CLWFolderDialog() override;
};

// Lets the user choose a folder, starting at `initial` or, when that does not exist
// (yet), at the nearest of its parents that does; at the documents folder (or its
// nearest existing parent) when `initial` is null, empty or not a full path.
// Empties `result` first. Returns 0 with the chosen folder's full path in `result`,
// 1 when the user cancelled, E_FAIL when the chosen item has no path in the file
// system; `result` is to be used only after 0.
// Checks nothing about the folder and changes no state. User-interface thread;
// returns when the picker has closed.
HRESULT BrowseForFolder(CString& result, LPCWSTR initial);

// True on version 6.0 and later: the modern picker is available.
bool IsVistaOrLater();

// The older folder browser's callback: opens at the folder in `data` (a path, or
// 0 for none) and allows OK only for a readable folder of the file system. Returns 0.
int BrowseCallbackProc(HWND window, UINT message, LPARAM parameter, LPARAM data);
