#include "dialogs/FolderDialog.h"

#include "kernel.h"
#include "shell.h"

#include <filesystem>
#include <system_error>

namespace {

// The nearest folder on `path` that exists: the path itself, or the first of its
// parents that does. Empty when `path` is not a full path or none exists.
CString NearestFolder(LPCWSTR path) {
    if (!path || !lw::IsFullPath(path))
        return CString();
    std::error_code ec;
    std::filesystem::path p = lw::FsPath(path);
    for (;;) {
        if (std::filesystem::is_directory(p, ec))
            return lw::FromFsPath(p);
        std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p)
            return CString();
        p = std::move(parent);
    }
}

// Where the picker opens: where the field points, or as near to it as exists (the
// proposed folder is made only by Next, so on a first run that is Documents); the
// documents folder when the field holds no full path. Never the process's working
// folder, where a picker left to itself opens.
CString StartFolder(LPCWSTR field) {
    CString start = NearestFolder(field);
    if (!start.IsEmpty())
        return start;
    // Unverified: a documents folder that is gone still leads to its nearest parent.
    WCHAR documents[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                   SHGFP_TYPE_CURRENT, documents)) &&
        documents[0])
        return NearestFolder(documents);
    return CString();
}

} // namespace

CLWFolderDialog::~CLWFolderDialog() = default;

bool IsVistaOrLater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 0;
    info.wServicePackMajor = 0;
    std::uint64_t mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

int BrowseCallbackProc(HWND window, UINT message, LPARAM parameter, LPARAM data) {
    if (message == BFFM_INITIALIZED) {
        if (data)
            SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
        SetForegroundWindow(window);
    } else if (message == BFFM_SELCHANGED) {
        WCHAR path[MAX_PATH];
        BOOL usable = SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(parameter), path) &&
                      _waccess(path, 4) == 0;
        SendMessageW(window, BFFM_ENABLEOK, 0, usable);
    }
    return 0;
}

HRESULT BrowseForFolder(CString& result, LPCWSTR initial) {
    result.Empty();
    CWinThread* thread = AfxGetThread();
    CWnd* owner = thread ? thread->GetMainWnd() : nullptr;
    const CString start = StartFolder(initial);
    bool hasInitial = !start.IsEmpty();

    if (IsVistaOrLater()) {
        CLWFolderDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                               nullptr, owner, 0, TRUE);
        dialog.m_bPickFoldersMode = TRUE;
        dialog.m_bPickNonFileSysFoldersMode = TRUE;
        dialog.m_ofn.lpstrTitle = L"Script Folder";
        if (hasInitial)
            dialog.m_ofn.lpstrInitialDir = start;
        if (dialog.DoModal() != IDOK)
            return 1;
        result = dialog.GetPathName();
        return 0;
    }

    WCHAR displayName[MAX_PATH];
    BROWSEINFOW info{};
    info.hwndOwner = owner ? owner->m_hWnd : nullptr;
    info.pidlRoot = nullptr;
    info.pszDisplayName = displayName;
    info.lpszTitle = L"Script Folder";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT | BIF_SHAREABLE;
    info.lpfn = BrowseCallbackProc;
    info.lParam = hasInitial ? reinterpret_cast<LPARAM>(start.GetString()) : 0;
    info.iImage = 0;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
    if (!item)
        return 1;
    BOOL gotPath = SHGetPathFromIDListW(item, result.GetBuffer(MAX_PATH));
    result.ReleaseBuffer();
    CoTaskMemFree(item);
    return gotPath ? 0 : E_FAIL;
}
