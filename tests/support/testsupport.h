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
    // A new folder in `base` (TMPDIR by default).
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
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

// `text` split at whitespace: "page:107 click:next" gives {"page:107", "click:next"}.
// Only for words that cannot hold a space (no path, no value from the environment).
std::vector<std::string> Words(const std::string& text);
// `s` as one word of a shell's command line, whatever it holds (spaces, quotes, `$`):
// in single quotes, each ' in it as '\''.
std::string ShellQuote(const std::string& s);

// `env` (NAME=value entries) on top of this process's environment: its entries, then
// every entry of the environment that none of them names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env);
// Each string's text, then a null pointer: an argv or envp for exec and spawn, valid
// while `strings` is left as it is.
std::vector<char*> CStringArray(std::vector<std::string>& strings);

// Runs a program with no shell in between: argv[0] is a path, or a name looked up in
// PATH; every argument reaches it as it is. `env` (NAME=value entries) replaces or adds
// to this process's environment; `dir`, when given, is its working folder. Its
// standard error is discarded; it runs to its end.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      const std::filesystem::path& dir = {});
// Runs a shell command line (sh -c; its standard error discarded) and collects its
// output. Quote every path and value in it with ShellQuote, or use RunProgram.
ProgramRun RunCommand(const std::string& command);
// Python 3 for the suites' helper scripts: Debian's own where it is there (a version
// manager's shim first in PATH can take seconds to start), else python3 from PATH.
std::string Python();

// The driver's steps in `text`, separated by whitespace ("page:107 click:next"). A
// step whose path holds whitespace stays whole ("waitfile:/tmp/a b/go"): a word that
// does not begin with one of the driver's verbs, and so could be no step of its own,
// continues the step before it, with the whitespace between them as it was. A path
// part that looks like a step ("/tmp/x dump") still splits: give such paths as a list.
std::vector<std::string> SplitSteps(const std::string& text);

// The command line of the program's own code run through the test driver
// (build/driver/LWScriptInstaller): one argument per step, each passed whole, so a
// step may hold any path ("waitfile:" + go.string(), "settext:1002:" + folder).
std::vector<std::string> DriverCommand(const std::vector<std::string>& steps);
// That command run to its end on the offscreen platform, with `env` (NAME=value
// entries, values as they are) on top of this process's environment. The output holds
// what a user would see: message boxes, states, and "exit|status".
ProgramRun RunDriverSteps(const std::vector<std::string>& env,
                          const std::vector<std::string>& steps);
// The same with `env` as words split at whitespace (Words: no value may hold a space)
// and `steps` split by SplitSteps.
ProgramRun RunDriver(const std::string& env, const std::string& steps);

} // namespace lwtest
