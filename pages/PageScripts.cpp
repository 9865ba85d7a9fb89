#include "pages/PageScripts.h"

#include "res/templateids.h"

#include "app/App.h"
#include "app/BindToShellFolder.h"
#include "app/HResult.h"
#include "app/HostEntry.h"

#include "kernel.h"
#include "shell.h"
#include "shutdown.h"

#include <algorithm>
#include <cwchar>

IMPLEMENT_DYNCREATE(CPageScripts, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageScripts, CMFCPropertyPage)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_SCRIPTS_LIST, &CPageScripts::OnListItemChanged)
ON_BN_CLICKED(IDC_SCRIPTS_CHECK_ALL, &CPageScripts::OnCheckAll)
END_MESSAGE_MAP()

namespace {

// With SHGFI_USEFILEATTRIBUTES the Shell picks the icon from the passed attributes and the name
// alone, so a bare file name works without its folder.
constexpr UINT kSystemIconFlags = SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES;

// A name taken in the key: its value holds text.
bool IsTaken(HKEY key, int n) {
    // A value that is not text, or whose text is empty, also reads as empty here, so its number
    // counts as free.
    CString name;
    name.Format(L"Script%d", n);
    return !ReadStringValue(key, name).IsEmpty();
}

} // namespace

// Asks twice: first for type and size, then for the data. A missing value, a type that is not text
// and a failed read all give an empty string, so callers cannot tell these from a value that is
// empty.
CString ReadStringValue(HKEY key, LPCWSTR name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return CString();
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
        return CString();
    // Sizes count two bytes per character; an odd size rounds up to a whole character.
    std::wstring buffer((size + 1) / 2, L'\0');
    // The room is given in bytes after rounding: a size of 7 makes 4 characters and a room of 8.
    // If the value has outgrown it since the first query, the second one fails and the result is
    // empty.
    DWORD room = static_cast<DWORD>(buffer.size() * 2);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &room) != ERROR_SUCCESS)
        return CString();
    // The text ends at the first zero: a REG_MULTI_SZ gives its first string.
    std::size_t end = buffer.find(L'\0');
    // The registry may hold text without a closing zero; then the whole buffer is the text.
    if (end != std::wstring::npos)
        buffer.resize(end);
    return CString(std::move(buffer));
}

CPageScripts::CPageScripts() : CMFCPropertyPage(IDD_PAGE_SCRIPTS) {}

CPageScripts::~CPageScripts() = default;

void CPageScripts::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_SCRIPTS_LIST, m_list);
}

BOOL CPageScripts::OnSetActive() {
    auto* sheet = static_cast<CPropertySheet*>(GetParent());
    // On a return from the last page values may already be registered, so Next is open at once;
    // otherwise it waits for a check mark.
    sheet->SetWizardButtons(m_addedValueNames.empty() ? 0 : PSWIZB_NEXT);
    if (m_bExtracted)
        return CMFCPropertyPage::OnSetActive();

    // Guards everything below: a second pass would unpack again and add the column and the rows
    // twice.
    m_bExtracted = true;
    CWaitCursor wait;
    ExtractArchive();

    // The system's small icons; the list shares them and never destroys them.
    WCHAR windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    SHFILEINFOW info{};
    m_imageList.Attach(reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(windows, FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, kSystemIconFlags)));
    m_list.SetImageList(&m_imageList, LVSIL_SMALL);

    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_CHECKBOXES | LVS_EX_LABELTIP);
    CRect client;
    m_list.GetClientRect(&client);
    // Leaves room for the vertical scroll bar, so that its appearance does not force a horizontal
    // one: a client width of 300 with a bar of 17 gives a column of 283.
    m_list.InsertColumn(0, L"Script", LVCFMT_LEFT, client.Width() - GetSystemMetrics(SM_CXVSCROLL));

    IShellFolder* folder = nullptr;
    CHECK_HRESULT(BindToShellFolder(theApp.m_scriptFolder, &folder));
    IEnumIDList* files = nullptr;
    CHECK_HRESULT(folder->EnumObjects(m_hWnd, SHCONTF_NONFOLDERS, &files));
    for (;;) {
        PITEMID_CHILD child = nullptr;
        // EnumObjects may succeed without handing out an enumerator; that counts as a folder with
        // no files.
        HRESULT hr = files ? files->Next(1, &child, nullptr) : S_FALSE;
        CHECK_HRESULT(hr);
        if (hr == S_FALSE)
            break;
        STRRET ret{};
        // The parsing name keeps the extension, which the plain display name may hide.
        // RegisterCheckedScripts later builds the file's path from this text.
        CHECK_HRESULT(folder->GetDisplayNameOf(child, SHGDN_FORPARSING | SHGDN_INFOLDER, &ret));
        wchar_t* name = nullptr;
        CHECK_HRESULT(StrRetToStrW(&ret, child, &name));
        // The library's own helpers are not scripts for the menu.
        std::wstring_view view(name);
        // The prefix test ignores case, so both lwbase.js and LWbase.js are left out. Names that
        // HostCanCarry refuses are skipped too, as the name later goes into a quoted registry
        // text.
        if (!lw::EqualsNoCase(view.substr(0, 2), L"lw") && HostCanCarry(view)) {
            SHFILEINFOW fileInfo{};
            bool icon = SHGetFileInfoW(name, FILE_ATTRIBUTE_NORMAL, &fileInfo, sizeof fileInfo,
                                       kSystemIconFlags) != 0;
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_IMAGE;
            item.iItem = m_list.GetItemCount();
            item.pszText = name;
            item.iImage = icon ? fileInfo.iIcon : -1;
            m_list.InsertItem(&item);
        }
        // Both blocks come from the Shell and are freed with the COM allocator. `view` points into
        // `name`, so it must not be used after this.
        CoTaskMemFree(name);
        CoTaskMemFree(child);
    }
    if (files)
        files->Release();
    folder->Release();
    return CMFCPropertyPage::OnSetActive();
}

void CPageScripts::OnListItemChanged(NMHDR*, LRESULT* result) {
    // Before anything is registered, Next needs at least one checked row. Afterwards the check
    // marks no longer matter, so deleting the registered rows cannot disable Next.
    if (m_addedValueNames.empty()) {
        bool anyChecked = false;
        for (int i = 0, count = m_list.GetItemCount(); i < count && !anyChecked; ++i)
            anyChecked = m_list.GetCheck(i);
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(anyChecked ? PSWIZB_NEXT : 0);
    }
    *result = 0;
}

void CPageScripts::OnCheckAll() {
    int count = m_list.GetItemCount();
    int checked = 0;
    for (int i = 0; i < count; ++i)
        checked += m_list.GetCheck(i) ? 1 : 0;
    // With 3 of 5 rows checked, all become checked; with 5 of 5, all are cleared.
    BOOL check = checked < count;
    // Each change comes back as LVN_ITEMCHANGED, so the buttons follow.
    for (int i = 0; i < count; ++i)
        m_list.SetCheck(i, check);
}

LRESULT CPageScripts::OnWizardNext() {
    // The store may be held by another program for a while; the user sees that we wait.
    CWaitCursor wait;
    std::vector<int> registered = RegisterCheckedScripts();
    // Highest first, so that the remaining indices stay valid.
    for (auto it = registered.rbegin(); it != registered.rend(); ++it)
        m_list.DeleteItem(*it);
    // Stopped by a termination request: the page stays, and the wizard's end undoes
    // what was written.
    return m_registrationCut ? -1 : 0;
}

void CPageScripts::OnCancel() {
    if (!m_addedValueNames.empty()) {
        // As a registration, the withdrawal may wait for the store.
        CWaitCursor wait;
        WithdrawScriptValues();
    }
    RemoveScriptFolder();
    CMFCPropertyPage::OnCancel();
}

// Treats the zip as a Shell folder: gathers the IDs of its top-level entries, wraps them in one
// item array and copies that into the script folder, subfolders included. A failed step ends in
// CHECK_HRESULT.
void CPageScripts::ExtractArchive() {
    IShellFolder* archive = nullptr;
    CHECK_HRESULT(BindToShellFolder(theApp.m_zipPath, &archive));
    IEnumIDList* entries = nullptr;
    CHECK_HRESULT(archive->EnumObjects(m_hWnd, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &entries));
    std::vector<PITEMID_CHILD> children;
    for (;;) {
        PITEMID_CHILD child = nullptr;
        HRESULT hr = entries ? entries->Next(1, &child, nullptr) : S_FALSE;
        CHECK_HRESULT(hr);
        if (hr == S_FALSE)
            break;
        // These IDs are relative to `archive` and owned here; they are freed at the end, after the
        // copy.
        children.push_back(child);
    }

    IShellItemArray* items = nullptr;
    CHECK_HRESULT(SHCreateShellItemArray(nullptr, archive, static_cast<UINT>(children.size()),
                                         children.data(), &items));
    IShellItem* destination = nullptr;
    CHECK_HRESULT(SHCreateItemFromParsingName(theApp.m_scriptFolder, nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&destination)));
    IFileOperation* operation = nullptr;
    CHECK_HRESULT(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                                   reinterpret_cast<void**>(&operation)));
    // The copy shows no progress, question or error box of its own, so a failure is seen only
    // through the returned codes.
    CHECK_HRESULT(operation->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION |
                                               FOF_NOCONFIRMMKDIR | FOF_NOERRORUI));
    // This only queues the copy; PerformOperations carries it out.
    CHECK_HRESULT(operation->CopyItems(items, destination));
    CHECK_HRESULT(operation->PerformOperations());

    // What the copy created is what a cancel may take away again.
    IFileOperationRecord* record = nullptr;
    // Can be asked only now that the copy has run. If the interface is not offered, the copy still
    // stands, but m_unpackedItems is not filled here.
    if (SUCCEEDED(operation->QueryInterface(IID_IFileOperationRecord,
                                            reinterpret_cast<void**>(&record)))) {
        record->GetCreatedItems(&m_unpackedItems);
        record->Release();
    }

    operation->Release();
    destination->Release();
    items->Release();
    for (PITEMID_CHILD child : children)
        CoTaskMemFree(child);
    if (entries)
        entries->Release();
    archive->Release();
}

void CPageScripts::RemoveScriptFolder() {
    // Only what this run made goes: what it unpacked, then the folders the Folder page
    // created, each when empty. Entries the user had in the folder before (hidden ones
    // the Folder page accepted) stay, and so does a folder that was there before.
    // A script whose value could not be withdrawn stays with its folders: the host's
    // menu never points at a file that is gone.
    std::vector<CString> removable;
    for (const CString& item : m_unpackedItems)
        if (std::none_of(m_keptFiles.begin(), m_keptFiles.end(),
                         [&](const CString& file) { return IsFileInFolder(item, file); }))
            removable.push_back(item);
    lw::RemoveCreatedItems(removable, theApp.m_scriptFolder);
    lw::RemoveCreatedItems(theApp.m_createdFolders, lw::kFileSystemRoot);
}

bool CPageScripts::IsFileInFolder(const CString& path, const CString& fileName) {
    // The record names an entry as the folder, one separator, and the entry's name;
    // the folder as typed may end in separators of its own.
    std::wstring_view whole(path.GetString());
    std::wstring_view name(fileName.GetString());
    std::wstring_view folder(theApp.m_scriptFolder.GetString());
    const wchar_t separators[] = {lw::kPathSeparator[0], L'/', L'\0'};
    auto isSeparator = [&](wchar_t c) { return std::wcschr(separators, c) != nullptr; };
    while (folder.size() > 1 && isSeparator(folder.back()))
        folder.remove_suffix(1);
    if (whole.size() <= name.size() || whole.substr(whole.size() - name.size()) != name)
        return false;
    whole.remove_suffix(name.size());
    if (whole.empty() || !isSeparator(whole.back()))
        return false;
    while (whole.size() > folder.size() && isSeparator(whole.back()))
        whole.remove_suffix(1);
    return whole == folder;
}

std::vector<int> CPageScripts::RegisterCheckedScripts() {
    m_registrationCut = false;
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS e =
        RegCreateKeyExW(HKEY_CURRENT_USER, kScriptsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, &disposition);
    // A wait for the store that a termination request cut short is no fatal error: the
    // run is about to end as the close box ends it.
    if (e != ERROR_SUCCESS && lw::TerminationSignalled()) {
        m_registrationCut = true;
        return {};
    }
    CHECK_HRESULT(HRESULT_FROM_WIN32(e));

    int n = 1;
    while (IsTaken(key, n))
        ++n;

    const CString folder = theApp.m_scriptFolder;
    std::vector<int> registered;
    for (int i = 0, count = m_list.GetItemCount(); i < count; ++i) {
        if (!m_list.GetCheck(i))
            continue;
        CString valueName;
        valueName.Format(L"Script%d", n);
        CString fileName = m_list.GetItemText(i, 0);
        CString displayName = fileName;
        PathRemoveExtensionW(displayName.GetBuffer());
        displayName.ReleaseBuffer();
        CString data;
        data.Format(L"\"%s\",\"%s%s%s\"", displayName.GetString(), folder.GetString(),
                    lw::kPathSeparator, fileName.GetString());
        e = RegSetValueExW(key, valueName, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.GetString()),
                           static_cast<DWORD>((data.GetLength() + 1) * 2));
        if (e != ERROR_SUCCESS && lw::TerminationSignalled()) {
            m_registrationCut = true;
            break;
        }
        CHECK_HRESULT(HRESULT_FROM_WIN32(e));

        registered.push_back(i);
        m_addedValueNames.push_back(valueName);
        m_addedValueFiles.push_back(fileName);
        ++n;
        while (IsTaken(key, n))
            ++n;
    }
    RegCloseKey(key);
    return registered;
}

void CPageScripts::WithdrawScriptValues() {
    HKEY key = nullptr;
    LSTATUS opened =
        RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKeyPath, 0, KEY_READ | KEY_WRITE, &key);
    for (std::size_t i = 0; i < m_addedValueNames.size(); ++i) {
        // Gone already (the key too) is withdrawn; any other failure leaves the value,
        // and so its file.
        LSTATUS e = opened == ERROR_SUCCESS ? RegDeleteValueW(key, m_addedValueNames[i]) : opened;
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND)
            m_keptFiles.push_back(m_addedValueFiles[i]);
    }
    if (opened == ERROR_SUCCESS)
        RegCloseKey(key);
}
