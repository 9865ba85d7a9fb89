#include "dialogs/FolderDialog.h"

#include "kernel.h"
#include "shell.h"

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
    bool hasInitial = initial && initial[0];

    if (IsVistaOrLater()) {
        CLWFolderDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                               nullptr, owner, 0, TRUE);
        dialog.m_bPickFoldersMode = TRUE;
        dialog.m_bPickNonFileSysFoldersMode = TRUE;
        dialog.m_ofn.lpstrTitle = L"Script Folder";
        if (hasInitial)
            dialog.m_ofn.lpstrInitialDir = initial;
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
    info.lParam = hasInitial ? reinterpret_cast<LPARAM>(initial) : 0;
    info.iImage = 0;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
    if (!item)
        return 1;
    BOOL gotPath = SHGetPathFromIDListW(item, result.GetBuffer(MAX_PATH));
    result.ReleaseBuffer();
    CoTaskMemFree(item);
    return gotPath ? 0 : E_FAIL;
}
