// Identifiers, Shell memory, COM set-up and the helpers the Shell's pieces share.
#include "shell-internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

// Interface and class ids are told apart by the address of these objects, not by their text, so a
// caller must pass the very object defined here. Item ids and returned strings are single blocks
// from CoTaskMemAlloc that the receiver frees; MakeId lays out what ReadId later checks and reads
// back. System errors pass through HrFromErrno and HrFromWin32.
const IID IID_IUnknown{"IUnknown"};
const IID IID_IShellFolder{"IShellFolder"};
const IID IID_IShellItem{"IShellItem"};
const IID IID_IShellItemArray{"IShellItemArray"};
const IID IID_IFileOperation{"IFileOperation"};
const IID IID_IFileOperationRecord{"IFileOperationRecord"};
const CLSID CLSID_FileOperation{"FileOperation"};

void* CoTaskMemAlloc(std::size_t size) {
    // malloc(0) may return null, which a caller would take for lack of memory.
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
    // The string now belongs to the caller; a second call on the same STRRET gets E_INVALIDARG,
    // not the same block again.
    strret->pOleStr = nullptr;
    return S_OK;
}

namespace {
thread_local int t_comInits = 0;
constexpr std::uint32_t kIdMagic = 0x4449574c; // "LWID"
} // namespace

HRESULT CoInitializeEx(void*, DWORD) {
    // Counted per thread: a nested call gets S_FALSE, still a success, and needs its own
    // CoUninitialize.
    return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_comInits > 0)
        --t_comInits;
}

namespace lw::shell {

ITEMIDLIST* MakeId(IdKind kind, std::string_view name) {
    // Header, name and closing zero share one block, so a single ILFree releases them: "abc" adds
    // 4 bytes.
    auto* id = static_cast<ITEMIDLIST*>(CoTaskMemAlloc(sizeof(ITEMIDLIST) + name.size() + 1));
    if (!id)
        return nullptr;
    id->magic = kIdMagic;
    id->kind = static_cast<std::uint32_t>(kind);
    id->length = static_cast<std::uint32_t>(name.size());
    char* text = reinterpret_cast<char*>(id + 1);
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return id;
}

bool ReadId(const ITEMIDLIST* id, IdKind* kind, std::string_view* name) {
    if (!id || id->magic != kIdMagic)
        return false;
    if (kind)
        *kind = static_cast<IdKind>(id->kind);
    // The view points into the id and is valid only until that is freed.
    if (name)
        *name = std::string_view(reinterpret_cast<const char*>(id + 1), id->length);
    return true;
}

HRESULT MakeStrRet(std::string_view text, STRRET* ret) {
    std::wstring wide = lw::FromUtf8(text);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (!copy)
        return E_OUTOFMEMORY;
    std::wmemcpy(copy, wide.c_str(), wide.size() + 1);
    ret->uType = STRRET_WSTR;
    ret->pOleStr = copy;
    return S_OK;
}

HRESULT HrFromWin32(DWORD err) {
    // ERROR_SUCCESS would convert to S_OK and make a failure look like success.
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(static_cast<long>(err));
}

HRESULT HrFromErrno(int err) {
    if (err == ENOMEM)
        return E_OUTOFMEMORY;
    return err == 0 ? E_FAIL : HrFromWin32(Win32ErrorFromErrno(err));
}

HRESULT WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != ENOSPC)
            return HrFromErrno(errno);
        // A write of 0 bytes ends here too, or the loop would never finish.
        if (n <= 0)
            return HrFromWin32(ERROR_DISK_FULL);
        // A write may be partial: 4 of 10 bytes leaves 6 to go.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return S_OK;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

HRESULT FolderBase::QueryInterface(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    if (&riid == &IID_IUnknown || &riid == &IID_IShellFolder) {
        AddRef();
        *out = static_cast<IShellFolder*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG FolderBase::Release() {
    // Kept in a local, since m_refs is gone after the delete.
    ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

} // namespace lw::shell
