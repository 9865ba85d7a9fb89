#include "BindToShellFolder.h"

#include <cwchar>

HRESULT BindToShellFolder(LPCWSTR path, IShellFolder** folder) {
    if (!folder)
        return E_POINTER;
    *folder = nullptr;
    IShellFolder* desktop = nullptr;
    HRESULT hr = SHGetDesktopFolder(&desktop);
    if (FAILED(hr))
        return hr;
    // The parse takes a buffer of MAX_PATH characters. A longer path is an error
    // rather than cut, which would name another folder.
    WCHAR buffer[MAX_PATH];
    if (!path || std::wcslen(path) >= static_cast<std::size_t>(MAX_PATH)) {
        desktop->Release();
        return path ? HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) : E_INVALIDARG;
    }
    std::wcscpy(buffer, path);
    PIDLIST_RELATIVE pidl = nullptr;
    hr = desktop->ParseDisplayName(nullptr, nullptr, buffer, nullptr, &pidl, nullptr);
    if (SUCCEEDED(hr)) {
        hr = desktop->BindToObject(pidl, nullptr, IID_IShellFolder,
                                   reinterpret_cast<void**>(folder));
        ILFree(pidl);
    }
    desktop->Release();
    return hr;
}
