// CFile over a Windows file handle, and the system's texts for error numbers.
#include "file.h"

#include "http.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// FormatMessageW's text for `code` from `module` (null: the system), without its
// line end, or an empty string.
std::wstring MessageText(HMODULE module, DWORD code) {
    DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       module, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring s;
    if (n != 0 && text)
        s.assign(text, n);
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' '))
        s.pop_back();
    return s;
}

CString FullPath(LPCWSTR path) {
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

} // namespace

namespace lw {
CString ErrorTextOf(DWORD code) {
    std::wstring text;
    // WinINet's numbers have their texts in wininet.dll, not in the system's table.
    if (code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST)
        if (HMODULE wininet = GetModuleHandleW(L"wininet.dll"))
            text = MessageText(wininet, code);
    if (text.empty())
        text = MessageText(nullptr, code);
    // The layer's own number, which no module describes.
    if (text.empty() && code == ERROR_HTTP_STATUS_NOT_SUCCESSFUL)
        text = L"The server did not deliver the requested file.";
    if (text.empty())
        return CString(FormatWideF(L"Error %u.", code));
    return CString(std::move(text));
}
} // namespace lw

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
            error->m_strFileName = path ? FullPath(path) : CString();
        }
        SetLastError(code);
        return FALSE;
    };
    if (!path || !*path || !(flags & modeWrite))
        return fail(ERROR_INVALID_PARAMETER);
    if (m_hFile != hFileNull)
        return fail(ERROR_BUSY);

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer)
        return fail(ERROR_NOT_ENOUGH_MEMORY);

    // No sharing: another open of the file, from any process, fails with
    // ERROR_SHARING_VIOLATION while this one lasts. OPEN_ALWAYS rather than
    // CREATE_ALWAYS: a reparse point must be seen before anything is emptied.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr,
                              (flags & modeCreate) ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    if (disk && !GetFileInformationByHandle(file, &info)) {
        DWORD err = GetLastError();
        CloseHandle(file);
        return fail(err);
    }
    // A symbolic link or junction as the last element is opened, never followed.
    if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        return fail(ERROR_CANT_RESOLVE_FILENAME);
    }
    if ((flags & modeCreate) && disk && !SetEndOfFile(file)) {
        DWORD err = GetLastError();
        CloseHandle(file);
        return fail(err);
    }

    m_hFile = file;
    m_strFileName = FullPath(path);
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
    if (m_failure == ERROR_SUCCESS) {
        try {
            Flush();
        } catch (CFileException* e) {
            error = static_cast<DWORD>(e->m_lOsError);
            e->Delete();
        }
    }
    HANDLE file = m_hFile;
    m_hFile = hFileNull;
    m_buffer.reset();
    m_used = 0;
    m_failure = ERROR_SUCCESS;
    if (!CloseHandle(file) && error == ERROR_SUCCESS)
        error = GetLastError();
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        throw new CFileException(static_cast<LONG>(error), m_strFileName);
    }
}

void CFile::Abort() {
    try {
        Close();
    } catch (CException* e) {
        e->Delete();
    }
}
