// The application's name, the same on every back end; the back end reads the
// running program's file name.
#include "appname.h"

#include <string>

namespace lw {
// Back end: the running program's file name without its folder; empty when unknown.
std::wstring ProgramFileName();
} // namespace lw

namespace {

CString ProgramName() {
    std::wstring name = lw::ProgramFileName();
    if (name.empty())
        return CString(L"LWScriptInstaller");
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
