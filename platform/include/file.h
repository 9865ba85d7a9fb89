// CFile, for writing a file the program creates (the downloaded archive), and
// CFileException, which carries the system's text. The buffering and the order
// of Write, Close and Abort are file.cpp's; opening, writing and closing the
// system's file are the back end's: over a POSIX file descriptor
// (file-posix.cpp), or a Windows file handle (file-win32.cpp).
#pragma once

#include "afx.h"
#include "cstring.h"
#include "wintypes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#ifndef _WIN32
#include "file-posix.h"
#endif

namespace lw {
#ifdef _WIN32
// Closes the holds of the files this process wrote (see CFile::Open), so that the
// exit routines may delete them. The program's entry calls it once the wizard has
// ended; until the process ends, a file whose hold is gone is free to anyone.
void ReleaseFileHolds();
#endif
} // namespace lw

// A file error: the Win32 error number and the file's name. Thrown by pointer
// (`throw new CFileException(...)`), caught as CException*, ended with Delete().
class CFileException : public CException {
    DECLARE_DYNAMIC(CFileException)
public:
    explicit CFileException(LONG osError = 0, CString fileName = CString());

    LONG m_lOsError;       // Win32 error number (ERROR_DISK_FULL, ...)
    CString m_strFileName; // the file's full path

protected:
    // "<system text> (<file name>)"
    CString ErrorText() const override;
};

// One file open for writing. Not shared between threads at the same time: one
// thread may open it and another write and close it afterwards.
//
// Writes are gathered in a buffer of 64 KiB, so a loop of small writes costs a
// copy, not a system call, per turn. A write error still reaches the caller as a
// CFileException: from the Write that met it or from Close, never silently.
class CFile : public CObject {
    DECLARE_DYNAMIC(CFile)
public:
    enum OpenFlags : UINT {
        modeWrite = 0x0001,
        modeCreate = 0x1000,
    };
#ifdef _WIN32
    static inline const HANDLE hFileNull = INVALID_HANDLE_VALUE;
#else
    static constexpr int hFileNull = -1;
#endif
    static constexpr UINT kBufferSize = 64 * 1024;
    // Buffered bytes wait at most about this long for more before they are written:
    // on a slow link the file follows what came instead of trailing by a buffer.
    static constexpr std::chrono::milliseconds kMaxHold{250};

    CFile();
    // Closes quietly: data not yet written is written if possible, errors are dropped.
    ~CFile() override;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens `path` for writing, `modeWrite` required. With `modeCreate` the file is
    // created (mode 0600 off Windows) or emptied; without it, it must exist. A
    // symbolic link (on Windows any reparse point) as the last element is never
    // followed: the open fails.
    //
    // A regular file is held by this process from the first open: while it is
    // held, an open from another process fails with ERROR_SHARING_VIOLATION and
    // empties nothing, and so does a second open in this process while one CFile
    // has it open; this process may open it again once that one is closed.
    // Off Windows the hold is an exclusive advisory lock, taken before anything is
    // emptied, kept after Close until the process ends or deletes the file with
    // DeleteFileW. On Windows it is a handle that lets others read the file but
    // neither write nor delete it (the system's DeleteFileW fails with
    // ERROR_SHARING_VIOLATION, in this process too), kept after Close until
    // lw::ReleaseFileHolds.
    //
    // Throws nothing: FALSE with the thread's last error set, and `error`, when
    // given, filled in.
    virtual BOOL Open(LPCWSTR path, UINT flags, CFileException* error = nullptr);

    // The full path given to Open (made absolute when it was relative).
    virtual CString GetFilePath() const {
        return m_strFileName;
    }

    // Writes all `count` bytes or throws a CFileException (a short write counts as
    // a full disk). The error may belong to bytes of an earlier Write still in the
    // buffer. After an error every further Write throws.
    virtual void Write(const void* data, UINT count);

    // Writes what is buffered and closes. Throws a CFileException when that write
    // or the close fails; the file is closed either way. No effect when not open.
    virtual void Close();

    // Closes without throwing; buffered data is written if possible.
    virtual void Abort();

    bool IsOpen() const {
        return m_hFile != hFileNull;
    }

#ifdef _WIN32
    HANDLE m_hFile = hFileNull; // the file handle, hFileNull when closed
#else
    int m_hFile = hFileNull; // the descriptor, hFileNull when closed
#endif

protected:
    CString m_strFileName;

private:
    // The back end's part. Opens `path` as Open describes into m_hFile:
    // ERROR_SUCCESS, or the error with nothing left open.
    DWORD OpenHandle(LPCWSTR path, UINT flags);
#ifdef _WIN32
    DWORD OpenHeld(LPCWSTR path, UINT flags);
#endif
    // Writes all `count` bytes to m_hFile or throws through Fail.
    void WriteAll(const char* data, std::size_t count);
    // Closes m_hFile and sets it to hFileNull: ERROR_SUCCESS or the close's error.
    // The handle is gone either way.
    DWORD CloseHandleNow();
    // `path` made absolute, as GetFilePath shows it.
    static CString FullPathOf(LPCWSTR path);

    void Flush();
    [[noreturn]] void Fail(DWORD error);

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    std::chrono::steady_clock::time_point m_firstHeld; // when the oldest buffered byte came
    void Release();
    // The held file this object has open (device and inode; on Windows volume and
    // file index), when it is one.
    bool m_counted = false;
    std::uint64_t m_device = 0, m_inode = 0;
    DWORD m_failure = ERROR_SUCCESS; // the error already reported, if any
};

// A file of lines or a stream; the base of the internet files (http.h).
class CStdioFile : public CFile {
    DECLARE_DYNAMIC(CStdioFile)
};
