// Inside the window layer: what the shared file dialog (filedialog.cpp) asks of
// each back end.
#pragma once

#include "cstring.h"
#include "filedialog.h"

#include <optional>
#include <string>

namespace lw::ui {

struct PickRequest {
    HWND owner = nullptr; // null for the main window
    CString title;
    CString initialFolder;
    bool folders = true;
    bool fileSystemOnly = true;
    bool open = true;
    CString fileName;
};
// Back end: shows the system's dialog. The confirmed item's path ("" for an item
// outside the file system), or nothing when the user cancelled.
std::optional<CString> Pick(const PickRequest& request);
// Back end, for the older folder browser: the folder its callback selects when
// BFFM_INITIALIZED reaches it with the browser's window (empty for none).
CString BrowserInitialFolder(const BROWSEINFOW& info);
// Back end: shows the folder browser; as Pick.
std::optional<CString> BrowseForFolder(const BROWSEINFOW& info, const CString& title);
// Back end: the identifier list of a chosen folder (null when it has none), freed
// with CoTaskMemFree; and the folder's name as the browser reports it.
PIDLIST_ABSOLUTE FolderIdList(const CString& path);
std::wstring FolderDisplayName(const std::wstring& path);

} // namespace lw::ui
