// CFile's system side over a Windows file handle (the hold that keeps a written
// file from other processes included).
#include "file.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

CString CFile::FullPathOf(LPCWSTR path) {
    DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0)
        return CString(path);
    std::wstring full(n, L'\0');
    DWORD got = GetFullPathNameW(path, n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return CString(path);
    full.resize(got);
    return CString(std::move(full));
}

namespace {

// Files this process holds: a duplicate of the handle that created each one stays
// open after its CFile has closed, so the file keeps the sharing of its writer
// (reading only) against every other process until lw::ReleaseFileHolds.
struct Hold {
    DWORD volume;
    std::uint64_t index;
    HANDLE handle;
    int openCount; // CFile objects that have it open now
};

std::mutex g_holdsMutex;

// Never destroyed: a worker may still close a file while statics go.
std::vector<Hold>& Holds() {
    static auto* holds = new std::vector<Hold>;
    return *holds;
}

Hold* FindHold(DWORD volume, std::uint64_t index) {
    for (Hold& h : Holds())
        if (h.volume == volume && h.index == index)
            return &h;
    return nullptr;
}

std::uint64_t IndexOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

} // namespace

namespace lw {
void ReleaseFileHolds() {
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    for (Hold& h : Holds())
        CloseHandle(h.handle);
    Holds().clear();
}
} // namespace lw

DWORD CFile::OpenHandle(LPCWSTR path, UINT flags) {
    // Others may read, nobody may write or delete: a second opener, from any
    // process, fails with ERROR_SHARING_VIOLATION. OPEN_ALWAYS rather than
    // CREATE_ALWAYS: a reparse point must be seen before anything is emptied.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              (flags & modeCreate) ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        return err == ERROR_SHARING_VIOLATION ? OpenHeld(path, flags) : err;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    if (disk && !GetFileInformationByHandle(file, &info)) {
        DWORD err = GetLastError();
        CloseHandle(file);
        return err;
    }
    // A symbolic link or junction as the last element is opened, never followed.
    if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        return ERROR_CANT_RESOLVE_FILENAME;
    }
    if ((flags & modeCreate) && disk && !SetEndOfFile(file)) {
        DWORD err = GetLastError();
        CloseHandle(file);
        return err;
    }
    if (disk) {
        // Taken before the writer's handle can close: no moment when another
        // process could open the file.
        HANDLE hold = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &hold, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            DWORD err = GetLastError();
            CloseHandle(file);
            return err;
        }
        std::lock_guard<std::mutex> lock(g_holdsMutex);
        Holds().push_back({info.dwVolumeSerialNumber, IndexOf(info), hold, 1});
        m_counted = true;
        m_device = info.dwVolumeSerialNumber;
        m_inode = IndexOf(info);
    }

    m_hFile = file;
    return ERROR_SUCCESS;
}

// The file at `path` is open elsewhere: if this process holds it and no CFile has
// it open, it is opened again through the hold; otherwise the sharing violation stands.
DWORD CFile::OpenHeld(LPCWSTR path, UINT flags) {
    // Attributes only: such an open takes part in no sharing.
    HANDLE probe = CreateFileW(path, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return ERROR_SHARING_VIOLATION;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL known = GetFileInformationByHandle(probe, &info);
    CloseHandle(probe);
    if (!known)
        return ERROR_SHARING_VIOLATION;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    Hold* h = FindHold(info.dwVolumeSerialNumber, IndexOf(info));
    if (!h || h->openCount > 0)
        return ERROR_SHARING_VIOLATION;
    HANDLE file = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h->handle, GetCurrentProcess(), &file, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return GetLastError();
    // The duplicate shares the hold's position: back to the start, as a new open is.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ||
        ((flags & modeCreate) && !SetEndOfFile(file))) {
        DWORD err = GetLastError();
        CloseHandle(file);
        return err;
    }
    ++h->openCount;
    m_counted = true;
    m_device = h->volume;
    m_inode = h->index;
    m_hFile = file;
    return ERROR_SUCCESS;
}

// This object no longer has its held file open; the hold itself stays.
void CFile::Release() {
    if (!m_counted)
        return;
    m_counted = false;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    if (Hold* h = FindHold(static_cast<DWORD>(m_device), m_inode))
        --h->openCount;
}

void CFile::WriteAll(const char* data, std::size_t count) {
    while (count > 0) {
        DWORD piece = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(m_hFile, data, piece, &written, nullptr))
            Fail(GetLastError());
        if (written == 0)
            Fail(ERROR_DISK_FULL);
        data += written;
        count -= written;
    }
}

DWORD CFile::CloseHandleNow() {
    HANDLE file = m_hFile;
    m_hFile = hFileNull;
    Release();
    return CloseHandle(file) ? ERROR_SUCCESS : GetLastError();
}
