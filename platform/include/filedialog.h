// The file dialog and the older folder browser, on Qt's file dialog (the desktop's
// native one where the desktop offers it) or on the system's Common Item Dialog,
// and the version test that chooses between them. User-interface thread only.
#pragma once

#include "afxwin.h"
#include "cstring.h"
#include "wintypes.h"

#include <cstdint>

#ifdef _WIN32
#include "filedialog-win32.h"
#else
#include "shell.h"

// ---- The file dialog ----
constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
constexpr DWORD OFN_HIDEREADONLY = 0x4;

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    LPCWSTR lpstrFilter;
    LPCWSTR lpstrDefExt;
    LPCWSTR lpstrInitialDir; // the folder to open at; ignored when it is not an existing folder
    LPCWSTR lpstrTitle;      // the window title; null for the dialog's own
    DWORD Flags;
};
#endif

class CFileDialog : public CWnd {
    DECLARE_DYNAMIC(CFileDialog)
public:
    // An open (or save) dialog. The strings given here and put into m_ofn later
    // must outlive DoModal. The filter and default extension are kept but not
    // used: this layer's dialogs pick folders or any file.
    explicit CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr,
                         LPCWSTR fileName = nullptr,
                         DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                         LPCWSTR filter = nullptr, CWnd* parent = nullptr, DWORD size = 0,
                         BOOL vistaStyle = TRUE);
    ~CFileDialog() override;

    OPENFILENAMEW m_ofn{};
    // Folder-picking mode: the dialog chooses a folder, not a file.
    BOOL m_bPickFoldersMode = FALSE;
    // With folder picking: folders outside the file system may be confirmed too;
    // GetPathName then gives the empty text for them.
    BOOL m_bPickNonFileSysFoldersMode = FALSE;

    // Shows the dialog modally to the parent (else the main window): IDOK when
    // the user confirmed, IDCANCEL otherwise. When the test hook of testhooks.h is
    // set, it answers for a folder picker instead, with the title and the
    // initial folder as they were given.
    virtual INT_PTR DoModal();
    // After IDOK: the confirmed item's full path, or the empty text when it has
    // none in the file system.
    CString GetPathName() const;

private:
    BOOL m_openFileDialog;
    BOOL m_vistaStyle;
    CWnd* m_parent;
    CString m_fileName;
    CString m_path;
};

#ifndef _WIN32
// ---- The operating system's version ----
// This layer reports itself as version 10.0, service pack 0: the modern dialogs are there.
constexpr DWORD VER_MINORVERSION = 0x1;
constexpr DWORD VER_MAJORVERSION = 0x2;
constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

// Adds the condition for one field (one of the VER_ bits above) to the mask.
std::uint64_t VerSetConditionMask(std::uint64_t mask, DWORD typeBit, BYTE condition);
// Compares the running version with `info` in the fields of `typeMask`, each by its
// condition in `conditionMask`. Major version, minor version and service pack are
// compared together in order of significance, with the condition of the most
// significant field given. Non-zero when it holds; else FALSE with
// ERROR_OLD_WIN_VERSION (ERROR_INVALID_PARAMETER for a field or size it does not know).
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, std::uint64_t conditionMask);
#endif

// ---- The older folder browser ----
// On Windows too the layer's own, shown as the modern folder picker; its
// identifier list is one item whose data is the UTF-16 path with its terminator.
constexpr UINT BIF_RETURNONLYFSDIRS = 0x1;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x40;
constexpr UINT BIF_UAHINT = 0x100;
constexpr UINT BIF_SHAREABLE = 0x8000;
constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
constexpr UINT BFFM_ENABLEOK = WM_USER + 101;
constexpr UINT BFFM_SETSELECTIONW = WM_USER + 103;

using BFFCALLBACK = int (*)(HWND window, UINT message, LPARAM parameter, LPARAM data);

struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot; // only null (the whole file system) is supported
    LPWSTR pszDisplayName;      // MAX_PATH characters: the chosen folder's name
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};

// Shows a folder picker titled lpszTitle. The callback gets BFFM_INITIALIZED with
// the picker's window, which takes BFFM_SETSELECTIONW (wParam TRUE, lParam a path:
// the folder to open at) and BFFM_ENABLEOK, and BFFM_SELCHANGED as the current
// folder changes. Returns the chosen folder as an identifier list the caller frees
// with CoTaskMemFree, or null when the user cancelled. The test hook answers too,
// with the folder the callback selected as the initial folder.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// The full path of an identifier list into a buffer of MAX_PATH characters: FALSE
// (and an empty buffer) when it has none or it does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path);
#ifndef _WIN32
// Raises and activates the window. FALSE for a handle without a window.
BOOL SetForegroundWindow(HWND window);
#endif
