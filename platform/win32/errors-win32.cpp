// The system's texts for error numbers, WinINet's included, and the layer's words
// where the system has none (errors.cpp).
#include "errors.h"

#include "cstring.h"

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
        return TableErrorText(code);
    return CString(std::move(text));
}
} // namespace lw
