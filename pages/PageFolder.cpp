#include "pages/PageFolder.h"

#include "res/templateids.h"

#include "app/App.h"
#include "app/BindToShellFolder.h"
#include "app/HResult.h"
#include "app/HostEntry.h"
#include "dialogs/FolderDialog.h"

#include "kernel.h"
#include "shell.h"

#include <filesystem>
#include <system_error>

IMPLEMENT_DYNCREATE(CPageFolder, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageFolder, CMFCPropertyPage)
ON_BN_CLICKED(IDC_FOLDER_BROWSE, &CPageFolder::OnBrowse)
ON_EN_CHANGE(IDC_FOLDER_PATH, &CPageFolder::OnFolderTextChanged)
END_MESSAGE_MAP()

namespace {

void PostWizardButtons(CWnd* page, DWORD flags) {
    page->GetParent()->PostMessage(PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(flags));
}

// PathCombineW that never cuts: a result longer than MAX_PATH is fatal, as a
// proposal of another folder than the one computed would be wrong.
void Combine(WCHAR* dest, LPCWSTR dir, LPCWSTR name) {
    if (!PathCombineW(dest, dir, name))
        CHECK_HRESULT(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
}

// A listing that fails for want of memory or handles is the program's trouble and
// stays fatal; any other system error is the folder's (no permission, gone, an I/O
// error), which the user mends by choosing another folder.
bool FolderFault(HRESULT hr) {
    if (hr == E_OUTOFMEMORY || hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) ||
        hr == HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES))
        return false;
    return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u;
}

} // namespace

CPageFolder::CPageFolder() : CMFCPropertyPage(IDD_PAGE_FOLDER) {}

CPageFolder::~CPageFolder() = default;

void CPageFolder::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_FOLDER_PATH, m_edit);
}

BOOL CPageFolder::OnSetActive() {
    PostWizardButtons(this, PSWIZB_NEXT);
    SetDefaultFolder();
    return CMFCPropertyPage::OnSetActive();
}

void CPageFolder::SetDefaultFolder() {
    WCHAR documents[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents);
    // The user's documents folder may be known but not there (deleted, or never made
    // on this desktop): S_FALSE, or a failure where the system verifies it. The
    // proposal goes under it all the same: Next makes it as it makes any missing
    // parent, and a cancel takes it away again.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE))
        CHECK_HRESULT(hr);
    if (FAILED(hr))
        hr = SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, nullptr,
                              SHGFP_TYPE_CURRENT, documents);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE))
        CHECK_HRESULT(hr);
    if (FAILED(hr) || !documents[0]) {
        CString text = L"Your Documents folder could not be found.\r\n";
        if (FAILED(hr))
            text += HResultMessage(hr);
        FatalError(text, __FILE__, __LINE__);
    }

    WCHAR base[MAX_PATH];
    Combine(base, documents, L"LWScript");

    WCHAR date[128];
    __time64_t now = _time64(nullptr);
    struct tm local {};
    if (_localtime64_s(&local, &now) != 0 || wcsftime(date, 128, L"%Y-%m-%d", &local) == 0)
        date[0] = L'\0';

    WCHAR candidate[MAX_PATH];
    Combine(candidate, base, date);
    if (_waccess_s(candidate, 0) == 0) {
        bool found = false;
        for (int n = 2; n < 512 && !found; ++n) {
            CString name;
            name.Format(L"%s (%d)", date, n);
            Combine(candidate, base, name);
            found = _waccess_s(candidate, 0) != 0;
        }
        if (!found)
            candidate[0] = L'\0';
    }

    ++m_suppressChange;
    m_edit.SetWindowText(candidate);
    --m_suppressChange;
    PostWizardButtons(this, PSWIZB_NEXT);
}

void CPageFolder::OnFolderTextChanged() {
    if (m_suppressChange == 0)
        PostWizardButtons(this, PSWIZB_BACK | PSWIZB_NEXT);
}

LRESULT CPageFolder::OnWizardBack() {
    SetDefaultFolder();
    return -1;
}

void CPageFolder::OnBrowse() {
    CString text;
    m_edit.GetWindowText(text);
    CString folder;
    if (BrowseForFolder(folder, text) == 0)
        m_edit.SetWindowText(folder);
}

LRESULT CPageFolder::OnWizardNext() {
    CString text;
    m_edit.GetWindowText(text);

    // PathIsRelativeW takes a path that hangs on the current drive or folder
    // (C:Scripts, \Scripts) for a full one; the Shell would not bind the folder
    // made for it. Refused before anything is made.
    if (PathIsRelativeW(text) || !lw::IsFullPath(text.GetString())) {
        AfxMessageBox(lw::kFullPathHint, MB_ICONERROR);
        return -1;
    }

    if (!HostCanCarry(text.str())) {
        AfxMessageBox(L"The folder's path may not contain a double quote (\") or a control "
                      L"character.",
                      MB_ICONERROR);
        return -1;
    }

    // What this creates is recorded even when a later step refuses the folder, so that
    // a cancel can take it away again.
    CString error;
    if (!CreateFolderTree(text, error, &theApp.m_createdFolders)) {
        AfxMessageBox(error, MB_ICONERROR);
        return -1;
    }

    theApp.m_scriptFolder = text;

    IShellFolder* folder = nullptr;
    HRESULT hr = BindToShellFolder(text, &folder);
    if (FAILED(hr)) {
        AfxMessageBox(HResultMessage(hr), MB_ICONERROR);
        return -1;
    }

    IEnumIDList* entries = nullptr;
    hr = folder->EnumObjects(m_hWnd, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &entries);
    bool empty = true;
    if (SUCCEEDED(hr) && entries) {
        PITEMID_CHILD item = nullptr;
        hr = entries->Next(1, &item, nullptr);
        empty = hr != S_OK;
        CoTaskMemFree(item);
        entries->Release();
    }
    folder->Release();
    // A folder the user may not list is refused like one that cannot be bound.
    if (FAILED(hr) && FolderFault(hr)) {
        AfxMessageBox(HResultMessage(hr), MB_ICONERROR);
        return -1;
    }
    CHECK_HRESULT(hr);

    if (!empty) {
        CString message;
        message.Format(L"%s\r\n\r\nThis folder is not empty.\r\n\r\nPlease specify an empty or "
                       L"nonexistent folder.",
                       text.GetString());
        AfxMessageBox(message, MB_ICONERROR);
        return -1;
    }
    m_accepted = true;
    return IDD_PAGE_SCRIPTS;
}

void CPageFolder::OnCancel() {
    // A refused Next may have created folders; those still empty go. Once a folder
    // was accepted, the Scripts page's cancel removes them, after what it unpacked:
    // taking any away earlier (this page hears of the cancel first) could break the
    // typed path ("a/../b") that leads to the unpacked files.
    if (!m_accepted)
        lw::RemoveCreatedItems(theApp.m_createdFolders, lw::kFileSystemRoot);
    CMFCPropertyPage::OnCancel();
}

bool CreateFolderTree(LPCWSTR path, CString& error, std::vector<CString>* created) {
    if (!path || !path[0])
        return true;
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(lw::FsPath(path), ec);
    bool ok = false;
    if (std::filesystem::exists(status)) {
        ok = std::filesystem::is_directory(status);
    } else {
        // The parent is the path up to its last separator; a root is its own parent.
        const CString parent = lw::FromFsPath(lw::FsPath(path).parent_path());
        if (!(parent == path) && CreateFolderTree(parent, error, created)) {
            if (CreateDirectoryW(path, nullptr)) {
                ok = true;
                // Recorded by its real path: one typed with "." or ".." (or through a
                // link) names the same folder, and its removal walks real names only.
                std::filesystem::path real = std::filesystem::canonical(lw::FsPath(path), ec);
                if (created && !ec)
                    created->push_back(lw::FromFsPath(real));
            } else {
                ok = GetLastError() == ERROR_ALREADY_EXISTS;
            }
        }
    }
    if (!ok)
        error = L"operation not permitted";
    return ok;
}
