#include "app/HResult.h"

#include "afxwin.h"
#include "errors.h"
#include "kernel.h"
#include "shutdown.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

CString HResultMessage(HRESULT hr) {
    wchar_t buffer[512] = L"";
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n != 0 && text) {
        std::size_t len = std::min<std::size_t>(std::wcslen(text), 511);
        std::wmemcpy(buffer, text, len);
        buffer[len] = L'\0';
        LocalFree(text);
    } else if (std::wstring own = lw::FallbackMessageText(static_cast<DWORD>(hr)); !own.empty()) {
        // The system has no text for it (Wine lacks many): the platform layer's words.
        std::size_t len = std::min<std::size_t>(own.size(), 511);
        std::wmemcpy(buffer, own.c_str(), len);
        buffer[len] = L'\0';
    } else {
        std::swprintf(buffer, 512, L"HRESULT=0x%08X\r\n", static_cast<unsigned>(hr));
    }
    return CString(buffer);
}

void CheckHResult(HRESULT hr, const char* file, int line) {
    if (SUCCEEDED(hr))
        return;
    FatalError(HResultMessage(hr), file, line);
}

void FatalError(const CString& text, const char* file, int line) {
    std::vector<char> name(file, file + std::strlen(file) + 1);
    PathStripPathA(name.data());
    CString message;
    message.Format(L"Fatal Error:\r\n\r\n%s\r\nFile: %hs\r\nLine: %d", text.GetString(),
                   name.data(), line);
    // From here on nothing may run the exit routines: a process ended while the box
    // is open (the display lost) ends as this path does.
    lw::BeginFatalExit();
    AfxMessageBox(message, MB_ICONERROR);
    _exit(1);
}
