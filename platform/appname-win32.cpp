/*
 * Holds one process-wide name, derived from the executable's file name at first access and
 * replaceable later. AppName hands out a reference to that storage, so a later SetAppName changes
 * what its holders see.
 */
#include "appname.h"

#include <string>

namespace {

CString ProgramName() {
    // Long paths are possible: grow the buffer until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return CString(L"LWScriptInstaller");
        // A result equal to the buffer's size means a cut path.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    if (std::size_t dot = name.rfind(L'.'); dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return CString(name.c_str());
}

CString& Name() {
    static CString name = ProgramName();
    return name;
}

} // namespace

namespace lw {
void SetAppName(const CString& name) {
    Name() = name;
}
const CString& AppName() {
    return Name();
}
} // namespace lw
