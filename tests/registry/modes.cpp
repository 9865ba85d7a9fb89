/*
 * Looks for setpriv in PATH and tries it once, and that result decides whether a process running
 * as root goes on. The constructor then reads the calling thread's capability sets, clears the two
 * override bits in the effective set and writes the sets back. WithModes puts setpriv in front of
 * a command line instead. A failure is kept as text, and the destructor acts only after a change
 * that succeeded.
 */
#include "modes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/capability.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace regtest {

namespace {

constexpr const char* kDropped = "--bounding-set=-dac_override,-dac_read_search";

// The capabilities that let root write a read-only file or folder and read anything.
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

std::string Setpriv() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "setpriv";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "";
}

// Whether setpriv can start a child without the capabilities here (it needs to be
// allowed to shrink its bounding set).
std::string ChildrenWithout() {
    // Initialised once, so the trial child runs a single time and later calls reuse its result.
    static const std::string why = [] {
        std::string setpriv = Setpriv();
        if (setpriv.empty())
            return std::string("setpriv (util-linux) is not installed");
        std::string command = setpriv + " " + kDropped + " true 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            return std::string("setpriv cannot drop capabilities here");
        return std::string();
    }();
    return why;
}

bool Capabilities(__user_cap_data_struct (*data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, *data) == 0;
}

} // namespace

ModesApply::ModesApply() {
    if (::geteuid() != 0)
        return;
    m_why = ChildrenWithout();
    if (!m_why.empty())
        return;
    __user_cap_data_struct data[2] = {};
    if (!Capabilities(&data, false)) {
        m_why = std::string("capget: ") + std::strerror(errno);
        return;
    }
    // Both bits are below 32 and so lie in the first struct. The permitted set keeps them, which
    // lets the destructor raise them again.
    data[0].effective &= ~kOverrides;
    if (!Capabilities(&data, true)) {
        m_why = std::string("capset: ") + std::strerror(errno);
        return;
    }
    m_dropped = true;
}

ModesApply::~ModesApply() {
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] = {};
    if (Capabilities(&data, false)) {
        // Masked with the permitted set, because capset refuses an effective bit that is not
        // permitted.
        data[0].effective |= data[0].permitted & kOverrides;
        Capabilities(&data, true);
    }
}

std::vector<std::string> WithModes(std::vector<std::string> argv) {
    if (::geteuid() != 0 || !ChildrenWithout().empty())
        return argv;
    argv.insert(argv.begin(), {Setpriv(), kDropped});
    return argv;
}

} // namespace regtest
