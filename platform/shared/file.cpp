// CFile's buffering and the order of Open, Write, Close and Abort, the same on
// both back ends; the system's open, write and close are file-posix.cpp's and
// file-win32.cpp's.
#include "file.h"

#include <cstring>
#include <new>

// Gathers small writes in a memory buffer and hands them to the system in order, throwing a
// CFileException when that fails. Open makes the buffer and the handle, Write fills the buffer,
// Flush passes it to WriteAll, and Close flushes before it lets the handle go. They share
// m_failure: once it is set, Write refuses more bytes until the file is closed and opened again.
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

// Abort rather than Close, because an exception leaving a destructor would end the program.
CFile::~CFile() {
    Abort();
}

BOOL CFile::Open(LPCWSTR path, UINT flags, CFileException* error) {
    auto fail = [&](DWORD code) {
        if (error) {
            error->m_lOsError = static_cast<LONG>(code);
            error->m_strFileName = path ? FullPathOf(path) : CString();
        }
        SetLastError(code);
        return FALSE;
    };
    if (!path || !*path || !(flags & modeWrite))
        return fail(ERROR_INVALID_PARAMETER);
    if (m_hFile != hFileNull)
        return fail(ERROR_BUSY);

    // Allocated before the file is opened, so running out of memory leaves no new file and no open
    // handle behind.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer)
        return fail(ERROR_NOT_ENOUGH_MEMORY);

    if (DWORD code = OpenHandle(path, flags); code != ERROR_SUCCESS)
        return fail(code);
    m_strFileName = FullPathOf(path);
    m_buffer = std::move(buffer);
    m_used = 0;
    m_failure = ERROR_SUCCESS;
    return TRUE;
}

void CFile::Fail(DWORD error) {
    m_used = 0;
    m_failure = error;
    SetLastError(error);
    throw new CFileException(static_cast<LONG>(error), m_strFileName);
}

void CFile::Flush() {
    if (m_used == 0)
        return;
    std::size_t used = m_used;
    // Emptied before the write, so a later Flush cannot send the bytes of a failed write a second
    // time.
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
    if (m_used + count > kBufferSize)
        Flush();
    // The buffer is empty here: with any byte held, the sum above exceeded kBufferSize and Flush
    // ran. Writing directly therefore keeps the order.
    if (count >= kBufferSize) {
        WriteAll(static_cast<const char*>(data), count);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (m_used == 0)
        m_firstHeld = now;
    std::memcpy(m_buffer.get() + m_used, data, count);
    m_used += count;
    // The age is looked at only when a write comes; no timer flushes the bytes of an idle file.
    if (now - m_firstHeld >= kMaxHold)
        Flush();
}

void CFile::Close() {
    if (m_hFile == hFileNull)
        return;
    DWORD error = ERROR_SUCCESS;
    // An earlier failure was thrown when it happened, so Close does not report it again.
    if (m_failure == ERROR_SUCCESS) {
        try {
            Flush();
        } catch (CFileException* e) {
            error = static_cast<DWORD>(e->m_lOsError);
            e->Delete();
        }
    }
    m_buffer.reset();
    m_used = 0;
    m_failure = ERROR_SUCCESS;
    // The first error is the one reported: a failed write outranks the close's.
    DWORD closeError = CloseHandleNow();
    if (error == ERROR_SUCCESS)
        error = closeError;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        throw new CFileException(static_cast<LONG>(error), m_strFileName);
    }
}

// Does all that Close does, writing the held bytes included, but drops the failure.
void CFile::Abort() {
    try {
        Close();
    } catch (CException* e) {
        e->Delete();
    }
}
