// The file dialog's object and the older folder browser, the same on every back
// end: the back end shows the system's dialog (ui-internal.h).
#include "filedialog.h"
#include "filedialog-internal.h"

#include "testhooks.h"

#include <cwchar>
#include <string>

using namespace lw::ui;

// Turns the caller's dialog settings into one request to the back end and keeps the chosen path.
// DoModal gathers title, folder and flags into a PickRequest, runs Pick and stores the result, so
// GetPathName is read after DoModal has returned IDOK. SHBrowseForFolderW serves the older call
// and answers with an identifier list. When folders are picked, a hook installed by a test takes
// the place of the system's dialog.
IMPLEMENT_DYNAMIC(CFileDialog, CWnd)

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName,
                         DWORD flags, LPCWSTR filter, CWnd* parent, DWORD size, BOOL vistaStyle)
    : m_openFileDialog(openFileDialog), m_vistaStyle(vistaStyle), m_parent(parent),
      m_fileName(fileName ? fileName : L"") {
    m_ofn.lStructSize = size ? size : static_cast<DWORD>(sizeof(OPENFILENAMEW));
    m_ofn.hwndOwner = parent ? parent->m_hWnd : nullptr;
    m_ofn.lpstrFilter = filter;
    m_ofn.lpstrDefExt = defaultExtension;
    m_ofn.Flags = flags;
}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
    // Emptied first, so after a cancel GetPathName gives an empty path and not the previous
    // choice.
    m_path.Empty();
    CString title(m_ofn.lpstrTitle ? m_ofn.lpstrTitle : L"");
    CString initial(m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : L"");
    if (m_bPickFoldersMode) {
        if (const lw::test::FolderPickerHook& hook = lw::test::GetFolderPickerHook()) {
            CString chosen;
            if (!hook(title, initial, &chosen))
                return IDCANCEL;
            m_path = chosen;
            return IDOK;
        }
    }
    PickRequest request;
    request.owner = m_ofn.hwndOwner;
    request.title = title;
    request.initialFolder = initial;
    request.folders = m_bPickFoldersMode;
    // False only when both folder flags are set; m_bPickNonFileSysFoldersMode alone changes
    // nothing.
    request.fileSystemOnly = !(m_bPickFoldersMode && m_bPickNonFileSysFoldersMode);
    request.open = m_openFileDialog;
    request.fileName = m_fileName;
    std::optional<CString> picked = Pick(request);
    if (!picked)
        return IDCANCEL;
    m_path = *picked;
    return IDOK;
}

CString CFileDialog::GetPathName() const {
    return m_path;
}

// ---- The older folder browser ----

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
    // A browse limited to a root folder is refused rather than shown without the limit.
    if (!info || info->pidlRoot) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (info->pszDisplayName)
        info->pszDisplayName[0] = L'\0';
    CString title(info->lpszTitle ? info->lpszTitle : L"");
    std::optional<CString> chosen;
    if (const lw::test::FolderPickerHook& hook = lw::test::GetFolderPickerHook()) {
        CString initial = BrowserInitialFolder(*info);
        CString answer;
        if (hook(title, initial, &answer))
            chosen = answer;
    } else {
        chosen = BrowseForFolder(*info, title);
    }
    // A cancel and a choice without a path both end in null.
    if (!chosen || chosen->IsEmpty())
        return nullptr;
    PIDLIST_ABSOLUTE pidl = FolderIdList(*chosen);
    if (pidl && info->pszDisplayName) {
        std::wstring name = FolderDisplayName(chosen->str());
        // MAX_PATH is 260, so 259 characters and the terminator are the most that fit; for a
        // longer name the buffer keeps the empty string set at the start.
        if (name.size() < static_cast<std::size_t>(MAX_PATH))
            std::wmemcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
    }
    return pidl;
}
