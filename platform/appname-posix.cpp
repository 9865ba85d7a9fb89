/*
 * Holds the program's name, taken from the running executable unless a caller sets one; the first
 * access of either kind runs that lookup.
 */
#include "appname.h"

#include <climits>
#include <string>
#include <unistd.h>

namespace {

CString ProgramName() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return CString(L"LWScriptInstaller");
    std::string path(buf, static_cast<std::size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    // A leading dot is kept: "setup.bin" gives "setup", ".tool" stays ".tool".
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return CString(lw::FromUtf8(name));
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
