// The desktop folder and folders over directories.
#include "shell-internal.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw::shell {
namespace {

// Hands out a listing fixed at construction: the vector is moved in and m_next only goes forward,
// so later changes on disk do not show.
class IdEnumerator final : public IEnumIDList {
public:
    explicit IdEnumerator(std::vector<FolderBase::Child> children)
        : m_children(std::move(children)) {}

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        // Interface identifiers are compared by address, so a copy of IID_IUnknown would not
        // match.
        if (&riid == &IID_IUnknown) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because m_refs is gone once the object has deleted itself.
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT Next(ULONG celt, PITEMID_CHILD* items, ULONG* fetched) override {
        if (!items || (celt != 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        // m_next persists between calls. With three children, Next(2) gives two items and S_OK, a
        // second Next(2) gives one and S_FALSE, and a third gives none and S_FALSE.
        for (; n < celt && m_next < m_children.size(); ++n, ++m_next) {
            const FolderBase::Child& c = m_children[m_next];
            items[n] = MakeId(c.folder ? IdKind::Folder : IdKind::NonFolder, c.name);
            if (!items[n]) {
                // A failed call hands out nothing: the identifiers already made in this call are
                // freed and their slots nulled, so the caller has nothing to release.
                for (ULONG i = 0; i < n; ++i) {
                    ILFree(items[i]);
                    items[i] = nullptr;
                }
                if (fetched)
                    *fetched = 0;
                return E_OUTOFMEMORY;
            }
        }
        if (fetched)
            *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }

private:
    std::atomic<ULONG> m_refs{1};
    std::vector<FolderBase::Child> m_children;
    std::size_t m_next = 0;
};

class DirectoryFolder final : public FolderBase {
public:
    explicit DirectoryFolder(std::string path) : m_path(std::move(path)) {}

    HRESULT EnumObjects(HWND, SHCONTF flags, IEnumIDList** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        DIR* dir = opendir(m_path.c_str());
        if (!dir)
            return HrFromErrno(errno);
        std::vector<Child> children;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        while (dirent* e = readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // Decided without following a link: a link is never a folder.
            bool folder = e->d_type == DT_DIR;
            // Some file systems do not report a type in the directory entry, so it is looked up.
            // If the lookup fails, the entry is listed as a non-folder.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                folder = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            }
            if (WantChild(folder, IsHiddenName(name), flags))
                children.push_back({std::string(name), folder});
            // The work on this entry may have set errno, which would make a normal end of the
            // listing look like a failure.
            errno = 0;
        }
        // Saved before closedir, which may change errno.
        int err = errno;
        closedir(dir);
        if (err != 0)
            return HrFromErrno(err);
        *out = NewIdEnumerator(std::move(children));
        return S_OK;
    }

    HRESULT BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::string_view name;
        if (!ReadId(pidl, nullptr, &name))
            return E_INVALIDARG;
        if (&riid != &IID_IShellFolder)
            return E_NOINTERFACE;
        // The identifier holds only the child's name, so the full path is rebuilt here. Passing
        // false makes a child that is a symbolic link fail to bind, in line with EnumObjects,
        // which never lists a link as a folder.
        return BindPath(JoinPath(m_path, name), false, reinterpret_cast<IShellFolder**>(out));
    }

    HRESULT GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags, STRRET* ret) override {
        std::string_view name;
        if (!ret)
            return E_POINTER;
        if (!ReadId(pidl, nullptr, &name))
            return E_INVALIDARG;
        // SHGDN_INFOLDER overrides the full path: for "b.txt" in "/a", 0x8000 gives "/a/b.txt"
        // while 0x8001 gives "b.txt".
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
    // An explicit stack of paths relative to `root` replaces recursion, so a deep tree does not
    // use up the call stack.
    std::vector<std::string> pending{rel};
    while (!pending.empty()) {
        std::string cur = std::move(pending.back());
        pending.pop_back();
        std::string full = JoinPath(root, cur);
        struct stat st;
        // An error here or below ends the walk with `plan` partly filled, so after a failure the
        // plan must not be carried out.
        if (lstat(full.c_str(), &st) != 0)
            return HrFromErrno(errno);
        if (S_ISLNK(st.st_mode)) {
            // The link itself is recorded with size 0; its target is not examined.
            plan->files.push_back({cur, 0, full, true, 0, st.st_dev, st.st_ino});
        } else if (S_ISREG(st.st_mode)) {
            plan->files.push_back({cur, 0, full, false, static_cast<std::uint64_t>(st.st_size),
                                   st.st_dev, st.st_ino});
        } else if (S_ISDIR(st.st_mode)) {
            // Added before the children are pushed, which keeps every parent ahead of its children
            // in `dirs`.
            plan->dirs.push_back(cur);
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the directory was replaced by a
            // link or a file after the lstat.
            int fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
            if (!dir) {
                int err = errno;
                // After a successful fdopendir the descriptor belongs to `dir` and closedir closes
                // it; only on failure must it be closed here. errno is saved first because close
                // may change it.
                if (fd >= 0)
                    close(fd);
                return HrFromErrno(err);
            }
            // Names are gathered and the directory closed before descending, so the walk holds one
            // directory open at a time, however deep the tree.
            std::vector<std::string> names;
            while (dirent* e = readdir(dir)) {
                std::string_view name = e->d_name;
                if (name != "." && name != "..")
                    names.emplace_back(name);
            }
            closedir(dir);
            // Depth first, in listing order: the stack takes them in reverse.
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                pending.push_back(cur + '/' + *it);
        }
        // Sockets, pipes and devices have no content to copy.
    }
    return S_OK;
}

class FileReader final : public EntryReader {
public:
    HRESULT CopyTo(const PlanFile& file, int out) override;

private:
    // One buffer serves file after file, so two threads must not share a reader. Braces around the
    // size alone would be read as a list of elements.
    std::vector<char> m_buffer = std::vector<char>(256 * 1024);
};

HRESULT DirectoryFolder::PlanCopy(const std::vector<Child>& children, CopyPlan* plan) {
    for (const Child& c : children) {
        // PlanTree looks at the disk again, so the `folder` flag of the child plays no part.
        HRESULT hr = PlanTree(m_path, c.name, plan);
        if (FAILED(hr))
            return hr;
    }
    // The reader needs nothing from this folder, since each PlanFile carries its full source path;
    // the plan can therefore outlive the folder.
    plan->openReader = [](std::unique_ptr<EntryReader>* reader) {
        *reader = std::make_unique<FileReader>();
        return S_OK;
    };
    return S_OK;
}

// Identifiers made here hold a full path instead of a child name, so binding and display names use
// it as it stands, without joining.
class DesktopFolder final : public FolderBase {
public:
    HRESULT ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG* eaten, PIDLIST_RELATIVE* pidl,
                             ULONG* attributes) override {
        if (!pidl)
            return E_POINTER;
        *pidl = nullptr;
        if (attributes)
            *attributes = 0;
        if (!name || name[0] != L'/')
            return E_INVALIDARG;
        std::string path = lw::ToUtf8(name);
        struct stat st;
        // stat follows links, so a link to a directory yields a Folder identifier that still holds
        // the link's own path.
        if (stat(path.c_str(), &st) != 0)
            return HrFromErrno(errno);
        *pidl = MakeId(S_ISDIR(st.st_mode) ? IdKind::Folder : IdKind::NonFolder, path);
        if (!*pidl)
            return E_OUTOFMEMORY;
        // Counts wide characters, not UTF-8 bytes, and is set only on success: L"/tmp" gives 4.
        if (eaten)
            *eaten = static_cast<ULONG>(std::wcslen(name));
        return S_OK;
    }

    HRESULT EnumObjects(HWND, SHCONTF, IEnumIDList** out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }

    HRESULT BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::string_view path;
        if (!ReadId(pidl, nullptr, &path))
            return E_INVALIDARG;
        if (&riid != &IID_IShellFolder)
            return E_NOINTERFACE;
        // A link given as a full path is followed, unlike a link met as a child of a directory.
        return BindPath(std::string(path), true, reinterpret_cast<IShellFolder**>(out));
    }

    HRESULT GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF, STRRET* ret) override {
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

HRESULT FileReader::CopyTo(const PlanFile& file, int out) {
    // O_NOFOLLOW makes a link as the last element fail instead of copying its target's content.
    int in = open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return HrFromErrno(errno);
    HRESULT hr = S_OK;
    for (;;) {
        ssize_t n = read(in, m_buffer.data(), m_buffer.size());
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            hr = HrFromErrno(errno);
            break;
        }
        // Copying ends at the end of the file as read now, not at the size recorded in the plan.
        if (n == 0)
            break;
        hr = WriteAll(out, m_buffer.data(), static_cast<std::size_t>(n));
        // What was written before a failure stays in `out`, which remains the caller's to close.
        if (FAILED(hr))
            break;
    }
    close(in);
    return hr;
}

IEnumIDList* NewIdEnumerator(std::vector<FolderBase::Child> children) {
    return new IdEnumerator(std::move(children));
}

FolderBase* NewDirectoryFolder(std::string path) {
    return new DirectoryFolder(std::move(path));
}

HRESULT BindPath(const std::string& path, bool followLink, IShellFolder** out) {
    *out = nullptr;
    struct stat st;
    // The choice concerns only the last element; links earlier in the path are followed by both
    // calls.
    if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return HrFromErrno(errno);
    if (S_ISDIR(st.st_mode)) {
        *out = NewDirectoryFolder(path);
        return S_OK;
    }
    // Reached only with `followLink` false, because stat reports the target and never a link.
    if (S_ISLNK(st.st_mode))
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (!S_ISREG(st.st_mode))
        return HrFromWin32(ERROR_DIRECTORY);
    // Any regular file is tried as an archive, whatever its name; the result is that of
    // OpenZipFolder.
    return OpenZipFolder(path, out);
}

} // namespace lw::shell

// Each call makes a new desktop object, whose initial reference passes to the caller.
HRESULT SHGetDesktopFolder(IShellFolder** out) {
    if (!out)
        return E_POINTER;
    *out = new lw::shell::DesktopFolder();
    return S_OK;
}
