// The file dialog and the older folder browser on the system's Common Item Dialog
// (IFileOpenDialog). The Shell's interfaces are used here only, never through the
// layer's shell.h, whose Shell types are the layer's own.
#include "filedialog-internal.h"
#include "filedialog.h"

#include "ui-win32.h"

#include <shlwapi.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

using namespace lw::ui;

namespace {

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

} // namespace

// Nothing, too, when the dialog could not be shown.
std::optional<CString> lw::ui::Pick(const PickRequest& request) {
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

// One item whose data is the path, UTF-16 with its terminator.
PIDLIST_ABSOLUTE lw::ui::FolderIdList(const CString& path) {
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

namespace {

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

// ---- The older folder browser ----

CString lw::ui::BrowserInitialFolder(const BROWSEINFOW& info) {
    BrowserState state;
    HWND window = CreateBrowserWindow(&state);
    if (info.lpfn && window)
        info.lpfn(window, BFFM_INITIALIZED, 0, info.lParam);
    if (window)
        DestroyWindow(window);
    return state.selection;
}

std::optional<CString> lw::ui::BrowseForFolder(const BROWSEINFOW& info, const CString& title) {
    PickRequest request;
    request.owner = info.hwndOwner;
    request.title = title;
    // As the browser's own window would, before the picker shows: the callback
    // chooses the folder to open at.
    request.initialFolder = BrowserInitialFolder(info);
    request.fileSystemOnly = (info.ulFlags & BIF_RETURNONLYFSDIRS) != 0;
    return Pick(request);
}

std::wstring lw::ui::FolderDisplayName(const std::wstring& chosen) {
    std::wstring path = chosen;
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    if (name.empty())
        name = path; // a drive's root is named by its path
    return name;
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
