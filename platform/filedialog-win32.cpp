// The file dialog and the older folder browser on the system's Common Item Dialog
// (IFileOpenDialog). The Shell's interfaces are used here only, never through the
// layer's shell.h, whose Shell types are the layer's own.
#include "filedialog.h"

#include "testhooks.h"
#include "ui_internal-win32.h"

#include <shlwapi.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

using namespace lw::ui;

namespace {

struct PickRequest {
    HWND owner = nullptr;
    CString title;
    CString initialFolder;
    bool folders = true;
    bool fileSystemOnly = true;
    bool open = true;
    CString fileName;
};

HWND OwnerWindow(HWND owner) {
    if (owner)
        return owner;
    CWnd* main = AfxGetMainWnd();
    return main && IsWindow(main->m_hWnd) ? main->m_hWnd : nullptr;
}

// Releases a COM interface when it goes out of scope.
template <class T> struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p)
            p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

// The confirmed item's path ("" for an item outside the file system), or nothing
// when the user cancelled or the dialog could not be shown.
std::optional<CString> Pick(const PickRequest& request) {
    ComPtr<IFileDialog> dialog;
    HRESULT hr = request.open
                     ? CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IFileDialog, reinterpret_cast<void**>(&dialog))
                     : CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IFileDialog, reinterpret_cast<void**>(&dialog));
    if (FAILED(hr))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    options |= FOS_NOCHANGEDIR;
    if (request.folders)
        options |= FOS_PICKFOLDERS;
    if (request.fileSystemOnly)
        options |= FOS_FORCEFILESYSTEM;
    else
        options &= ~static_cast<FILEOPENDIALOGOPTIONS>(FOS_FORCEFILESYSTEM);
    dialog->SetOptions(options);
    if (!request.title.IsEmpty())
        dialog->SetTitle(request.title);
    if (!request.fileName.IsEmpty())
        dialog->SetFileName(request.fileName);
    // A folder that does not exist is not reported: the dialog opens at its own place.
    if (!request.initialFolder.IsEmpty()) {
        DWORD attributes = GetFileAttributesW(request.initialFolder);
        ComPtr<IShellItem> folder;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            SUCCEEDED(SHCreateItemFromParsingName(request.initialFolder, nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(&folder))))
            dialog->SetFolder(folder.p);
    }
    if (FAILED(dialog->Show(OwnerWindow(request.owner))))
        return std::nullopt; // cancelled (or no dialog at all)
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item)))
        return CString();
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
        return CString(); // confirmed, but outside the file system
    CString result(path);
    CoTaskMemFree(path);
    return result;
}

// An identifier list of one item whose data is the path, UTF-16 with its terminator.
PIDLIST_ABSOLUTE MakePathId(const CString& path) {
    std::size_t bytes = (static_cast<std::size_t>(path.GetLength()) + 1) * sizeof(wchar_t);
    std::size_t itemSize = sizeof(USHORT) + bytes;
    if (itemSize > 0xFFFF)
        return nullptr;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(itemSize + sizeof(USHORT)));
    if (!block)
        return nullptr;
    auto cb = static_cast<USHORT>(itemSize);
    std::memcpy(block, &cb, sizeof cb);
    std::memcpy(block + sizeof cb, static_cast<LPCWSTR>(path), bytes);
    USHORT end = 0;
    std::memcpy(block + itemSize, &end, sizeof end);
    return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

// The folder browser's window as its callback sees it: it takes the initial
// selection before the picker opens. Never shown.
struct BrowserState {
    CString selection;
};

LRESULT CALLBACK BrowserWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<BrowserState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (state && message == BFFM_SETSELECTIONW) {
        // wParam TRUE: a path; FALSE: an identifier list.
        if (wParam && lParam) {
            state->selection = reinterpret_cast<LPCWSTR>(lParam);
        } else if (lParam) {
            wchar_t path[MAX_PATH];
            if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path))
                state->selection = path;
        }
        return 0;
    }
    if (message == BFFM_ENABLEOK)
        return 0; // every folder the picker offers lies in the file system
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND CreateBrowserWindow(BrowserState* state) {
    static ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &BrowserWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"LWFolderBrowser";
        return RegisterClassExW(&wc);
    }();
    HWND hwnd = CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (hwnd)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    return hwnd;
}

} // namespace

// ---- CFileDialog ----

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
    if (!info || info->pidlRoot) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (info->pszDisplayName)
        info->pszDisplayName[0] = L'\0';
    CString title(info->lpszTitle ? info->lpszTitle : L"");
    BrowserState state;
    HWND window = CreateBrowserWindow(&state);
    // As the browser's own window would, before the picker shows: the callback
    // chooses the folder to open at.
    if (info->lpfn && window)
        info->lpfn(window, BFFM_INITIALIZED, 0, info->lParam);
    if (window)
        DestroyWindow(window);
    std::optional<CString> chosen;
    if (const lw::test::FolderPickerHook& hook = lw::test::GetFolderPickerHook()) {
        CString answer;
        if (hook(title, state.selection, &answer))
            chosen = answer;
    } else {
        PickRequest request;
        request.owner = info->hwndOwner;
        request.title = title;
        request.initialFolder = state.selection;
        request.fileSystemOnly = (info->ulFlags & BIF_RETURNONLYFSDIRS) != 0;
        chosen = Pick(request);
    }
    if (!chosen || chosen->IsEmpty())
        return nullptr;
    PIDLIST_ABSOLUTE pidl = MakePathId(*chosen);
    if (pidl && info->pszDisplayName) {
        std::wstring path(static_cast<LPCWSTR>(*chosen));
        while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
            path.pop_back();
        std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
        if (name.empty())
            name = path; // a drive's root is named by its path
        if (name.size() < static_cast<std::size_t>(MAX_PATH))
            std::wmemcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
    }
    return pidl;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path) {
    if (!path)
        return FALSE;
    path[0] = L'\0';
    if (!pidl)
        return FALSE;
    const auto* bytes = reinterpret_cast<const BYTE*>(pidl);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    if (cb <= sizeof cb + sizeof(wchar_t) || (cb - sizeof cb) % sizeof(wchar_t) != 0)
        return FALSE;
    std::size_t units = (cb - sizeof cb) / sizeof(wchar_t);
    std::wstring text(units, L'\0');
    std::memcpy(text.data(), bytes + sizeof cb, units * sizeof(wchar_t));
    if (text.back() != L'\0')
        return FALSE;
    text.pop_back();
    // Only a full path that fits: a cut path would name another folder.
    if (text.size() >= static_cast<std::size_t>(MAX_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if (PathIsRelativeW(text.c_str()))
        return FALSE;
    std::wmemcpy(path, text.c_str(), text.size() + 1);
    return TRUE;
}
