// Small helpers shared by the suites: temporary folders, environment, files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lwtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A temporary HOME with XDG_CONFIG_HOME, TMPDIR and a Documents folder inside it.
class UserHome {
public:
    UserHome();
    std::filesystem::path home() const { return m_dir.path(); }
    std::filesystem::path documents() const { return m_dir.path() / "Documents"; }
    std::filesystem::path config() const { return m_dir.path() / ".config"; }
    std::filesystem::path tmp() const { return m_dir.path() / "tmp"; }

private:
    TempDir m_dir;
    ScopedEnv m_home, m_config, m_tmp, m_docs;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

// The folder holding the build's programs (tools, the installer, the test driver).
std::filesystem::path BuildDir();

// What a child process printed on its standard output, and its exit status.
struct ProgramRun {
    std::string output;
    int status = -1;
    std::vector<std::string> Lines() const;
    // The first line starting with `prefix`, or "".
    std::string Line(const std::string& prefix) const;
};
// Runs a shell command line (its standard error discarded) and collects its output.
ProgramRun RunCommand(const std::string& command);
// The program's own code run as a child through the test driver
// (build/driver/LWScriptInstaller) on the offscreen platform: `env` is a list of
// NAME=value words put before it, `steps` the driver's steps. The output holds
// what a user would see: message boxes, states, and "exit|status".
ProgramRun RunDriver(const std::string& env, const std::string& steps);

} // namespace lwtest
