// CFile's system side over a Windows file handle, and the system's texts for
// error numbers.
#include "file.h"

#include "http.h"
#include "sysmsg.h"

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
    // Numbers no module here describes (Wine's wininet.dll lacks many; the
    // layer's own): the words Linux shows for the same fault.
    if (text.empty())
        if (const wchar_t* table = lw::SystemMessageText(code)) {
            text = table;
            while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
                text.pop_back();
        }
    if (text.empty())
        return CString(FormatWideF(L"Error %u.", code));
    return CString(std::move(text));
}
} // namespace lw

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

DWORD CFile::OpenHandle(LPCWSTR path, UINT flags) {
    // No sharing: another open of the file, from any process, fails with
    // ERROR_SHARING_VIOLATION while this one lasts. OPEN_ALWAYS rather than
    // CREATE_ALWAYS: a reparse point must be seen before anything is emptied.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr,
                              (flags & modeCreate) ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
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

    m_hFile = file;
    return ERROR_SUCCESS;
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
    return CloseHandle(file) ? ERROR_SUCCESS : GetLastError();
}
