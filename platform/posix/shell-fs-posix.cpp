// The Shell's file-system calls on POSIX: descriptors, and *at() calls relative
// to open folders with O_NOFOLLOW, so that no link below a destination is followed.
#include "shell-fs.h"

#include "cstring.h"
#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lw::shell {

// Carries out the Shell's file work on descriptors and turns errno into HRESULTs through
// HrFromErrno. A copy starts from OpenRoot, which opens a folder by path; the child calls then
// take one name relative to an open Dir, so the work stays in that folder even if its path is
// renamed meanwhile. File and Dir own their descriptors and close them when they go, early returns
// included. The functions at the end compare, check and split names without touching the disk.
HRESULT HrFromErrno(int err) {
    if (err == ENOMEM)
        return E_OUTOFMEMORY;
    // A failure that left errno at 0 must still come out as a failure, hence E_FAIL.
    return err == 0 ? E_FAIL : HrFromWin32(Win32ErrorFromErrno(err));
}

HRESULT WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        // A signal came before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != ENOSPC)
            return HrFromErrno(errno);
        // ENOSPC falls through to here, and so does a write of 0 bytes, which would otherwise loop
        // for ever.
        if (n <= 0)
            return HrFromWin32(ERROR_DISK_FULL);
        // A write may take only part of the data: of 100 bytes with 60 written, the next turn
        // sends the last 40.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return S_OK;
}

namespace fs {
namespace {

int Fd(const File& f) {
    return static_cast<int>(f.m_native);
}

// Kind::Link can only come out of a stat that did not follow the link. Anything but a regular file
// reports size 0, and device plus inode identify the file whatever its name.
Info InfoOf(const struct stat& st) {
    Info info;
    info.kind = S_ISLNK(st.st_mode)   ? Kind::Link
                : S_ISREG(st.st_mode) ? Kind::File
                : S_ISDIR(st.st_mode) ? Kind::Folder
                                      : Kind::Other;
    info.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return info;
}

} // namespace

// Held through a shared pointer, so copies of a Dir use one descriptor, closed when the last copy
// goes.
struct Dir::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0)
            close(fd);
    }
};

namespace {

// A Dir that was never opened gives -1, with which the *at() calls fail for a relative name
// instead of using the current folder.
int DirFd(const Dir& d) {
    return d.impl ? d.impl->fd : -1;
}

void Adopt(int fd, Dir* out) {
    out->impl = std::make_shared<Dir::Impl>();
    out->impl->fd = fd;
}

// Why `name` in `dir` could not be used as a folder (or, with `folder` false, a file).
HRESULT WhyNotUsable(int dir, const std::string& name, int err, bool folder) {
    struct stat st;
    // These errors can mean that something of the wrong kind holds the name, so it is looked at
    // again. ENXIO is what a pipe without a reader gives to CreateChildFile's non-blocking open.
    if (err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENXIO || err == EEXIST) {
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return HrFromWin32(ERROR_STOPPED_ON_SYMLINK);
            if (S_ISDIR(st.st_mode) != folder)
                return HrFromWin32(ERROR_ALREADY_EXISTS);
        }
    }
    // The look-up above may have changed errno, which is why the caller's `err` is reported.
    return HrFromErrno(err);
}

} // namespace

bool IsHidden(std::string_view name, bool attribute) {
    return attribute || (!name.empty() && name.front() == '.');
}

bool IsFullPath(std::wstring_view path) {
    return lw::IsFullPath(path);
}

HRESULT Stat(const std::string& path, bool follow, Info* out) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return HrFromErrno(errno);
    *out = InfoOf(st);
    return S_OK;
}

HRESULT List(const std::string& path, bool follow, std::vector<Entry>* out) {
    out->clear();
    // Without `follow`, O_NOFOLLOW refuses a link only as the last element of the path; links in
    // the folders before it are still followed.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // Saved first, because close() may overwrite errno. When fdopendir fails the descriptor is
        // still ours to close; when it succeeds, closedir closes it.
        int err = errno;
        if (fd >= 0)
            close(fd);
        return HrFromErrno(err);
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be 0 before each call that may end the loop.
    errno = 0;
    while (dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Decided without following a link: a link is never a folder.
        bool folder = e->d_type == DT_DIR;
        // Some file systems don't report the type in the entry, so it is asked for; if that fails,
        // the entry counts as no folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        out->push_back({std::string(name), folder, false});
        // A failed fstatat above must not pass for a readdir error.
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    return err != 0 ? HrFromErrno(err) : S_OK;
}

File::~File() {
    if (m_native != kNone)
        close(Fd(*this));
}

File& File::operator=(File&& other) noexcept {
    // Moving a file onto itself would otherwise close the descriptor it is to keep.
    if (this != &other) {
        if (m_native != kNone)
            close(Fd(*this));
        m_native = other.m_native;
        other.m_native = kNone;
    }
    return *this;
}

// Leaves the file position alone, so it can be mixed with Read. `got` may be less than `size`, and
// is 0 at the end of the file.
HRESULT File::ReadAt(std::uint64_t offset, char* data, std::size_t size, std::size_t* got) const {
    for (;;) {
        ssize_t n = pread(Fd(*this), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EIO ? HrFromWin32(ERROR_READ_FAULT) : HrFromErrno(errno);
        *got = static_cast<std::size_t>(n);
        return S_OK;
    }
}

HRESULT File::Read(char* data, std::size_t size, std::size_t* got) {
    for (;;) {
        ssize_t n = read(Fd(*this), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HrFromErrno(errno);
        *got = static_cast<std::size_t>(n);
        return S_OK;
    }
}

HRESULT File::WriteAll(const char* data, std::size_t size) {
    return lw::shell::WriteAll(Fd(*this), data, size);
}

HRESULT File::Close() {
    if (m_native == kNone)
        return S_OK;
    int fd = Fd(*this);
    // Cleared before close(), so that the destructor doesn't close the number again, even after an
    // error; by then it might belong to another file.
    m_native = kNone;
    // Some file systems report a failed write only when the file is closed.
    return close(fd) != 0 ? HrFromErrno(errno) : S_OK;
}

HRESULT OpenRead(const std::string& path, bool follow, File* out, std::uint64_t* size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return errno == ELOOP ? HrFromWin32(ERROR_STOPPED_ON_SYMLINK) : HrFromErrno(errno);
    File file;
    file.m_native = fd;
    struct stat st;
    // Asked of the descriptor, not the path, so the size belongs to the file that was opened.
    // `out` is set only on success.
    if (fstat(fd, &st) != 0)
        return HrFromErrno(errno);
    *size = static_cast<std::uint64_t>(st.st_size);
    *out = std::move(file);
    return S_OK;
}

HRESULT OpenRoot(const std::string& path, Dir* out) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR ? HrFromWin32(ERROR_DIRECTORY) : HrFromErrno(errno);
    Adopt(fd, out);
    return S_OK;
}

HRESULT OpenChild(const Dir& parent, const std::string& name, Dir* out) {
    int fd = openat(DirFd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return WhyNotUsable(DirFd(parent), name, errno, true);
    Adopt(fd, out);
    return S_OK;
}

HRESULT MakeChildFolder(const Dir& parent, const std::string& name, bool* created) {
    *created = false;
    if (mkdirat(DirFd(parent), name.c_str(), 0777) == 0) {
        *created = true;
        return S_OK;
    }
    // An existing folder is used as it is; anything else in the way fails.
    int err = errno;
    struct stat st;
    // EEXIST may also come from a file or a link; a link to a folder is refused too, since the
    // look-up doesn't follow it.
    if (err != EEXIST || fstatat(DirFd(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
        return WhyNotUsable(DirFd(parent), name, err, true);
    return S_OK;
}

HRESULT CreateChildFile(const Dir& parent, const std::string& name, const Identity& same, File* out,
                        bool* isSame) {
    *isSame = false;
    const int dir = DirFd(parent);
    if (same.Known()) {
        // Copying a file onto itself would truncate it before it is read.
        struct stat st;
        // On a match the call succeeds with `out` untouched, so the caller must look at `isSame`
        // before writing.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && InfoOf(st).id == same) {
            *isSame = true;
            return S_OK;
        }
    }
    // O_NOFOLLOW: a link planted in the destination is never written through.
    // O_NONBLOCK: a pipe in the way fails instead of blocking.
    int fd = openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return WhyNotUsable(dir, name, errno, false);
    File file;
    file.m_native = fd;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return HrFromErrno(errno);
    // A pipe that has a reader, or a device, can be opened for writing without an error; it is
    // turned away here and `file` closes it.
    if (!S_ISREG(st.st_mode))
        return HrFromWin32(ERROR_ALREADY_EXISTS);
    *out = std::move(file);
    return S_OK;
}

HRESULT CopyLink(const Dir& parent, const std::string& name, const std::string& source) {
    const int dir = DirFd(parent);
    char target[PATH_MAX];
    ssize_t n = readlink(source.c_str(), target, sizeof target - 1);
    if (n < 0)
        return HrFromErrno(errno);
    // readlink doesn't terminate the text; the buffer was offered one byte short to leave room for
    // this.
    target[n] = '\0';
    if (symlinkat(target, dir, name.c_str()) != 0) {
        int err = errno;
        struct stat st;
        // A file or link already there is replaced by the new link; a folder in the way is left
        // alone and reported.
        if (err != EEXIST || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode))
            return WhyNotUsable(dir, name, err, false);
        if (unlinkat(dir, name.c_str(), 0) != 0 || symlinkat(target, dir, name.c_str()) != 0)
            return HrFromErrno(errno);
    }
    return S_OK;
}

HRESULT RemoveChild(const Dir& parent, const std::string& name) {
    const int dir = DirFd(parent);
    struct stat st;
    // Finds out which kind of removal unlinkat needs. A link counts as itself, so the link goes
    // and its target stays.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return HrFromErrno(errno);
    // A folder goes only when empty: what someone else put into it stays.
    if (unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return HrFromErrno(errno);
    return S_OK;
}

HRESULT FreeSpace(const std::string& path, std::string* volume, std::uint64_t* block,
                  std::uint64_t* free) {
    struct stat st;
    struct statvfs vfs;
    if (stat(path.c_str(), &st) != 0 || statvfs(path.c_str(), &vfs) != 0)
        return HrFromErrno(errno);
    *volume = std::to_string(static_cast<std::uint64_t>(st.st_dev));
    *block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize ? vfs.f_bsize : 1;
    // Blocks open to ordinary users, without the reserve kept for root. The product stops at
    // UINT64_MAX instead of wrapping: with 4096-byte blocks that begins at 2^52 blocks.
    std::uint64_t avail = vfs.f_bavail;
    *free = avail > UINT64_MAX / *block ? UINT64_MAX : avail * *block;
    return S_OK;
}

namespace {
// The simple uppercase mapping of one UTF-16 code unit; a surrogate stays as it
// is, as in NTFS's upcase table.
char16_t Upcase(char16_t u) {
    if (u < 0x80)
        return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 0x20) : u;
    if (u >= 0xD800 && u <= 0xDFFF)
        return u;
    // Whatever locale the process runs in: the mapping must not depend on it.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // Without that locale only ASCII letters are mapped, so É and é then compare as different.
    if (!unicode)
        return u;
    wint_t up = towupper_l(u, unicode);
    // A result that doesn't fit one code unit, or would be a surrogate, is dropped for the
    // original.
    return up <= 0xFFFF && (up < 0xD800 || up > 0xDFFF) ? static_cast<char16_t>(up) : u;
}
} // namespace

// Orders by uppercase code units, the shorter name first when one begins the other: "ab" comes
// before "ABC", and "a" (as A, 0x41) before "_" (0x5F).
int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = Upcase(a[i]), y = Upcase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The key is the name itself, so names that differ only in case get different keys.
std::string NameKey(std::string_view name) {
    return std::string(name);
}

// The limit counts bytes, not letters: 128 two-byte letters make 256 and are refused. `why` is
// written only on refusal.
DWORD CheckName(std::string_view name, std::wstring* why) {
    // Any byte but '/' and NUL (which never reach here) is allowed; the length is
    // not: NAME_MAX of the file systems in use.
    if (name.size() > 255) {
        *why = L"a name longer than 255 bytes";
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_SUCCESS;
}

bool SplitFullPath(std::wstring_view path, std::wstring* root, std::vector<std::string>* elements) {
    if (!IsFullPath(path))
        return false;
    *root = L"/";
    elements->clear();
    std::string rest = lw::ToUtf8(path.substr(1));
    std::size_t start = 0;
    // Empty elements are skipped, so "/usr//local/" gives "usr" and "local", and "/" alone gives
    // none. `start` ends one past the size, which stops the loop.
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (end > start)
            elements->push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

} // namespace fs
} // namespace lw::shell
