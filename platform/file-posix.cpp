/*
 * Writes files through a memory buffer over a descriptor held under an exclusive lock, and turns
 * error codes into text. Write collects bytes, Flush passes them to WriteAll, and a failed write
 * ends in Fail, which records the code and throws. Write then throws that same code until Close
 * resets the state.
 */
#include "file.h"

#include "sysmsg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
CString ErrorTextOf(DWORD code) {
    const wchar_t* t = SystemMessageText(code);
    if (!t)
        return CString(FormatWideF(L"Error %u.", code));
    std::wstring s = t;
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r'))
        s.pop_back();
    return CString(std::move(s));
}
} // namespace lw

namespace {

// A relative path is only joined to the current directory, not normalized: "a/../b" in /tmp gives
// "/tmp/a/../b".
CString AbsolutePath(LPCWSTR path) {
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

} // namespace

IMPLEMENT_DYNAMIC(CFileException, CException)
IMPLEMENT_DYNAMIC(CFile, CObject)
IMPLEMENT_DYNAMIC(CStdioFile, CFile)

CFileException::CFileException(LONG osError, CString fileName)
    : m_lOsError(osError), m_strFileName(std::move(fileName)) {}

CString CFileException::ErrorText() const {
    CString text = lw::ErrorTextOf(static_cast<DWORD>(m_lOsError));
    if (!m_strFileName.IsEmpty())
        text += L" (" + m_strFileName + L")";
    return text;
}

CFile::CFile() = default;

CFile::~CFile() {
    Abort();
}

BOOL CFile::Open(LPCWSTR path, UINT flags, CFileException* error) {
    auto fail = [&](DWORD code) {
        if (error) {
            error->m_lOsError = static_cast<LONG>(code);
            error->m_strFileName = path ? AbsolutePath(path) : CString();
        }
        SetLastError(code);
        return FALSE;
    };
    if (!path || !*path || !(flags & modeWrite))
        return fail(ERROR_INVALID_PARAMETER);
    if (m_hFile != hFileNull)
        return fail(ERROR_BUSY);

    // Allocated before the file is touched, so that running out of memory neither creates nor
    // empties it.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer)
        return fail(ERROR_NOT_ENOUGH_MEMORY);

    // Not truncated here: another holder of the lock may still be writing it.
    int oflags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | ((flags & modeCreate) ? O_CREAT : 0);
    int fd = ::open(lw::ToUtf8(path).c_str(), oflags, 0600);
    if (fd < 0)
        return fail(Win32ErrorFromErrno(errno));
    // The lock belongs to this open of the file, so a second open conflicts even within the same
    // process; LOCK_NB makes it fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(err));
    }
    struct stat st {};
    if ((flags & modeCreate) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(Win32ErrorFromErrno(err));
    }

    // Members change only once every step has succeeded, so a failed Open leaves the object as it
    // was.
    m_hFile = fd;
    m_strFileName = AbsolutePath(path);
    m_buffer = std::move(buffer);
    m_used = 0;
    m_failure = ERROR_SUCCESS;
    return TRUE;
}

// Never returns. The exception is on the heap, and whoever catches it must call Delete on it.
void CFile::Fail(DWORD error) {
    m_used = 0;
    m_failure = error;
    SetLastError(error);
    throw new CFileException(static_cast<LONG>(error), m_strFileName);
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
        // A short write is continued: 100 of 300 bytes taken leaves 200 to send from data + 100.
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

void CFile::Flush() {
    if (m_used == 0)
        return;
    std::size_t used = m_used;
    m_used = 0;
    WriteAll(m_buffer.get(), used);
}

void CFile::Write(const void* data, UINT count) {
    if (m_hFile == hFileNull)
        Fail(ERROR_INVALID_HANDLE);
    if (m_failure != ERROR_SUCCESS)
        Fail(m_failure); // bytes were lost: the file can no longer be written in order
    if (count == 0)
        return;
    // Earlier bytes go out first, which keeps the file in order; a block at least as large as the
    // buffer then skips the copy.
    if (m_used + count > kBufferSize)
        Flush();
    if (count >= kBufferSize) {
        WriteAll(static_cast<const char*>(data), count);
        return;
    }
    std::memcpy(m_buffer.get() + m_used, data, count);
    m_used += count;
}

void CFile::Close() {
    if (m_hFile == hFileNull)
        return;
    DWORD error = ERROR_SUCCESS;
    // After a failed write nothing more is flushed, and that error is not thrown again since Fail
    // already reported it.
    if (m_failure == ERROR_SUCCESS) {
        try {
            Flush();
        } catch (CFileException* e) {
            error = static_cast<DWORD>(e->m_lOsError);
            e->Delete();
        }
    }
    int fd = m_hFile;
    // The state is reset before anything is thrown, so a repeated Close or the destructor finds no
    // handle and returns.
    m_hFile = hFileNull;
    m_buffer.reset();
    m_used = 0;
    m_failure = ERROR_SUCCESS;
    // The descriptor is gone after close() whatever it returns; EINTR is not retried.
    if (::close(fd) != 0 && error == ERROR_SUCCESS && errno != EINTR)
        error = Win32ErrorFromErrno(errno);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        throw new CFileException(static_cast<LONG>(error), m_strFileName);
    }
}

// Buffered bytes are still written, as Close does the work; only its exception is dropped, because
// the destructor must not throw.
void CFile::Abort() {
    try {
        Close();
    } catch (CException* e) {
        e->Delete();
    }
}
