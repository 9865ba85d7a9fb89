// What the Shell's pieces share inside the layer: the identifier layout, the
// common folder base, and the copy plan that a folder hands to the file operation.
#pragma once

#include "shell-fs.h"
#include "shell.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw::shell {

// COM's comparison of interface identifiers (by address off Windows, where each
// identifier is one object; by value on Windows).
inline bool SameIid(REFIID a, REFIID b) {
#ifdef _WIN32
    return IsEqualIID(a, b) != FALSE;
#else
    return &a == &b;
#endif
}

enum class IdKind : std::uint32_t {
    Folder = 1,    // a child that is a folder
    NonFolder = 2, // a child that is anything else
};

// A new identifier of one item (the kind and the UTF-8 name after a mark of this
// layer) and the terminating zero count, in one CoTaskMemAlloc block, so that
// CoTaskMemFree or ILFree releases it. ERROR_FILENAME_EXCED_RANGE when the name
// does not fit into one item.
HRESULT MakeId(IdKind kind, std::string_view name, ITEMIDLIST** out);
// True for an identifier made by MakeId; `kind` and `name` then describe it.
bool ReadId(const ITEMIDLIST* id, IdKind* kind, std::string_view* name);
// A CoTaskMemAlloc'd wide copy of `text` in `ret` (STRRET_WSTR).
HRESULT MakeStrRet(std::string_view text, STRRET* ret);

// "dir" + separator + "name", with exactly one separator.
std::string JoinPath(const std::string& dir, std::string_view name);

// One file of a copy plan.
struct PlanFile {
    std::string rel;         // path below the destination, '/' separated
    std::uint64_t index = 0; // the entry in an archive
    std::string source;      // the full path in a directory source
    bool link = false;       // a directory source's symbolic link, copied as a link
    std::uint64_t size = 0;  // bytes, to share work between threads
    fs::Identity id;         // a directory source's file, to never copy a file onto itself
};

// Reads the content of a plan's files; each thread has its own.
class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Writes the whole content of `file` to `out`.
    virtual HRESULT CopyTo(const PlanFile& file, fs::File& out) = 0;
    // When the last CopyTo failed because of what the source holds (a damaged
    // archive entry, say), the name of that entry; otherwise empty.
    virtual std::string SourceFault() const { return {}; }
};

// Leaves the line that names archive entry `entry` for the failure `hr` on this
// thread (see lw::SetErrorDetail): a code alone cannot say which entry it was.
// "Archive entry: <name>", followed by " (<why>)" when `why` is given.
void SetEntryDetail(HRESULT hr, std::string_view entry, const std::wstring& why = {});

// What one queued copy writes: checked completely before anything is written.
struct CopyPlan {
    std::vector<std::string> dirs; // below the destination, every parent before its children
    std::vector<PlanFile> files;
    std::function<HRESULT(std::unique_ptr<EntryReader>*)> openReader;
};

// The reference counting of the layer's Shell objects that implement one interface.
template <class Interface> class RefCounted : public Interface {
public:
    // The system's IUnknown has no virtual destructor; Release deletes through this class.
    virtual ~RefCounted() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// A folder of this layer: reference counting, and the plan of a copy of some of its children.
class FolderBase : public RefCounted<IShellFolder> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE*,
                                               ULONG*) override {
        return E_NOTIMPL;
    }

    struct Child {
        std::string name;
        bool folder = false;
    };
    // Adds to `plan` the copy of `children` (with their subtrees), or fails
    // without writing anything.
    virtual HRESULT PlanCopy(const std::vector<Child>& children, CopyPlan* plan) = 0;
};

// Whether EnumObjects with `flags` lists a child of that kind.
inline bool WantChild(bool folder, bool hidden, SHCONTF flags) {
    if (hidden && !(flags & SHCONTF_INCLUDEHIDDEN))
        return false;
    return folder ? (flags & SHCONTF_FOLDERS) != 0 : (flags & SHCONTF_NONFOLDERS) != 0;
}

// A new file operation object, as CoCreateInstance hands it out.
HRESULT NewFileOperation(REFIID riid, void** out);

// Puts `children` in the order NTFS lists a folder's entries (see
// fs::CompareNamesIgnoringCase), whatever order the system or the archive gave:
// the order of the Scripts list and of the host's menu then follows the names on
// every system. Names equal but for case follow by their exact UTF-16 units.
void SortByName(std::vector<FolderBase::Child>* children);

// An enumerator handing out `children` in name order (SortByName), one identifier each.
IEnumIDList* NewIdEnumerator(std::vector<FolderBase::Child> children);

// A folder over the existing directory or zip archive at `path` (a full path;
// links on the way are followed). `followLink` false refuses a link (or another
// reparse point) as the last element.
HRESULT BindPath(const std::string& path, bool followLink, IShellFolder** out);
HRESULT OpenZipFolder(const std::string& path, IShellFolder** out);
// A folder over an existing directory.
FolderBase* NewDirectoryFolder(std::string path);

} // namespace lw::shell
