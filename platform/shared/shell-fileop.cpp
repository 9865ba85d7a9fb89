// Shell items, item arrays and the file operation that copies them, with its
// record of what it created and the removal of exactly that.
#include "errors.h"
#include "shell-internal.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace lw::shell {
namespace {

template <class T> HRESULT GiveInterface(T* self, void** out) {
    self->AddRef();
    *out = self;
    return S_OK;
}

class ShellItem final : public RefCounted<IShellItem> {
public:
    explicit ShellItem(std::wstring path) : m_path(std::move(path)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IShellItem))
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
    ~ShellItemArray() { m_folder->Release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IShellItemArray))
            return GiveInterface(static_cast<IShellItemArray*>(this), out);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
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

// Opens the folder made of the first `count` elements below `root`, following no link.
HRESULT OpenBelow(const fs::Dir& root, const std::vector<std::string>& elements, std::size_t count,
                  fs::Dir* out) {
    if (count == 0)
        return fs::OpenChild(root, ".", out);
    fs::Dir cur;
    HRESULT hr = fs::OpenChild(root, elements[0], &cur);
    for (std::size_t i = 1; i < count && SUCCEEDED(hr); ++i) {
        fs::Dir next;
        hr = fs::OpenChild(cur, elements[i], &next);
        cur = std::move(next);
    }
    if (SUCCEEDED(hr))
        *out = std::move(cur);
    return hr;
}

// Writes one file of a plan into the open folder `dir`. *written is set once the
// destination file has been created or truncated.
HRESULT CopyOne(const fs::Dir& dir, const std::string& name, const PlanFile& file,
                EntryReader& reader, unsigned char* written) {
    if (file.link) {
        // A link in a directory source is copied as a link, never as what it points to.
        HRESULT hr = fs::CopyLink(dir, name, file.source);
        if (SUCCEEDED(hr))
            *written = 1;
        return hr;
    }
    fs::File out;
    bool same = false;
    HRESULT hr = fs::CreateChildFile(dir, name, file.id, &out, &same);
    if (FAILED(hr) || same)
        return hr;
    *written = 1;
    hr = reader.CopyTo(file, out);
    HRESULT closed = out.Close();
    if (SUCCEEDED(hr) && SUCCEEDED(closed))
        return S_OK;
    // An entry that failed while being written (past its declared size, a bad CRC, a
    // write error) leaves no half-written file behind: the fatal box that follows
    // ends the process with no cancel to take it away. Closed first, which Windows needs.
    if (SUCCEEDED(fs::RemoveChild(dir, name)))
        *written = 0;
    return FAILED(hr) ? hr : closed;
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
        std::string volume;
        std::uint64_t free;
        std::uint64_t needed;
    };
    std::vector<FileSystem> systems;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        std::string volume;
        std::uint64_t block = 1, free = 0;
        // A destination that cannot be asked fails when it is opened, with its own text.
        if (FAILED(fs::FreeSpace(lw::ToUtf8(dests[i]), &volume, &block, &free)))
            continue;
        std::uint64_t needed = 0;
        for (const PlanFile& f : plans[i].files) {
            std::uint64_t blocks = f.size / block + (f.size % block ? 1 : 0);
            needed = AddCapped(needed, blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block);
        }
        auto it = std::find_if(systems.begin(), systems.end(),
                               [&](const FileSystem& fs) { return fs.volume == volume; });
        if (it == systems.end()) {
            systems.push_back({volume, free, 0});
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
    const wchar_t separator = static_cast<wchar_t>(fs::kSeparator);
    std::wstring base = destW;
    if (base.empty() || (base.back() != separator && base.back() != L'/'))
        base += separator;
    // The record names what was made in the system's syntax.
    auto recordName = [&](const std::string& rel) {
        std::wstring name = base + lw::FromUtf8(rel);
        std::replace(name.begin() + static_cast<std::ptrdiff_t>(base.size()), name.end(), L'/',
                     separator);
        return CString(std::move(name));
    };
    fs::Dir root;
    HRESULT opened = fs::OpenRoot(lw::ToUtf8(destW), &root);
    if (FAILED(opened))
        return opened;

    for (const std::string& d : plan.dirs) {
        std::vector<std::string> elements = Elements(d);
        fs::Dir parent;
        HRESULT hr = OpenBelow(root, elements, elements.size() - 1, &parent);
        bool created = false;
        if (SUCCEEDED(hr))
            hr = fs::MakeChildFolder(parent, elements.back(), &created);
        if (FAILED(hr))
            return hr;
        if (created)
            record->push_back(recordName(d));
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
    constexpr std::size_t kRun = 16;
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
            fs::Dir dir;
            std::string dirRel;
            bool haveDir = false;
            // Files are taken in runs of neighbours: threads then mostly work in
            // different folders and do not wait for each other's folder locks.
            std::size_t i = 0, end = 0;
            while (!failed) {
                if (i == end) {
                    i = next.fetch_add(kRun);
                    if (i >= count)
                        break;
                    end = std::min(count, i + kRun);
                }
                const PlanFile& f = plan.files[i];
                std::size_t slash = f.rel.rfind('/');
                std::string parentRel =
                    slash == std::string::npos ? std::string() : f.rel.substr(0, slash);
                if (!haveDir || parentRel != dirRel) {
                    std::vector<std::string> elements = Elements(parentRel);
                    HRESULT hr = OpenBelow(root, elements, elements.size(), &dir);
                    if (FAILED(hr))
                        return fail(hr);
                    dirRel = parentRel;
                    haveDir = true;
                }
                HRESULT hr = CopyOne(dir, f.rel.substr(slash == std::string::npos ? 0 : slash + 1),
                                     f, *reader, &written[i]);
                if (FAILED(hr))
                    return fail(hr, reader->SourceFault());
                ++i;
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
            record->push_back(recordName(plan.files[i].rel));
    return first;
}

// Counts its references itself: it answers for two interfaces, whose AddRef and
// Release one count must serve.
class FileOperation final : public IFileOperation, public IFileOperationRecord {
public:
    ~FileOperation() { ClearQueue(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IFileOperation))
            return GiveInterface(static_cast<IFileOperation*>(this), out);
        if (SameIid(riid, IID_IFileOperationRecord))
            return GiveInterface(static_cast<IFileOperationRecord*>(this), out);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    // Nothing to set: this operation never shows a window or asks a question.
    HRESULT STDMETHODCALLTYPE SetOperationFlags(DWORD) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE CopyItems(IUnknown* items, IShellItem* destination) override {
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

    HRESULT STDMETHODCALLTYPE PerformOperations() override {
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

    HRESULT STDMETHODCALLTYPE GetCreatedItems(std::vector<CString>* items) override {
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

HRESULT NewFileOperation(REFIID riid, void** out) {
    auto* op = new FileOperation();
    HRESULT hr = op->QueryInterface(riid, out);
    static_cast<IFileOperation*>(op)->Release();
    return hr;
}

} // namespace lw::shell

using namespace lw::shell;

namespace lw::shellapi {

HRESULT SHCreateShellItemArray(PCIDLIST_ABSOLUTE, IShellFolder* folder, UINT count,
                               const PCUITEMID_CHILD* items, IShellItemArray** out) {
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
    if (!path || !fs::IsFullPath(path))
        return E_INVALIDARG;
    if (!SameIid(riid, IID_IShellItem) && !SameIid(riid, IID_IUnknown))
        return E_NOINTERFACE;
    fs::Info info;
    HRESULT hr = fs::Stat(lw::ToUtf8(path), true, &info);
    if (FAILED(hr))
        return hr;
    *out = static_cast<IShellItem*>(new ShellItem(path));
    return S_OK;
}

} // namespace lw::shellapi

namespace lw {

void RemoveCreatedItems(const std::vector<CString>& created, LPCWSTR folder) {
    if (!folder)
        return;
    const wchar_t separator = static_cast<wchar_t>(fs::kSeparator);
    // The empty folder takes every full path. There, the folders above the first one
    // the record holds are the user's own path and are reached as they are (as a
    // destination is); from the first recorded one down, no link is followed.
    const bool everywhere = folder[0] == L'\0';
    if (!everywhere && !fs::IsFullPath(folder))
        return;
    std::wstring prefix = folder;
    if (!everywhere && prefix.back() != separator && prefix.back() != L'/')
        prefix += separator;
    fs::Dir folderDir;
    if (!everywhere && FAILED(fs::OpenRoot(lw::ToUtf8(folder), &folderDir)))
        return;
    // The recorded paths, each as root and elements.
    auto key = [](const std::wstring& root, const std::vector<std::string>& elements,
                  std::size_t count) {
        std::string k = lw::ToUtf8(root);
        for (std::size_t i = 0; i < count; ++i)
            k += '/' + elements[i];
        return fs::NameKey(k);
    };
    std::unordered_set<std::string> recorded;
    if (everywhere) {
        for (const CString& c : created) {
            std::wstring root;
            std::vector<std::string> elements;
            if (fs::SplitFullPath(c.str(), &root, &elements))
                recorded.insert(key(root, elements, elements.size()));
        }
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        const std::wstring& path = it->str();
        std::vector<std::string> elements;
        fs::Dir base;
        const fs::Dir* root = &folderDir;
        if (everywhere) {
            std::wstring rootPath;
            if (!fs::SplitFullPath(path, &rootPath, &elements) || elements.empty())
                continue;
            std::size_t first = 0;
            while (first + 1 < elements.size() &&
                   !recorded.count(key(rootPath, elements, first + 1)))
                ++first;
            std::string basePath = lw::ToUtf8(rootPath);
            for (std::size_t i = 0; i < first; ++i)
                basePath = JoinPath(basePath, elements[i]);
            if (FAILED(fs::OpenRoot(basePath, &base)))
                continue;
            elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(first));
            root = &base;
        } else {
            if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::wstring rest = path.substr(prefix.size());
            std::replace(rest.begin(), rest.end(), separator, L'/');
            elements = Elements(lw::ToUtf8(rest));
        }
        bool sound = !elements.empty();
        for (const std::string& e : elements)
            sound = sound && e != "." && e != "..";
        fs::Dir parent;
        if (!sound || FAILED(OpenBelow(*root, elements, elements.size() - 1, &parent)))
            continue;
        fs::RemoveChild(parent, elements.back());
    }
}

} // namespace lw
