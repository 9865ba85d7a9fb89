// CFile's system side over a POSIX file descriptor (the holds that stand in for
// Windows' sharing rules included).
#include "file.h"

#include "errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Files this process holds: one more descriptor of the locked open file keeps
// the lock after the CFile that took it has closed, until the process ends or
// deletes the file.
struct Hold {
    dev_t device;
    ino_t inode;
    int fd;
    int openCount; // CFile objects that have it open now
    pid_t pid;     // a child made by fork inherits the table but is another process
};

std::mutex g_holdsMutex;

// Never destroyed: exit handlers (the archive's deletion) use it after static
// objects may have gone.
std::vector<Hold>& Holds() {
    static auto* holds = new std::vector<Hold>;
    return *holds;
}

Hold* FindHold(dev_t device, ino_t inode) {
    for (Hold& h : Holds())
        if (h.device == device && h.inode == inode && h.pid == ::getpid())
            return &h;
    return nullptr;
}

} // namespace

CString CFile::FullPathOf(LPCWSTR path) {
    std::wstring p = path;
    if (!p.empty() && p.front() == L'/')
        return CString(std::move(p));
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return CString(std::move(p));
    std::wstring dir = lw::FromUtf8(cwd);
    if (dir.empty() || dir.back() != L'/')
        dir += L'/';
    return CString(dir + p);
}

DWORD CFile::OpenHandle(LPCWSTR path, UINT flags) {
    const std::string native = lw::ToUtf8(path);
    // Not truncated here: another process may hold the file; it is emptied only
    // once the lock is ours.
    int oflags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | ((flags & modeCreate) ? O_CREAT : 0);
    int fd = -1;
    struct stat st {};
    for (int attempt = 0;; ++attempt) {
        fd = ::open(native.c_str(), oflags, 0600);
        if (fd < 0)
            return Win32ErrorFromErrno(errno);
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            return Win32ErrorFromErrno(err);
        }
        // Devices and pipes have no content to protect (and a lock on one would
        // be shared by every process that uses it).
        if (!S_ISREG(st.st_mode))
            break;
        std::lock_guard<std::mutex> lock(g_holdsMutex);
        if (Hold* h = FindHold(st.st_dev, st.st_ino)) {
            if (h->openCount > 0) {
                ::close(fd);
                return ERROR_SHARING_VIOLATION;
            }
            ++h->openCount; // held by this process already, from an earlier open
            break;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            return err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(err);
        }
        // The holder may have deleted the file between our open and our lock: then
        // the lock is on a file that no longer has this name. Open the name again.
        struct stat named {};
        if (::lstat(native.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino) {
            ::close(fd);
            if (attempt < 5)
                continue;
            return ERROR_SHARING_VIOLATION;
        }
        int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (keep < 0) {
            int err = errno;
            ::close(fd);
            return Win32ErrorFromErrno(err);
        }
        Holds().push_back({st.st_dev, st.st_ino, keep, 1, ::getpid()});
        break;
    }
    m_counted = S_ISREG(st.st_mode);
    m_device = st.st_dev;
    m_inode = st.st_ino;
    if ((flags & modeCreate) && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        Release();
        return Win32ErrorFromErrno(err);
    }

    m_hFile = fd;
    return ERROR_SUCCESS;
}

// This object no longer has its held file open; the hold itself stays.
void CFile::Release() {
    if (!m_counted)
        return;
    m_counted = false;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    if (Hold* h = FindHold(static_cast<dev_t>(m_device), static_cast<ino_t>(m_inode)))
        --h->openCount;
}

void CFile::WriteAll(const char* data, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::write(m_hFile, data, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0)
            Fail(ERROR_DISK_FULL);
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

DWORD CFile::CloseHandleNow() {
    int fd = m_hFile;
    m_hFile = hFileNull;
    Release();
    // The descriptor is gone after close() whatever it returns; EINTR is not retried.
    if (::close(fd) != 0 && errno != EINTR)
        return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

namespace lw {
BOOL DeleteFileHonouringHolds(const std::string& path) {
    auto fail = [](DWORD code) {
        SetLastError(code);
        return FALSE;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(Win32ErrorFromErrno(errno));
    if (S_ISREG(st.st_mode)) {
        {
            std::lock_guard<std::mutex> lock(g_holdsMutex);
            std::vector<Hold>& holds = Holds();
            if (Hold* h = FindHold(st.st_dev, st.st_ino)) {
                if (h->openCount > 0)
                    return fail(ERROR_SHARING_VIOLATION);
                if (::unlink(path.c_str()) != 0)
                    return fail(Win32ErrorFromErrno(errno));
                ::close(h->fd);
                holds.erase(holds.begin() + (h - holds.data()));
                return TRUE;
            }
        }
        // Held by another process? Its lock says so. Taking the lock ourselves
        // means nobody holds it, and nobody can while we delete it.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat opened {};
            if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
                errno == EWOULDBLOCK) {
                ::close(fd);
                return fail(ERROR_SHARING_VIOLATION);
            }
            BOOL ok = ::unlink(path.c_str()) == 0;
            DWORD error = ok ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
            ::close(fd);
            return ok ? TRUE : fail(error);
        }
        // Unreadable: no lock can be asked about; deleted as any file is.
    }
    // unlink removes a symbolic link itself and never touches its target.
    if (::unlink(path.c_str()) == 0)
        return TRUE;
    return fail(Win32ErrorFromErrno(errno));
}
} // namespace lw
