// The running program's file name on Linux, from /proc/self/exe.
#include "appname.h"

#include <climits>
#include <string>
#include <unistd.h>

namespace lw {
std::wstring ProgramFileName() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::wstring();
    std::string path(buf, static_cast<std::size_t>(n));
    return lw::FromUtf8(path.substr(path.rfind('/') + 1));
}
} // namespace lw
