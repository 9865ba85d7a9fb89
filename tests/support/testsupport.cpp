/*
 * Gives tests a private environment and runs child programs in it. TempDir owns a folder until its
 * scope ends, ScopedEnv changes one variable and then restores it, and UserHome joins the two so
 * that code reading HOME lands in the temporary folder. Children inherit these variables, so a
 * UserHome must be alive while RunCommand or RunDriver runs. The environment belongs to the whole
 * process, so scopes changing the same variable must end in reverse order.
 */
#include "testsupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace lwtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lwtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test the mode of a folder outside the
        // tree could change. The iterator enters a folder on the next increment, after its owner
        // bits are added here.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // Copied into m_old before the change, since setenv may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        setenv(m_name.c_str(), value->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

// m_dir is declared first, so it exists before the variables name it and is removed after they are
// restored.
UserHome::UserHome()
    : m_home("HOME", m_dir.str()), m_config("XDG_CONFIG_HOME", m_dir.str() + "/.config"),
      m_tmp("TMPDIR", m_dir.str() + "/tmp"), m_docs("XDG_DOCUMENTS_DIR", std::nullopt) {
    std::filesystem::create_directories(documents());
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(tmp());
    WriteFile(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives "", the same as an empty one.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

std::filesystem::path BuildDir() {
    // Test executables live in <build>/tests/<suite>/; the build's root is two levels up.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminator; the size passed above leaves room for it.
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().parent_path().parent_path();
}

std::vector<std::string> ProgramRun::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string ProgramRun::Line(const std::string& prefix) const {
    for (const std::string& line : Lines())
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

ProgramRun RunCommand(const std::string& command) {
    ProgramRun r;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 8192> buf{};
    while (std::fgets(buf.data(), buf.size(), p))
        r.output += buf.data();
    int st = pclose(p);
    // A child ended by a signal has no exit status and reports -1, as does a failed popen.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

ProgramRun RunDriver(const std::string& env, const std::string& steps) {
    return RunCommand("QT_QPA_PLATFORM=offscreen " + env + " " +
                      (BuildDir() / "driver/LWScriptInstaller").string() + " " + steps);
}

} // namespace lwtest
