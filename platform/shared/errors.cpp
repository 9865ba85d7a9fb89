// The layer's own texts for error numbers: the whole of FormatMessageW on Linux;
// on Windows, the words for what the system has no text for (WinINet numbers that
// Wine's wininet.dll lacks, codes the program raises itself), so that no box shows
// a bare number where Linux shows words.
#include "errors.h"

#include "cstring.h"

#include <string>

namespace {

// The texts end in a line break, as FormatMessageW's do; FallbackMessageText passes it on and
// TableErrorText strips it. A second row for a code in the same table would never be reached,
// because Find stops at the first match.
struct Entry {
    DWORD code;
    const wchar_t* text;
};

// Win32 error numbers the layer produces (HRESULTs 0x8007xxxx map here too).
constexpr Entry kWin32Texts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, L"The operation failed.\r\n"},
    {ERROR_FILE_NOT_FOUND, L"The file or folder does not exist.\r\n"},
    {ERROR_PATH_NOT_FOUND, L"A folder of the path does not exist.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, L"Too many files are open.\r\n"},
    {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory is available to complete the operation.\r\n"},
    {ERROR_BAD_FORMAT, L"The file is not in the expected format.\r\n"},
    {ERROR_INVALID_DATA, L"The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, L"Not enough memory is available to complete the operation.\r\n"},
    {ERROR_NOT_SAME_DEVICE, L"The file cannot be moved to a different disk.\r\n"},
    {ERROR_WRITE_PROTECT, L"The file system is read-only.\r\n"},
    {ERROR_CRC, L"Data error (cyclic redundancy check).\r\n"},
    {ERROR_WRITE_FAULT, L"The device could not write the data.\r\n"},
    {ERROR_READ_FAULT, L"The device could not read the data.\r\n"},
    {ERROR_SHARING_VIOLATION, L"The file is in use by another process.\r\n"},
    {ERROR_LOCK_VIOLATION, L"Another process has locked a portion of the file.\r\n"},
    {ERROR_HANDLE_EOF, L"Reached the end of the file.\r\n"},
    {ERROR_HANDLE_DISK_FULL, L"The file has reached its size limit.\r\n"},
    {ERROR_NOT_SUPPORTED, L"The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, L"The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, L"There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, L"The file name, folder name, or volume label syntax is incorrect.\r\n"},
    {ERROR_DIR_NOT_EMPTY, L"The folder is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, L"The path is invalid.\r\n"},
    {ERROR_BUSY, L"The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, L"The file name or path is too long.\r\n"},
    {ERROR_MORE_DATA, L"More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, L"No more data is available.\r\n"},
    {ERROR_DIRECTORY, L"The directory name is invalid.\r\n"},
    {ERROR_BADDB, L"The configuration registry database is corrupt.\r\n"},
    {ERROR_BADKEY, L"The configuration registry key is invalid.\r\n"},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, L"The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written.\r\n"},
    {ERROR_REGISTRY_CORRUPT, L"The structure of a registry file is corrupt.\r\n"},
    {ERROR_KEY_DELETED, L"Illegal operation attempted on a registry key that has been marked "
                        L"for deletion.\r\n"},
    {ERROR_STOPPED_ON_SYMLINK, L"The operation stopped at a symbolic link.\r\n"},
    {ERROR_NOT_FOUND, L"Element not found.\r\n"},
    {ERROR_CANCELLED, L"The operation was canceled by the user.\r\n"},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, L"The name of the file cannot be resolved by the system.\r\n"},
    {1813 /* ERROR_RESOURCE_TYPE_NOT_FOUND */, L"The file carries no version information.\r\n"},
    {ERROR_DUP_NAME, L"The archive contains more than one entry with the same name.\r\n"},
    {ERROR_UNSUPPORTED_COMPRESSION, L"The specified compression format is unsupported.\r\n"},
    {ERROR_FILE_ENCRYPTED,
     L"The file is encrypted and cannot be unpacked without its password.\r\n"},
    {ERROR_ARITHMETIC_OVERFLOW, L"Arithmetic result exceeded 32 bits.\r\n"},
    {12001 /* ERROR_INTERNET_OUT_OF_HANDLES */,
     L"No more handles could be opened for the internet transfer.\r\n"},
    {ERROR_INTERNET_TIMEOUT, L"The operation timed out.\r\n"},
    {ERROR_INTERNET_INTERNAL_ERROR, L"An internal error occurred in the internet transfer.\r\n"},
    {ERROR_INTERNET_INVALID_URL, L"The URL is invalid.\r\n"},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, L"The URL does not use a recognized protocol.\r\n"},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, L"The server name or address could not be resolved.\r\n"},
    {ERROR_INTERNET_OPERATION_CANCELLED, L"The operation was canceled.\r\n"},
    {ERROR_INTERNET_CANNOT_CONNECT, L"A connection with the server could not be established.\r\n"},
    {ERROR_INTERNET_CONNECTION_ABORTED,
     L"The connection with the server was terminated abnormally.\r\n"},
    {ERROR_INTERNET_CONNECTION_RESET, L"The connection with the server was reset.\r\n"},
    {ERROR_INTERNET_SEC_CERT_ERRORS,
     L"The server's security certificate could not be verified.\r\n"},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID,
     L"The server's security certificate has expired or is not yet valid.\r\n"},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID,
     L"The server's security certificate was issued for a different server name.\r\n"},
    {ERROR_INTERNET_INVALID_CA,
     L"The server's security certificate was not issued by an authority this computer trusts.\r\n"},
    {ERROR_INTERNET_SEC_CERT_REVOKED, L"The server's security certificate has been revoked.\r\n"},
    {12044 /* ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED */,
     L"The server asks for a client certificate.\r\n"},
    {12175 /* ERROR_INTERNET_DECODING_FAILED */,
     L"The server's response could not be decoded.\r\n"},
    {ERROR_HTTP_HEADER_NOT_FOUND, L"The requested header was not found.\r\n"},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE,
     L"The server returned an invalid or unrecognized response.\r\n"},
    {ERROR_HTTP_INVALID_QUERY_REQUEST,
     L"The request to query the response's headers is invalid.\r\n"},
    {ERROR_HTTP_REDIRECT_FAILED, L"The redirection of the request failed.\r\n"},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
     L"A secure connection with the server could not be established.\r\n"},
    {ERROR_HTTP_STATUS_NOT_SUCCESSFUL, L"The server did not deliver the requested file.\r\n"},
};

// HRESULTs that are not wrapped Win32 errors.
constexpr Entry kHResultTexts[] = {
    {0x80004001, L"Not implemented\r\n"},   {0x80004002, L"No such interface supported\r\n"},
    {0x80004003, L"Invalid pointer\r\n"},   {0x80004004, L"Operation aborted\r\n"},
    {0x80004005, L"Unspecified error\r\n"}, {0x8000FFFF, L"Catastrophic failure\r\n"},
};

// Taking the table by reference keeps its length N, so the loop needs no end marker. A code
// without a row gives nullptr.
template <std::size_t N> const wchar_t* Find(const Entry (&table)[N], DWORD code) {
    for (const Entry& e : table)
        if (e.code == code)
            return e.text;
    return nullptr;
}

} // namespace

namespace lw {
// Tries three readings of the code: a plain HRESULT, a Win32 error wrapped in an HRESULT, and a
// bare Win32 number. The result is a literal with static lifetime, which the caller must not free,
// or nullptr when no table has the code.
const wchar_t* SystemMessageText(DWORD code) {
    // These codes are neither wrapped nor below 0x10000, so without this step 0x80004005 would
    // fall through to nullptr.
    if (const wchar_t* t = Find(kHResultTexts, code))
        return t;
    // 0x80070005 keeps its low 16 bits, 5, and so gets the text of ERROR_ACCESS_DENIED.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        return Find(kWin32Texts, code & 0xFFFF);
    // A larger code that gets this far is not cut to 16 bits: its low half need not be a Win32
    // number and could pick an unrelated text.
    if (code < 0x10000)
        return Find(kWin32Texts, code);
    return nullptr;
}

// Gives some words whatever the code: an unknown one is shown by number, 4242 becoming "Error
// 4242.", where FallbackMessageText gives an empty string. The line that SetErrorDetail keeps is
// not added here.
CString TableErrorText(DWORD code) {
    const wchar_t* table = SystemMessageText(code);
    if (!table)
        return CString(FormatWideF(L"Error %u.", code));
    std::wstring text = table;
    // Takes off line-end characters in whatever order and number they close the text; the empty
    // test guards back().
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return CString(std::move(text));
}

// Keeps the line breaks, and ends the detail with one too. An empty result means that the tables
// do not know the code, and then a detail left for that code is not returned either.
std::wstring FallbackMessageText(DWORD code) {
    const wchar_t* table = SystemMessageText(code);
    if (!table)
        return std::wstring();
    // The failing operation's own line, if it left one for this code (which entry, say).
    std::wstring text = table;
    std::wstring detail = ErrorDetail(code);
    if (!detail.empty())
        text += detail + L"\r\n";
    return text;
}
} // namespace lw

namespace {
// One slot per thread: a failure on one thread does not show up in another's message, and its
// detail must be asked for on the thread that set it. ERROR_SUCCESS marks an empty slot.
thread_local DWORD t_detailCode = ERROR_SUCCESS;
thread_local std::wstring t_detail;
} // namespace

namespace lw {
// Replaces what was left before, so only the last line set is kept. Pass the line without a line
// break, as FallbackMessageText adds one. Code and line have to change together, because
// ErrorDetail judges the line by the code.
void SetErrorDetail(DWORD code, const std::wstring& line) {
    t_detailCode = code;
    t_detail = line;
}
// A detail stays until it is replaced or cleared, and would be added to a later failure with the
// same code; clear it before an operation that may fail without setting its own.
void ClearErrorDetail() {
    t_detailCode = ERROR_SUCCESS;
    t_detail.clear();
}
// Reading does not use the line up, so asking twice gives the same answer. Asking for a different
// failure gives an empty string, which keeps an old line out of the wrong message.
std::wstring ErrorDetail(DWORD code) {
    // A Win32 error and its HRESULT (0x8007xxxx) are one failure.
    auto win32 = [](DWORD c) { return (c & 0xFFFF0000u) == 0x80070000u ? c & 0xFFFFu : c; };
    // Stored under 5 and asked for as 0x80070005, both codes reduce to 5 and the line is returned.
    // ERROR_SUCCESS is ruled out separately because it is also the code of a cleared slot.
    return code != ERROR_SUCCESS && win32(code) == win32(t_detailCode) ? t_detail : std::wstring();
}
} // namespace lw
