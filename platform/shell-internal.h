// What the Shell's pieces share inside the layer: the identifier layout, the
// common folder base, and the copy plan that a folder hands to the file operation.
#pragma once

#include "shell.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// An identifier: a header and a UTF-8 name with its terminator, in one
// CoTaskMemAlloc block, so that CoTaskMemFree or ILFree releases it.
struct ITEMIDLIST {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t length; // bytes of the name, without the terminator
};

namespace lw::shell {

enum class IdKind : std::uint32_t {
    Folder = 1,    // a child that is a folder
    NonFolder = 2, // a child that is anything else
};

// A new identifier (nullptr when memory runs out).
ITEMIDLIST* MakeId(IdKind kind, std::string_view name);
// True for an identifier made by MakeId; `kind` and `name` then describe it.
bool ReadId(const ITEMIDLIST* id, IdKind* kind, std::string_view* name);
// A CoTaskMemAlloc'd wide copy of `text` in `ret` (STRRET_WSTR).
HRESULT MakeStrRet(std::string_view text, STRRET* ret);

// errno and Win32 errors as HRESULTs (0 becomes E_FAIL: a failure must not read as success).
HRESULT HrFromErrno(int err);
HRESULT HrFromWin32(DWORD err);

// Writes all `size` bytes, retrying short writes. A write that makes no progress
// or ENOSPC is ERROR_DISK_FULL.
HRESULT WriteAll(int fd, const char* data, std::size_t size);

// "dir" + '/' + "name", with exactly one separator.
std::string JoinPath(const std::string& dir, std::string_view name);

// One file of a copy plan.
struct PlanFile {
    std::string rel;         // path below the destination, '/' separated
    std::uint64_t index = 0; // the entry in an archive
    std::string source;      // the full path in a directory source
    bool link = false;       // a directory source's symbolic link, copied as a link
    std::uint64_t size = 0;  // bytes, to share work between threads
    dev_t dev = 0;           // a directory source's file, to never copy a file onto itself
    ino_t ino = 0;
};

// Reads the content of a plan's files; each thread has its own.
class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Writes the whole content of `file` to the descriptor `out`.
    virtual HRESULT CopyTo(const PlanFile& file, int out) = 0;
    // When the last CopyTo failed because of what the source holds (a damaged
    // archive entry, say), the name of that entry; otherwise empty.
    virtual std::string SourceFault() const { return {}; }
};

// Leaves the line that names archive entry `entry` for the failure `hr` on this
// thread (see lw::SetErrorDetail): a code alone cannot say which entry it was.
void SetEntryDetail(HRESULT hr, std::string_view entry);

// What one queued copy writes: checked completely before anything is written.
struct CopyPlan {
    std::vector<std::string> dirs; // below the destination, every parent before its children
    std::vector<PlanFile> files;
    std::function<HRESULT(std::unique_ptr<EntryReader>*)> openReader;
};

// A folder of this layer: reference counting, and the plan of a copy of some of its children.
class FolderBase : public IShellFolder {
public:
    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE*, ULONG*) override {
        return E_NOTIMPL;
    }

    struct Child {
        std::string name;
        bool folder = false;
    };
    // Adds to `plan` the copy of `children` (with their subtrees), or fails
    // without writing anything.
    virtual HRESULT PlanCopy(const std::vector<Child>& children, CopyPlan* plan) = 0;

private:
    std::atomic<ULONG> m_refs{1};
};

// A name starting with '.' is hidden.
inline bool IsHiddenName(std::string_view name) {
    return !name.empty() && name.front() == '.';
}
// Whether EnumObjects with `flags` lists a child of that kind.
inline bool WantChild(bool folder, bool hidden, SHCONTF flags) {
    if (hidden && !(flags & SHCONTF_INCLUDEHIDDEN))
        return false;
    return folder ? (flags & SHCONTF_FOLDERS) != 0 : (flags & SHCONTF_NONFOLDERS) != 0;
}

// An enumerator handing out `children` in order, one identifier each.
IEnumIDList* NewIdEnumerator(std::vector<FolderBase::Child> children);

// A folder over the existing directory or zip archive at `path` (a full path;
// links on the way are followed). `followLink` false refuses a link as the last element.
HRESULT BindPath(const std::string& path, bool followLink, IShellFolder** out);
HRESULT OpenZipFolder(const std::string& path, IShellFolder** out);
// A folder over an existing directory.
FolderBase* NewDirectoryFolder(std::string path);

} // namespace lw::shell
