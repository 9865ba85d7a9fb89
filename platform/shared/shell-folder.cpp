// The desktop folder and folders over directories.
#include "shell-internal.h"

#include <algorithm>
#include <cwchar>

namespace lw::shell {
namespace {

// Hands out ids for a fixed list of children. The list is taken whole at construction, so later
// changes in the folder don't show, and an id is built only when Next reaches its child.
class IdEnumerator final : public RefCounted<IEnumIDList> {
public:
    explicit IdEnumerator(std::vector<FolderBase::Child> children)
        : m_children(std::move(children)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (SameIid(riid, IID_IUnknown)) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Continues where the previous call stopped, as m_next lives in the object. With 5 children,
    // Next(3) gives 3 ids and S_OK, the next Next(3) gives 2 and S_FALSE, and one more gives 0 and
    // S_FALSE.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, PITEMID_CHILD* items, ULONG* fetched) override {
        // `fetched` may be null only for a single item, where S_OK or S_FALSE already tells
        // whether one was given.
        if (!items || (celt != 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < celt && m_next < m_children.size(); ++n, ++m_next) {
            const FolderBase::Child& c = m_children[m_next];
            HRESULT hr = MakeId(c.folder ? IdKind::Folder : IdKind::NonFolder, c.name, &items[n]);
            if (FAILED(hr)) {
                // A failed call gives nothing: the ids already made are freed and nulled, so the
                // caller has none to release.
                for (ULONG i = 0; i < n; ++i) {
                    ILFree(items[i]);
                    items[i] = nullptr;
                }
                if (fetched)
                    *fetched = 0;
                return hr;
            }
        }
        if (fetched)
            *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }

private:
    std::vector<FolderBase::Child> m_children;
    std::size_t m_next = 0;
};

// A folder over one directory. Its ids carry a single name, which is joined to m_path whenever a
// full path is needed.
class DirectoryFolder final : public FolderBase {
public:
    explicit DirectoryFolder(std::string path) : m_path(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE EnumObjects(HWND, SHCONTF flags, IEnumIDList** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::vector<fs::Entry> entries;
        // Follows a link at m_path itself, since the desktop may bind a path that is a link. Links
        // among the entries still come with `folder` false and so get NonFolder ids.
        HRESULT hr = fs::List(m_path, true, &entries);
        if (FAILED(hr))
            return hr;
        std::vector<Child> children;
        for (fs::Entry& e : entries)
            if (WantChild(e.folder, fs::IsHidden(e.name, e.hidden), flags))
                children.push_back({std::move(e.name), e.folder});
        *out = NewIdEnumerator(std::move(children));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                                           void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::string_view name;
        if (!ReadId(pidl, nullptr, &name))
            return E_INVALIDARG;
        // No other interface is given out, which is what makes the cast of `out` below match what
        // BindPath writes.
        if (!SameIid(riid, IID_IShellFolder))
            return E_NOINTERFACE;
        // With followLink false, a child that is a link is refused rather than entered. A child
        // that is a plain file is tried as an archive.
        return BindPath(JoinPath(m_path, name), false, reinterpret_cast<IShellFolder**>(out));
    }

    HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags,
                                               STRRET* ret) override {
        std::string_view name;
        if (!ret)
            return E_POINTER;
        if (!ReadId(pidl, nullptr, &name))
            return E_INVALIDARG;
        // For `b.txt` in `/home/a`, SHGDN_FORPARSING alone gives `/home/a/b.txt`; together with
        // SHGDN_INFOLDER, or without either flag, it is `b.txt`.
        bool full = (flags & SHGDN_FORPARSING) && !(flags & SHGDN_INFOLDER);
        return MakeStrRet(full ? JoinPath(m_path, name) : std::string(name), ret);
    }

    HRESULT PlanCopy(const std::vector<Child>& children, CopyPlan* plan) override;

private:
    std::string m_path;
};

// Collects `rel` (below the source folder) and, for a folder, all below it,
// without following any link.
HRESULT PlanTree(const std::string& root, const std::string& rel, CopyPlan* plan) {
    // An explicit stack instead of recursion, so a deep tree can't exhaust the call stack. For `a`
    // holding folder `b` (with `x`) and file `c`, the visits are a, a/b, a/b/x, a/c. On failure
    // the plan keeps what was collected so far.
    std::vector<std::string> pending{rel};
    while (!pending.empty()) {
        std::string cur = std::move(pending.back());
        pending.pop_back();
        std::string full = JoinPath(root, cur);
        fs::Info info;
        // Not following links keeps the walk inside the tree and finite, even when a link points
        // back to a folder above it.
        HRESULT hr = fs::Stat(full, false, &info);
        if (FAILED(hr))
            return hr;
        if (info.kind == fs::Kind::Link) {
            plan->files.push_back({cur, 0, full, true, 0, info.id});
        } else if (info.kind == fs::Kind::File) {
            plan->files.push_back({cur, 0, full, false, info.size, info.id});
        } else if (info.kind == fs::Kind::Folder) {
            // Recorded before its contents, so a parent always precedes its subfolders in `dirs`,
            // and an empty folder is planned too.
            plan->dirs.push_back(cur);
            std::vector<fs::Entry> entries;
            hr = fs::List(full, false, &entries);
            if (FAILED(hr))
                return hr;
            // Depth first, in listing order: the stack takes them in reverse.
            for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                pending.push_back(cur + '/' + it->name);
        }
        // Sockets, pipes and devices have no content to copy.
    }
    return S_OK;
}

// Copies the content of planned files. The buffer is reused from file to file, so one reader can
// run only one CopyTo at a time.
class FileReader final : public EntryReader {
public:
    HRESULT CopyTo(const PlanFile& file, fs::File& out) override;

private:
    std::vector<char> m_buffer = std::vector<char>(256 * 1024);
};

HRESULT DirectoryFolder::PlanCopy(const std::vector<Child>& children, CopyPlan* plan) {
    for (const Child& c : children) {
        HRESULT hr = PlanTree(m_path, c.name, plan);
        if (FAILED(hr))
            return hr;
    }
    // Captures nothing, so the plan can open readers after this folder is gone. Each call makes a
    // reader with its own buffer.
    plan->openReader = [](std::unique_ptr<EntryReader>* reader) {
        *reader = std::make_unique<FileReader>();
        return S_OK;
    };
    return S_OK;
}

// The root that turns full paths into ids. Its ids hold a whole path as their name, unlike those
// of DirectoryFolder, and it can be neither listed nor copied.
class DesktopFolder final : public FolderBase {
public:
    HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG* eaten,
                                               PIDLIST_RELATIVE* pidl, ULONG* attributes) override {
        if (!pidl)
            return E_POINTER;
        *pidl = nullptr;
        if (attributes)
            *attributes = 0;
        if (!name || !fs::IsFullPath(name))
            return E_INVALIDARG;
        std::string path = lw::ToUtf8(name);
        fs::Info info;
        // Follows links, so a link to a folder gets a Folder id. The id keeps the path as given,
        // not the link's target.
        HRESULT hr = fs::Stat(path, true, &info);
        if (FAILED(hr))
            return hr;
        hr = MakeId(info.kind == fs::Kind::Folder ? IdKind::Folder : IdKind::NonFolder, path, pidl);
        if (FAILED(hr))
            return hr;
        if (eaten)
            *eaten = static_cast<ULONG>(std::wcslen(name));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumObjects(HWND, SHCONTF, IEnumIDList** out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                                           void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::string_view path;
        if (!ReadId(pidl, nullptr, &path))
            return E_INVALIDARG;
        if (!SameIid(riid, IID_IShellFolder))
            return E_NOINTERFACE;
        // Follows a link here, unlike DirectoryFolder::BindToObject, because the path was named
        // explicitly.
        return BindPath(std::string(path), true, reinterpret_cast<IShellFolder**>(out));
    }

    // Gives the full path whatever the flags, as that is the name the id holds.
    HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF, STRRET* ret) override {
        std::string_view path;
        if (!ret)
            return E_POINTER;
        if (!ReadId(pidl, nullptr, &path))
            return E_INVALIDARG;
        return MakeStrRet(path, ret);
    }

    HRESULT PlanCopy(const std::vector<Child>&, CopyPlan*) override { return E_NOTIMPL; }
};

} // namespace

HRESULT FileReader::CopyTo(const PlanFile& file, fs::File& out) {
    fs::File in;
    std::uint64_t size = 0;
    // Refuses a source that is a link by now, even if it was a plain file when planned.
    HRESULT hr = fs::OpenRead(file.source, false, &in, &size);
    if (FAILED(hr))
        return hr;
    for (;;) {
        std::size_t n = 0;
        hr = in.Read(m_buffer.data(), m_buffer.size(), &n);
        // The end is a read of 0 bytes, not a count up to `size`, so a file that grew or shrank is
        // copied as found. At the end `hr` still holds that read's success.
        if (FAILED(hr) || n == 0)
            break;
        hr = out.WriteAll(m_buffer.data(), n);
        if (FAILED(hr))
            break;
    }
    return hr;
}

namespace {
// A name as the UTF-16 code units Windows keeps it in. Bytes that are no UTF-8
// come as the lone surrogates FromUtf8 gives them.
std::u16string Utf16Of(std::string_view name) {
    std::wstring wide = lw::FromUtf8(name);
    std::u16string units;
    units.reserve(wide.size());
    for (wchar_t w : wide) {
        auto c = static_cast<std::uint32_t>(w);
        // Reached only where wchar_t is wider than 16 bits. U+1F600 becomes 0xF600 after the
        // subtraction, then 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            units += static_cast<char16_t>(0xD800 | (c >> 10));
            units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    return units;
}
} // namespace

// Converts each name once up front rather than in every comparison, and moves the children through
// the keyed list and back.
void SortByName(std::vector<FolderBase::Child>* children) {
    struct Keyed {
        std::u16string units;
        FolderBase::Child child;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(children->size());
    // Braces evaluate left to right, so the name is read before its child is moved away.
    for (FolderBase::Child& c : *children)
        keyed.push_back({Utf16Of(c.name), std::move(c)});
    // `b`, `a` and `A` come out as `A`, `a`, `b`: case is ignored first, then 0x41 sorts before
    // 0x61. std::sort isn't stable, so ties left open could land in either order.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (int r = fs::CompareNamesIgnoringCase(a.units, b.units); r != 0)
            return r < 0;
        // Names that differ in case only (a Linux folder, an archive): the exact
        // units, then the bytes, so that the order never depends on the listing.
        if (a.units != b.units)
            return a.units < b.units;
        return a.child.name < b.child.name;
    });
    children->clear();
    for (Keyed& k : keyed)
        children->push_back(std::move(k.child));
}

// Sorts here, so callers may pass the children in any order.
IEnumIDList* NewIdEnumerator(std::vector<FolderBase::Child> children) {
    SortByName(&children);
    return new IdEnumerator(std::move(children));
}

FolderBase* NewDirectoryFolder(std::string path) {
    return new DirectoryFolder(std::move(path));
}

// Picks the folder object by what is at `path`: a directory gives a DirectoryFolder, a plain file
// goes to OpenZipFolder, the rest fails. `*out` is null first, so a failed Stat leaves no stale
// pointer.
HRESULT BindPath(const std::string& path, bool followLink, IShellFolder** out) {
    *out = nullptr;
    fs::Info info;
    HRESULT hr = fs::Stat(path, followLink, &info);
    if (FAILED(hr))
        return hr;
    if (info.kind == fs::Kind::Folder) {
        *out = NewDirectoryFolder(path);
        return S_OK;
    }
    // Seen only with followLink false; otherwise Stat reports the target.
    if (info.kind == fs::Kind::Link)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    // Keeps sockets, pipes and devices from being opened as archives.
    if (info.kind != fs::Kind::File)
        return HrFromWin32(ERROR_DIRECTORY);
    return OpenZipFolder(path, out);
}

} // namespace lw::shell

namespace lw::shellapi {

// Makes a new object per call. DesktopFolder declares no fields, so one instance serves as well as
// another.
HRESULT SHGetDesktopFolder(IShellFolder** out) {
    if (!out)
        return E_POINTER;
    *out = new lw::shell::DesktopFolder();
    return S_OK;
}

} // namespace lw::shellapi
