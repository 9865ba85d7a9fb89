// The Shell's file-system calls on Windows. Every path goes to the system in its
// extended form (\\?\), so that entries deep below a destination are reachable.
// Windows has no calls relative to an open folder; instead each folder below the
// destination is opened, without following a reparse point, and held open
// without delete sharing (and, below the destination, without write sharing) while
// it is used, so that nothing on the way can be renamed away, replaced by a
// junction or turned into one; files are then created by path with
// FILE_FLAG_OPEN_REPARSE_POINT, never through a link.
#include "shell-fs.h"

#include "cstring.h"
#include "kernel.h"
#include "shell.h"

#include <algorithm>
#include <cwctype>

namespace lw::shell::fs {
namespace {

HRESULT LastError() {
    return HrFromWin32(GetLastError());
}

HANDLE H(const File& f) {
    return reinterpret_cast<HANDLE>(f.m_native);
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The extended form of a full path: separators made '\', "." and ".." resolved.
std::wstring Extended(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    std::wstring full(path.size() + 1, L'\0');
    for (;;) {
        DWORD n =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            full = path;
            break;
        }
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1]))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring ExtendedOf(const std::string& path) {
    return Extended(lw::FromUtf8(path));
}

// Opens what is at `path` (a file or a folder) for its attributes, or more.
HANDLE OpenAny(const std::wstring& path, DWORD access, DWORD share, bool follow) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HRESULT InfoOfHandle(HANDLE h, bool follow, Info* out) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return LastError();
    Info info;
    const DWORD a = fi.dwFileAttributes;
    info.kind = (!follow && (a & FILE_ATTRIBUTE_REPARSE_POINT)) ? Kind::Link
                : (a & FILE_ATTRIBUTE_DIRECTORY)                ? Kind::Folder
                                                                : Kind::File;
    info.size = info.kind == Kind::File
                    ? (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow
                    : 0;
    info.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0;
    info.id = {static_cast<std::uint64_t>(fi.dwVolumeSerialNumber) + 1,
               (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
    *out = info;
    return S_OK;
}

// The attributes of `path` itself (a reparse point is not followed), or
// INVALID_FILE_ATTRIBUTES.
// The attributes that the path itself names are asked for besides those of an open
// handle: Wine opens a Unix symbolic link's target even with
// FILE_FLAG_OPEN_REPARSE_POINT, and shows the link as a reparse point only here.
DWORD OwnAttributes(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return INVALID_FILE_ATTRIBUTES;
    return data.dwFileAttributes;
}

bool IsReparsePoint(const std::wstring& path) {
    DWORD a = OwnAttributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Why `path` could not be used as a folder (or, with `folder` false, a file),
// given the error `hr` of the attempt.
HRESULT WhyNotUsable(const std::wstring& path, HRESULT hr, bool folder) {
    DWORD a = OwnAttributes(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return hr;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (((a & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder)
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    return hr;
}

} // namespace

struct Dir::Impl {
    std::wstring path; // extended, without a trailing separator (but for a drive's root)
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::shared_ptr<Impl> up; // held open while this one is used
    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

namespace {

std::wstring ChildPath(const Dir& parent, const std::string& name) {
    std::wstring path = parent.impl->path;
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return path + lw::FromUtf8(name);
}

// Opens the folder at `path` without following a reparse point there.
HRESULT OpenFolder(const std::wstring& path, DWORD share, std::shared_ptr<Dir::Impl> up, Dir* out) {
    HANDLE h =
        OpenAny(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share, false);
    if (h == INVALID_HANDLE_VALUE)
        return WhyNotUsable(path, LastError(), true);
    auto impl = std::make_shared<Dir::Impl>();
    impl->handle = h;
    impl->path = path;
    impl->up = std::move(up);
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return LastError();
    if ((fi.dwFileAttributes | OwnAttributes(path)) & FILE_ATTRIBUTE_REPARSE_POINT)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (!(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    out->impl = std::move(impl);
    return S_OK;
}

} // namespace

// A leading dot is an ordinary name here.
bool IsHidden(std::string_view, bool attribute) {
    return attribute;
}

bool IsFullPath(std::wstring_view path) {
    return lw::IsFullPath(path);
}

HRESULT Stat(const std::string& path, bool follow, Info* out) {
    std::wstring wide = ExtendedOf(path);
    HANDLE h = OpenAny(wide, FILE_READ_ATTRIBUTES, kShareAll, follow);
    if (h == INVALID_HANDLE_VALUE)
        return LastError();
    HRESULT hr = InfoOfHandle(h, follow, out);
    CloseHandle(h);
    if (SUCCEEDED(hr) && !follow && IsReparsePoint(wide))
        out->kind = Kind::Link;
    return hr;
}

HRESULT List(const std::string& path, bool follow, std::vector<Entry>* out) {
    out->clear();
    std::wstring folder = ExtendedOf(path);
    if (!follow && IsReparsePoint(folder))
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (folder.back() != L'\\')
        folder += L'\\';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((folder + L'*').c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // An empty folder's root (a drive) has no "." to find.
        return err == ERROR_FILE_NOT_FOUND ? S_OK : HrFromWin32(err);
    }
    do {
        std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const DWORD a = data.dwFileAttributes;
        // A reparse point (a junction, a link) is never a folder here.
        out->push_back({lw::ToUtf8(name),
                        (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT),
                        (a & FILE_ATTRIBUTE_HIDDEN) != 0});
    } while (FindNextFileW(find, &data));
    DWORD err = GetLastError();
    FindClose(find);
    return err == ERROR_NO_MORE_FILES ? S_OK : HrFromWin32(err);
}

File::~File() {
    if (m_native != kNone)
        CloseHandle(H(*this));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (m_native != kNone)
            CloseHandle(H(*this));
        m_native = other.m_native;
        other.m_native = kNone;
    }
    return *this;
}

namespace {
constexpr std::size_t kMaxIo = 1u << 30;
}

HRESULT File::ReadAt(std::uint64_t offset, char* data, std::size_t size, std::size_t* got) const {
    // A positioned read on a synchronous handle; each call names its own offset.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(H(*this), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, &at)) {
        DWORD err = GetLastError();
        if (err != ERROR_HANDLE_EOF)
            return HrFromWin32(err);
        n = 0;
    }
    *got = n;
    return S_OK;
}

HRESULT File::Read(char* data, std::size_t size, std::size_t* got) {
    DWORD n = 0;
    if (!ReadFile(H(*this), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr))
        return LastError();
    *got = n;
    return S_OK;
}

HRESULT File::WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD n = 0;
        if (!WriteFile(H(*this), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr))
            return LastError();
        if (n == 0)
            return HrFromWin32(ERROR_DISK_FULL);
        data += n;
        size -= n;
    }
    return S_OK;
}

HRESULT File::Close() {
    if (m_native == kNone)
        return S_OK;
    HANDLE h = H(*this);
    m_native = kNone;
    return CloseHandle(h) ? S_OK : LastError();
}

HRESULT OpenRead(const std::string& path, bool follow, File* out, std::uint64_t* size) {
    std::wstring wide = ExtendedOf(path);
    // Shared with everyone: the archive may be held open (and locked against
    // deletion) by the program that wrote it.
    if (!follow && IsReparsePoint(wide))
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return WhyNotUsable(wide, LastError(), false);
    File file;
    file.m_native = reinterpret_cast<std::intptr_t>(h);
    Info info;
    HRESULT hr = InfoOfHandle(h, follow, &info);
    if (FAILED(hr))
        return hr;
    if (info.kind == Kind::Link)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    *size = info.size;
    *out = std::move(file);
    return S_OK;
}

HRESULT OpenRoot(const std::string& path, Dir* out) {
    std::wstring wide = ExtendedOf(path);
    // The destination itself may be reached through links (the user chose it).
    HANDLE h = OpenAny(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, true);
    if (h == INVALID_HANDLE_VALUE)
        return LastError();
    auto impl = std::make_shared<Dir::Impl>();
    impl->handle = h;
    impl->path = wide;
    if (impl->path.size() > 7 && impl->path.back() == L'\\')
        impl->path.pop_back(); // keep "\\?\C:\" whole
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return LastError();
    if (!(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return HrFromWin32(ERROR_DIRECTORY);
    out->impl = std::move(impl);
    return S_OK;
}

HRESULT OpenChild(const Dir& parent, const std::string& name, Dir* out) {
    if (name == ".") {
        *out = parent;
        return S_OK;
    }
    return OpenFolder(ChildPath(parent, name), FILE_SHARE_READ, parent.impl, out);
}

HRESULT MakeChildFolder(const Dir& parent, const std::string& name, bool* created) {
    *created = false;
    std::wstring path = ChildPath(parent, name);
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        *created = true;
        return S_OK;
    }
    HRESULT hr = LastError();
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return WhyNotUsable(path, hr, true);
    // An existing folder is used as it is; anything else in the way fails.
    DWORD a = OwnAttributes(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return LastError();
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    return S_OK;
}

HRESULT CreateChildFile(const Dir& parent, const std::string& name, const Identity& same, File* out,
                        bool* isSame) {
    *isSame = false;
    std::wstring path = ChildPath(parent, name);
    if (same.Known()) {
        // Copying a file onto itself would empty it before it is read.
        HANDLE h = OpenAny(path, FILE_READ_ATTRIBUTES, kShareAll, false);
        if (h != INVALID_HANDLE_VALUE) {
            Info info;
            bool equal = SUCCEEDED(InfoOfHandle(h, false, &info)) && info.id == same;
            CloseHandle(h);
            if (equal) {
                *isSame = true;
                return S_OK;
            }
        }
    }
    // Opened as it is, never through a reparse point; emptied only once it is known
    // to be a plain file. (Asked first as well: Wine would create a missing target.)
    if (IsReparsePoint(path))
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return WhyNotUsable(path, LastError(), false);
    File file;
    file.m_native = reinterpret_cast<std::intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return LastError();
    if ((fi.dwFileAttributes | OwnAttributes(path)) & FILE_ATTRIBUTE_REPARSE_POINT)
        return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    if (!SetEndOfFile(h))
        return LastError();
    *out = std::move(file);
    return S_OK;
}

HRESULT CopyLink(const Dir&, const std::string&, const std::string&) {
    return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
}

HRESULT RemoveChild(const Dir& parent, const std::string& name) {
    std::wstring path = ChildPath(parent, name);
    DWORD a = OwnAttributes(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return LastError();
    // A folder goes only when empty: what someone else put into it stays. A junction
    // or a link is removed itself, never what it leads to.
    BOOL done =
        (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return done ? S_OK : LastError();
}

int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
    // The comparison the file system makes: ordinal, through the system's upcase table.
    int r =
        CompareStringOrdinal(reinterpret_cast<LPCWCH>(a.data()), static_cast<int>(a.size()),
                             reinterpret_cast<LPCWCH>(b.data()), static_cast<int>(b.size()), TRUE);
    return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

std::string NameKey(std::string_view name) {
    std::wstring wide = lw::FromUtf8(name);
    for (wchar_t& c : wide)
        c = lw::FoldCase(c);
    return lw::ToUtf8(wide);
}

HRESULT FreeSpace(const std::string& path, std::string* volume, std::uint64_t* block,
                  std::uint64_t* free) {
    std::wstring wide = ExtendedOf(path);
    if (wide.back() != L'\\')
        wide += L'\\';
    ULARGE_INTEGER available{}, total{}, totalFree{};
    if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &totalFree))
        return LastError();
    *free = available.QuadPart;
    std::wstring root(wide.size() + 1, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return LastError();
    root.resize(std::wcslen(root.c_str()));
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    *block = 4096;
    if (GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                          &clusters) &&
        sectorsPerCluster && bytesPerSector)
        *block = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    // The volume's own name where it has one; else its mount point.
    wchar_t name[MAX_PATH];
    if (GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH))
        root = name;
    for (wchar_t& c : root)
        c = lw::FoldCase(c);
    *volume = lw::ToUtf8(root);
    return S_OK;
}

DWORD CheckName(std::string_view name, std::wstring* why) {
    std::wstring wide = lw::FromUtf8(name);
    if (wide.empty()) {
        *why = L"an empty name";
        return ERROR_INVALID_NAME;
    }
    for (wchar_t c : wide) {
        if (c < 0x20) {
            *why = L"a control character";
            return ERROR_INVALID_NAME;
        }
        if (std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
            *why = L"a character Windows does not allow: ";
            *why += c;
            return ERROR_INVALID_NAME;
        }
    }
    // The system drops a trailing dot or space: "a." would be "a".
    if (wide.back() == L'.' || wide.back() == L' ') {
        *why = L"a trailing dot or space";
        return ERROR_INVALID_NAME;
    }
    // A device name, with any extension (and spaces before it), names the device,
    // not a file. The superscript digits count as digits there.
    std::wstring base = wide.substr(0, wide.find(L'.'));
    while (!base.empty() && base.back() == L' ')
        base.pop_back();
    for (wchar_t& c : base)
        c = static_cast<wchar_t>(std::towupper(c));
    static constexpr std::wstring_view kDevices[] = {L"CON", L"PRN",    L"AUX",
                                                     L"NUL", L"CONIN$", L"CONOUT$"};
    bool device = false;
    for (std::wstring_view d : kDevices)
        device = device || base == d;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0)) {
        wchar_t d = base[3];
        device = (d >= L'0' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    }
    if (device) {
        *why = L"a reserved device name";
        return ERROR_INVALID_NAME;
    }
    // NTFS and the other file systems of Windows hold 255 UTF-16 units in a name.
    if (wide.size() > 255) {
        *why = L"a name longer than 255 characters";
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_SUCCESS;
}

bool SplitFullPath(std::wstring_view path, std::wstring* root, std::vector<std::string>* elements) {
    if (!IsFullPath(path))
        return false;
    std::size_t start = 0;
    if (path[1] == L':') {
        *root = std::wstring(path.substr(0, 2)) + L'\\';
        start = 3;
    } else {
        // \\server\share\: both belong to the root.
        std::size_t server = path.find_first_of(L"\\/", 2);
        if (server == std::wstring_view::npos)
            return false;
        std::size_t share = path.find_first_of(L"\\/", server + 1);
        if (share == std::wstring_view::npos)
            share = path.size();
        *root = L"\\\\" + std::wstring(path.substr(2, server - 2)) + L'\\' +
                std::wstring(path.substr(server + 1, share - server - 1)) + L'\\';
        start = share + 1;
    }
    elements->clear();
    while (start < path.size()) {
        std::size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring_view::npos)
            end = path.size();
        if (end > start)
            elements->push_back(lw::ToUtf8(path.substr(start, end - start)));
        start = end + 1;
    }
    return true;
}

} // namespace lw::shell::fs
