// Identifiers and the helpers the Shell's pieces share.
#include "shell-internal.h"

#include <cstring>
#include <cwchar>

namespace lw::shell {
namespace {
// Builds and reads the item identifiers that carry a kind and a name, and holds small helpers for
// results, paths and interfaces. MakeId packs both behind a fixed mark, and ReadId accepts an
// identifier only if it finds that mark and a known kind, so a foreign one is refused rather than
// misread. Memory handed out by MakeId and MakeStrRet comes from CoTaskMemAlloc and passes to the
// caller.
constexpr unsigned char kIdMark[4] = {'L', 'W', 'I', 'D'};
// Count, mark, kind; then the name and its terminating NUL.
constexpr std::size_t kIdHeader = 2 + sizeof kIdMark + 1;
} // namespace

HRESULT MakeId(IdKind kind, std::string_view name, ITEMIDLIST** out) {
    *out = nullptr;
    // For "abc" the header takes 7 bytes, so cb is 7 + 3 + 1 = 11 and 13 bytes are allocated. cb
    // must fit the 16-bit count, which limits a name to 65527 bytes.
    const std::size_t cb = kIdHeader + name.size() + 1;
    if (cb > 0xFFFF)
        return HrFromWin32(ERROR_FILENAME_EXCED_RANGE);
    // The item, then the zero count that ends the list.
    auto* bytes = static_cast<unsigned char*>(CoTaskMemAlloc(cb + 2));
    if (!bytes)
        return E_OUTOFMEMORY;
    const WORD count = static_cast<WORD>(cb);
    std::memcpy(bytes, &count, 2);
    std::memcpy(bytes + 2, kIdMark, sizeof kIdMark);
    bytes[2 + sizeof kIdMark] = static_cast<unsigned char>(kind);
    std::memcpy(bytes + kIdHeader, name.data(), name.size());
    bytes[kIdHeader + name.size()] = 0;
    bytes[cb] = 0;
    bytes[cb + 1] = 0;
    *out = reinterpret_cast<ITEMIDLIST*>(bytes);
    return S_OK;
}

// The name points into id and is valid only as long as id is. kind and name may be null, and
// neither is set when the answer is false.
bool ReadId(const ITEMIDLIST* id, IdKind* kind, std::string_view* name) {
    if (!id)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(id);
    WORD cb = 0;
    std::memcpy(&cb, bytes, 2);
    if (cb < kIdHeader + 1 || std::memcmp(bytes + 2, kIdMark, sizeof kIdMark) != 0)
        return false;
    unsigned char k = bytes[2 + sizeof kIdMark];
    if (k != static_cast<unsigned char>(IdKind::Folder) &&
        k != static_cast<unsigned char>(IdKind::NonFolder))
        return false;
    if (kind)
        *kind = static_cast<IdKind>(k);
    if (name)
        *name =
            std::string_view(reinterpret_cast<const char*>(bytes + kIdHeader), cb - kIdHeader - 1);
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
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code becomes E_FAIL.
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(static_cast<long>(err));
}

std::string JoinPath(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || (out.back() != fs::kSeparator && out.back() != '/'))
        out += fs::kSeparator;
    out += name;
    return out;
}

HRESULT FolderBase::QueryInterface(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IShellFolder)) {
        // The caller gets a reference of its own and must Release it.
        AddRef();
        *out = static_cast<IShellFolder*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

} // namespace lw::shell
