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

// Whether a name is taken by any entry, a link whose target is gone included:
// _waccess_s follows links, and a folder cannot be made where a dangling one lies.
bool NameTaken(LPCWSTR path) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(lw::FsPath(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return _waccess_s(path, 0) == 0;
    return std::filesystem::exists(status) || _waccess_s(path, 0) == 0;
}

// Whether the folder fits the system's limits (lw::kMaxFolderPath for the whole
// path, normalised as the system makes it; 255 units a name, Linux counting its
// bytes). Known before anything is made, so a path that would fail half way is
// refused whole.
bool PathFits(const CString& text) {
    std::filesystem::path path = lw::FsPath(text.GetString()).lexically_normal();
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path(); // a trailing separator names the same folder
    if (text.GetLength() >= MAX_PATH || lw::FromFsPath(path).GetLength() > lw::kMaxFolderPath)
        return false;
    for (const std::filesystem::path& name : path)
        if (name.native().size() > 255)
            return false;
    return true;
}

// The free space of the file system the folder will be on: that of the nearest
// existing folder on its path. False when none can be asked.
bool FreeSpaceFor(const CString& text, ULONGLONG* available) {
    std::filesystem::path path = lw::FsPath(text.GetString());
    for (;;) {
        ULARGE_INTEGER free{};
        if (GetDiskFreeSpaceExW(lw::FromFsPath(path), &free, nullptr, nullptr)) {
            *available = free.QuadPart;
            return true;
        }
        const DWORD error = GetLastError();
        std::filesystem::path parent = path.parent_path();
        if ((error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) || parent.empty() ||
            parent == path)
            return false;
        path = parent;
    }
}

CString ByteSize(ULONGLONG bytes) {
    WCHAR text[64];
    if (!StrFormatByteSizeW(static_cast<long long>(bytes), text, 64))
        text[0] = L'\0';
    return text;
}

// Takes away the folders this Next made (those recorded from `first` on), deepest
// first, each only if still empty, and drops from the record those that went: a
// refused folder leaves nothing the user did not ask for.
void RemoveFoldersMadeSince(std::size_t first) {
    std::vector<CString>& record = theApp.m_createdFolders;
    if (first >= record.size())
        return;
    const std::vector<CString> made(record.begin() + static_cast<std::ptrdiff_t>(first),
                                    record.end());
    lw::RemoveCreatedItems(made, lw::kFileSystemRoot);
    record.resize(first);
    for (const CString& folder : made) {
        std::error_code ec;
        if (std::filesystem::exists(
                std::filesystem::symlink_status(lw::FsPath(folder.GetString()), ec)))
            record.push_back(folder);
    }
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
    if (NameTaken(candidate)) {
        bool found = false;
        for (int n = 2; n < 512 && !found; ++n) {
            CString name;
            name.Format(L"%s (%d)", date, n);
            Combine(candidate, base, name);
            found = !NameTaken(candidate);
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

    if (!PathFits(text)) {
        AfxMessageBox(HResultMessage(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)), MB_ICONERROR);
        return -1;
    }

    // The archive's declared size against the drive's room, so that the user can pick
    // another drive here rather than meet a full disk while unpacking. Compared
    // plainly: the total alone cannot be rounded to blocks file by file. The Scripts
    // page's exact check stays for that and for what changes until then. An unknown
    // size (0), or a drive that cannot be asked, is left to that check.
    ULONGLONG available = 0;
    if (theApp.m_unpackedSize > 0 && FreeSpaceFor(text, &available) &&
        available < theApp.m_unpackedSize) {
        CString message;
        message.Format(
            L"%s\r\n\r\n%s\r\nThe scripts need %s; the drive has %s free.", text.GetString(),
            HResultMessage(HRESULT_FROM_WIN32(ERROR_DISK_FULL)).GetString(),
            ByteSize(theApp.m_unpackedSize).GetString(), ByteSize(available).GetString());
        AfxMessageBox(message, MB_ICONERROR);
        return -1;
    }

    // What this creates is recorded, and taken away again before any later refusal's
    // box: the user may then pick another folder, go Back or finish elsewhere.
    const std::size_t recorded = theApp.m_createdFolders.size();
    auto refuse = [recorded](const CString& message) {
        RemoveFoldersMadeSince(recorded);
        AfxMessageBox(message, MB_ICONERROR);
        return static_cast<LRESULT>(-1);
    };
    CString error;
    if (!CreateFolderTree(text, error, &theApp.m_createdFolders))
        return refuse(error);

    theApp.m_scriptFolder = text;

    IShellFolder* folder = nullptr;
    HRESULT hr = BindToShellFolder(text, &folder);
    if (FAILED(hr))
        return refuse(HResultMessage(hr));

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
    if (FAILED(hr) && FolderFault(hr))
        return refuse(HResultMessage(hr));
    CHECK_HRESULT(hr);

    if (!empty) {
        CString message;
        message.Format(L"%s\r\n\r\nThis folder is not empty.\r\n\r\nPlease specify an empty or "
                       L"nonexistent folder.",
                       text.GetString());
        return refuse(message);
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
            } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
                // There now, though it was not a moment ago: "new/.." came to be with
                // "new", or another program made it. A file of that name is no folder.
                ok = std::filesystem::is_directory(lw::FsPath(path), ec);
            }
        }
    }
    if (!ok)
        error = L"operation not permitted";
    return ok;
}
