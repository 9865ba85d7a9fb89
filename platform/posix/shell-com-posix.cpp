// COM's memory, identifiers and set-up, as the layer provides them off Windows.
#include "shell-internal.h"

#include <cstdlib>

// Supplies the COM pieces the Shell layer needs: task memory, identifiers, a per-thread
// initialization count and one creatable class. CoTaskMemFree and ILFree both release what
// CoTaskMemAlloc returned.
const IID IID_IUnknown{"IUnknown"};
const IID IID_IShellFolder{"IShellFolder"};
const IID IID_IShellItem{"IShellItem"};
const IID IID_IShellItemArray{"IShellItemArray"};
const IID IID_IFileOperation{"IFileOperation"};
const IID IID_IFileOperationRecord{"IFileOperationRecord"};
const IID IID_IArchiveInfo{"IArchiveInfo"};
const CLSID CLSID_FileOperation{"FileOperation"};

void* CoTaskMemAlloc(std::size_t size) {
    // malloc(0) may return null, which a caller would read as out of memory.
    return std::malloc(size ? size : 1);
}
void CoTaskMemFree(void* p) {
    std::free(p);
}
void ILFree(ITEMIDLIST* pidl) {
    CoTaskMemFree(pidl);
}

HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD, wchar_t** out) {
    if (!strret || !out)
        return E_INVALIDARG;
    *out = nullptr;
    if (strret->uType != STRRET_WSTR || !strret->pOleStr)
        return E_INVALIDARG;
    *out = strret->pOleStr;
    // The string now belongs to the caller; clearing the source keeps it from being handed out
    // twice.
    strret->pOleStr = nullptr;
    return S_OK;
}

namespace {
thread_local int t_comInits = 0;
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
} // namespace

HRESULT CoInitializeEx(void*, DWORD) {
    // S_FALSE still counts, so it needs its own CoUninitialize.
    return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_comInits > 0)
        --t_comInits;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // Compares addresses: a copied CLSID is not recognized.
    if (&clsid != &CLSID_FileOperation)
        return REGDB_E_CLASSNOTREG;
    return lw::shell::NewFileOperation(riid, out);
}
