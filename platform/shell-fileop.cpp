// Shell items, item arrays and the file operation that copies them, with its
// record of what it created and the removal of exactly that.
#include "shell-internal.h"
#include "sysmsg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace lw::shell {
namespace {

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.m_fd);
            other.m_fd = -1;
        }
        return *this;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Reference counting shared by the objects below.
template <class Base> class RefCounted : public Base {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

template <class T> HRESULT GiveInterface(T* self, void** out) {
    self->AddRef();
    *out = self;
    return S_OK;
}

class ShellItem final : public RefCounted<IShellItem> {
public:
    explicit ShellItem(std::wstring path) : m_path(std::move(path)) {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (&riid == &IID_IUnknown || &riid == &IID_IShellItem)
            return GiveInterface(static_cast<IShellItem*>(this), out);
        return E_NOINTERFACE;
    }
    const std::wstring& path() const { return m_path; }

private:
    std::wstring m_path;
};

class ShellItemArray final : public RefCounted<IShellItemArray> {
public:
    ShellItemArray(FolderBase* folder, std::vector<FolderBase::Child> children)
        : m_folder(folder), m_children(std::move(children)) {
        m_folder->AddRef();
    }
    ~ShellItemArray() override { m_folder->Release(); }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (&riid == &IID_IUnknown || &riid == &IID_IShellItemArray)
            return GiveInterface(static_cast<IShellItemArray*>(this), out);
        return E_NOINTERFACE;
    }
    HRESULT GetCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        *count = static_cast<DWORD>(m_children.size());
        return S_OK;
    }
    FolderBase* folder() const { return m_folder; }
    const std::vector<FolderBase::Child>& children() const { return m_children; }

private:
    FolderBase* m_folder;
    std::vector<FolderBase::Child> m_children;
};

std::vector<std::string> Elements(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos)
            end = rel.size();
        if (end > start)
            out.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Why `name` in `dir` could not be used as a folder (or, with `folder` false, a file).
HRESULT WhyNotUsable(int dir, const std::string& name, int err, bool folder) {
    struct stat st;
    if (err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENXIO || err == EEXIST) {
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
            if (S_ISDIR(st.st_mode) != folder)
                return HrFromWin32(ERROR_ALREADY_EXISTS);
        }
    }
    return HrFromErrno(err);
}

// Opens the folder made of the first `count` elements below `root`, following no link.
HRESULT OpenBelow(int root, const std::vector<std::string>& elements, std::size_t count, Fd* out) {
    Fd cur(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur)
        return HrFromErrno(errno);
    for (std::size_t i = 0; i < count; ++i) {
        int next =
            openat(cur.get(), elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return WhyNotUsable(cur.get(), elements[i], errno, true);
        cur.reset(next);
    }
    *out = std::move(cur);
    return S_OK;
}

// Writes one file of a plan into the open folder `dir`. *written is set once the
// destination file has been created or truncated.
HRESULT CopyOne(int dir, const std::string& name, const PlanFile& file, EntryReader& reader,
                unsigned char* written) {
    if (file.link) {
        // A link in a directory source is copied as a link, never as what it points to.
        char target[PATH_MAX];
        ssize_t n = readlink(file.source.c_str(), target, sizeof target - 1);
        if (n < 0)
            return HrFromErrno(errno);
        target[n] = '\0';
        if (symlinkat(target, dir, name.c_str()) != 0) {
            int err = errno;
            struct stat st;
            if (err != EEXIST || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISDIR(st.st_mode))
                return WhyNotUsable(dir, name, err, false);
            if (unlinkat(dir, name.c_str(), 0) != 0 || symlinkat(target, dir, name.c_str()) != 0)
                return HrFromErrno(errno);
        }
        *written = 1;
        return S_OK;
    }
    if (file.dev != 0 || file.ino != 0) {
        // Copying a file onto itself would truncate it before it is read.
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.dev &&
            st.st_ino == file.ino)
            return S_OK;
    }
    // O_NOFOLLOW: a link planted in the destination is never written through.
    // O_NONBLOCK: a pipe in the way fails instead of blocking.
    Fd out(openat(dir, name.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!out)
        return WhyNotUsable(dir, name, errno, false);
    struct stat st;
    if (fstat(out.get(), &st) != 0)
        return HrFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    *written = 1;
    HRESULT hr = reader.CopyTo(file, out.get());
    // Some file systems report a failed write only when the file is closed.
    if (close(out.release()) != 0 && SUCCEEDED(hr))
        hr = HrFromErrno(errno);
    return hr;
}

// a + b, at most the largest value: declared sizes come from outside.
std::uint64_t AddCapped(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Nothing is half-written for want of space: before the first byte, what the plans
// will write must fit into the free space of each destination's file system. A file
// takes whole blocks of the file system. (A size that lies is stopped while inflating.)
HRESULT CheckFreeSpace(const std::vector<CopyPlan>& plans, const std::vector<std::wstring>& dests) {
    struct FileSystem {
        dev_t dev;
        std::uint64_t free;
        std::uint64_t needed;
    };
    std::vector<FileSystem> systems;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        std::string dest = lw::ToUtf8(dests[i]);
        struct stat st;
        struct statvfs vfs;
        // A destination that cannot be asked fails when it is opened, with its own text.
        if (stat(dest.c_str(), &st) != 0 || statvfs(dest.c_str(), &vfs) != 0)
            continue;
        std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize ? vfs.f_bsize : 1;
        std::uint64_t needed = 0;
        for (const PlanFile& f : plans[i].files) {
            std::uint64_t blocks = f.size / block + (f.size % block ? 1 : 0);
            needed = AddCapped(needed, blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block);
        }
        auto it = std::find_if(systems.begin(), systems.end(),
                               [&](const FileSystem& fs) { return fs.dev == st.st_dev; });
        if (it == systems.end()) {
            std::uint64_t avail = vfs.f_bavail;
            std::uint64_t free = avail > UINT64_MAX / block ? UINT64_MAX : avail * block;
            systems.push_back({st.st_dev, free, 0});
            it = systems.end() - 1;
        }
        it->needed = AddCapped(it->needed, needed);
    }
    for (const FileSystem& fs : systems)
        if (fs.needed > fs.free)
            return HrFromWin32(ERROR_DISK_FULL);
    return S_OK;
}

// Carries out one plan into the folder `dest`: folders first (parents before their
// children), then the files, on a thread per processor core (at most four). When
// what an archive entry holds makes it fail, *faultyEntry names that entry.
HRESULT RunPlan(const CopyPlan& plan, const std::wstring& destW, std::vector<CString>* record,
                std::string* faultyEntry) {
    std::wstring base = destW;
    if (base.empty() || base.back() != L'/')
        base += L'/';
    Fd root(open(lw::ToUtf8(destW).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return errno == ENOTDIR ? HrFromWin32(ERROR_DIRECTORY) : HrFromErrno(errno);

    for (const std::string& d : plan.dirs) {
        std::vector<std::string> elements = Elements(d);
        Fd parent;
        HRESULT hr = OpenBelow(root.get(), elements, elements.size() - 1, &parent);
        if (FAILED(hr))
            return hr;
        const std::string& name = elements.back();
        if (mkdirat(parent.get(), name.c_str(), 0777) == 0) {
            record->push_back(CString(base + lw::FromUtf8(d)));
            continue;
        }
        // An existing folder is used as it is; anything else in the way fails.
        int err = errno;
        struct stat st;
        if (err != EEXIST || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
            return WhyNotUsable(parent.get(), name, err, true);
    }

    const std::size_t count = plan.files.size();
    if (count == 0)
        return S_OK;
    std::uint64_t total = 0;
    for (const PlanFile& f : plan.files)
        total += f.size;
    // A second thread pays off once there is some inflating to share.
    unsigned threads = 1;
    if (count > 1 && (total >= (1u << 20) || count >= 16))
        threads = std::max(
            1u, std::min({std::thread::hardware_concurrency(), 4u, static_cast<unsigned>(count)}));

    std::vector<unsigned char> written(count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failMutex;
    HRESULT first = S_OK;
    auto fail = [&](HRESULT hr, std::string entry = {}) {
        std::lock_guard<std::mutex> lock(failMutex);
        if (SUCCEEDED(first)) {
            first = hr;
            *faultyEntry = std::move(entry);
        }
        failed = true;
    };
    // Each thread reads through a handle of its own, opened here, one after the other.
    std::vector<std::unique_ptr<EntryReader>> readers(threads);
    for (auto& reader : readers) {
        HRESULT hr = plan.openReader(&reader);
        if (FAILED(hr))
            return hr;
    }
    auto work = [&](EntryReader* reader) {
        try {
            Fd dir;
            std::string dirRel;
            bool haveDir = false;
            while (!failed) {
                std::size_t i = next++;
                if (i >= count)
                    break;
                const PlanFile& f = plan.files[i];
                std::size_t slash = f.rel.rfind('/');
                std::string parentRel =
                    slash == std::string::npos ? std::string() : f.rel.substr(0, slash);
                if (!haveDir || parentRel != dirRel) {
                    std::vector<std::string> elements = Elements(parentRel);
                    HRESULT hr = OpenBelow(root.get(), elements, elements.size(), &dir);
                    if (FAILED(hr))
                        return fail(hr);
                    dirRel = parentRel;
                    haveDir = true;
                }
                HRESULT hr =
                    CopyOne(dir.get(), f.rel.substr(slash == std::string::npos ? 0 : slash + 1), f,
                            *reader, &written[i]);
                if (FAILED(hr))
                    return fail(hr, reader->SourceFault());
            }
        } catch (const std::bad_alloc&) {
            fail(E_OUTOFMEMORY);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work, readers[t].get());
        } catch (const std::system_error&) {
            break; // fewer threads: still correct
        }
    }
    work(readers[0].get());
    for (std::thread& t : helpers)
        t.join();
    for (std::size_t i = 0; i < count; ++i)
        if (written[i])
            record->push_back(CString(base + lw::FromUtf8(plan.files[i].rel)));
    return first;
}

class FileOperation final : public IFileOperation, public IFileOperationRecord {
public:
    ~FileOperation() override { ClearQueue(); }

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (&riid == &IID_IUnknown || &riid == &IID_IFileOperation)
            return GiveInterface(static_cast<IFileOperation*>(this), out);
        if (&riid == &IID_IFileOperationRecord)
            return GiveInterface(static_cast<IFileOperationRecord*>(this), out);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    // Nothing to set: this operation never shows a window or asks a question.
    HRESULT SetOperationFlags(DWORD) override { return S_OK; }

    HRESULT CopyItems(IUnknown* items, IShellItem* destination) override {
        if (!items || !destination)
            return E_INVALIDARG;
        void* raw = nullptr;
        HRESULT hr = items->QueryInterface(IID_IShellItemArray, &raw);
        if (FAILED(hr))
            return E_INVALIDARG;
        auto* array = dynamic_cast<ShellItemArray*>(static_cast<IShellItemArray*>(raw));
        auto* dest = dynamic_cast<ShellItem*>(destination);
        if (!array || !dest) {
            static_cast<IShellItemArray*>(raw)->Release();
            return E_INVALIDARG;
        }
        dest->AddRef();
        m_queue.push_back({array, dest});
        return S_OK;
    }

    HRESULT PerformOperations() override {
        lw::ClearErrorDetail();
        // Every queued copy is planned, and so checked, before anything is written.
        std::vector<CopyPlan> plans(m_queue.size());
        std::vector<std::wstring> dests;
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < m_queue.size() && SUCCEEDED(hr); ++i) {
            hr = m_queue[i].items->folder()->PlanCopy(m_queue[i].items->children(), &plans[i]);
            dests.push_back(m_queue[i].dest->path());
        }
        if (SUCCEEDED(hr))
            hr = CheckFreeSpace(plans, dests);
        std::string faultyEntry;
        for (std::size_t i = 0; i < m_queue.size() && SUCCEEDED(hr); ++i)
            hr = RunPlan(plans[i], dests[i], &m_created, &faultyEntry);
        if (!faultyEntry.empty())
            SetEntryDetail(hr, faultyEntry);
        ClearQueue();
        return hr;
    }

    HRESULT GetCreatedItems(std::vector<CString>* items) override {
        if (!items)
            return E_POINTER;
        items->insert(items->end(), m_created.begin(), m_created.end());
        return S_OK;
    }

private:
    struct Queued {
        ShellItemArray* items;
        ShellItem* dest;
    };
    void ClearQueue() {
        for (Queued& q : m_queue) {
            q.items->Release();
            q.dest->Release();
        }
        m_queue.clear();
    }

    std::atomic<ULONG> m_refs{1};
    std::vector<Queued> m_queue;
    std::vector<CString> m_created;
};

} // namespace
} // namespace lw::shell

using namespace lw::shell;

HRESULT SHCreateShellItemArray(PCIDLIST_ABSOLUTE, IShellFolder* folder, UINT count,
                               PCUITEMID_CHILD_ARRAY items, IShellItemArray** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    auto* base = dynamic_cast<FolderBase*>(folder);
    if (!base || (count > 0 && !items))
        return E_INVALIDARG;
    std::vector<FolderBase::Child> children;
    children.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        IdKind kind;
        std::string_view name;
        if (!ReadId(items[i], &kind, &name))
            return E_INVALIDARG;
        children.push_back({std::string(name), kind == IdKind::Folder});
    }
    *out = new ShellItemArray(base, std::move(children));
    return S_OK;
}

HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx*, REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!path || path[0] != L'/')
        return E_INVALIDARG;
    if (&riid != &IID_IShellItem && &riid != &IID_IUnknown)
        return E_NOINTERFACE;
    struct stat st;
    if (stat(lw::ToUtf8(path).c_str(), &st) != 0)
        return HrFromErrno(errno);
    *out = static_cast<IShellItem*>(new ShellItem(path));
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (&clsid != &CLSID_FileOperation)
        return REGDB_E_CLASSNOTREG;
    auto* op = new FileOperation();
    HRESULT hr = op->QueryInterface(riid, out);
    static_cast<IFileOperation*>(op)->Release();
    return hr;
}

namespace lw {

void RemoveCreatedItems(const std::vector<CString>& created, LPCWSTR folder) {
    if (!folder || folder[0] != L'/')
        return;
    std::wstring prefix = folder;
    if (prefix.back() != L'/')
        prefix += L'/';
    std::string folderPath = lw::ToUtf8(folder);
    Fd root(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        const std::wstring& path = it->str();
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::vector<std::string> elements = Elements(lw::ToUtf8(path.substr(prefix.size())));
        bool sound = !elements.empty();
        for (const std::string& e : elements)
            sound = sound && e != "." && e != "..";
        Fd parent;
        if (!sound || FAILED(OpenBelow(root.get(), elements, elements.size() - 1, &parent)))
            continue;
        const std::string& name = elements.back();
        struct stat st;
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A folder goes only when empty: what someone else put into it stays.
        unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
}

} // namespace lw
