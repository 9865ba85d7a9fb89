// What the whole-program suites share: the installer's code run as a child process
// (the test driver) and read line by line while it runs, archives built with libzip,
// the host's key read and seeded through the store's own calls, the store file looked
// at with the sqlite3 tool, and snapshots of folder trees.
#pragma once

#include "ziptest.h"

#include "registry.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace runs {

namespace fs = std::filesystem;

constexpr const wchar_t* kKey = L"Software\\Velmora\\Lumenwright\\Scripts";

// ---- Child processes ----

struct ChildOptions {
    // Extra environment, on top of this process's (HOME and the rest from UserHome).
    std::vector<std::string> env;
    // RLIMIT_FSIZE for the child. SIGXFSZ keeps its default action (ending the
    // process): a write past the limit fails with EFBIG only if the program ignores it.
    std::optional<rlim_t> fileSizeLimit;
    // When this process is root: the child loses the capabilities that let root read
    // and search any folder (from its bounding set, so they stay lost across exec),
    // so that a folder's mode binds it as it binds a user. A child that cannot drop
    // them says so on stderr and exits with 126.
    bool modesBindRoot = false;
    // The child's working folder; empty: this process's.
    fs::path dir;
};

inline ChildOptions Env(std::vector<std::string> env) {
    ChildOptions o;
    o.env = std::move(env);
    return o;
}

// A child process whose output is read line by line while it runs. Killed (SIGKILL)
// and reaped when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits for the next line starting with `prefix` and returns it; "" when the
    // program ends or the time runs out first.
    // Both end as soon as the program does; their deadlines are long, for a starved
    // machine, since a failure is all they add.
    std::string WaitFor(const std::string& prefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Reads everything up to the end and gives the exit status: 0-255 for an exit,
    // 128 + n for death by signal n.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(300));
    // Whether the program is still running (it has not ended); reads what it wrote.
    bool Running();
    void Kill();
    // Reads what the child writes, waiting up to `ms`; false once it has closed both
    // its outputs (it has ended).
    bool Read(int ms) { return Pump(ms); }

    const std::vector<std::string>& lines() const { return m_lines; }
    // The first line starting with `prefix`, or "".
    std::string Line(const std::string& prefix) const;
    // Every line read so far, and what the program wrote to stderr, for failure messages.
    std::string Transcript() const;

private:
    // Reads what is there, waiting up to `ms`; false once both pipes are closed.
    bool Pump(int ms);

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    std::string m_partial, m_stderr;
    std::vector<std::string> m_lines;
    std::size_t m_seen = 0; // lines already handed out by WaitFor
    std::optional<int> m_status;
};

// The command line of the test driver (the program's own code) running `steps`, one
// step per element, each passed whole as one argument: a step may hold any path as it
// is, spaces and quotes included ("waitfile:" + go.string(), "settext:1002:" + folder).
std::vector<std::string> InstallerSteps(const std::vector<std::string>& steps);
// The same from a string of steps separated by whitespace ("page:107 click:next"),
// split by lwtest::SplitSteps: a path with spaces in a step stays whole unless a part
// of it looks like a step itself, so steps built from paths are better given as a list.
std::vector<std::string> Installer(const std::string& steps);
// The environment entry that points the driver at an archive server.
std::string ArchiveUrlEnv(const std::string& url);

// ---- Archives ----

using lwtest::MakeZip;
using lwtest::Snapshot;
using lwtest::ZipEntry;

// Every file and folder below `folder`, named relative to it.
std::vector<ZipEntry> FolderEntries(const fs::path& folder);

// ---- The store ----

struct Value {
    DWORD type = 0;
    std::vector<BYTE> data; // as the store gives it back
    bool operator==(const Value&) const = default;
};
// Failure messages show the type and, for text, the text.
void PrintTo(const Value& v, std::ostream* os);
using Values = std::map<std::wstring, Value>;
// A string value as RegSetValueExW gets it: UTF-16 text with its terminator.
Value Text(const std::wstring& text, DWORD type = REG_SZ);
Value Dword(DWORD v);
// The text of a REG_SZ written by the installer, "" for anything else.
std::wstring TextOf(const Value& v);

// Every value of the host's key; `exists` (if given) says whether the key is there.
Values ReadKey(bool* exists = nullptr);
void Seed(const Values& values);

// The store's file under the current XDG_CONFIG_HOME.
fs::path StoreFile();
// The sqlite3 tool's command line for `db` and its commands (SQL or dot commands).
std::vector<std::string> SqliteTool(const fs::path& db, const std::vector<std::string>& commands);
// Runs it to the end; its standard output.
std::string Sqlite(const fs::path& db, const std::vector<std::string>& commands);

// The folder the Folder page proposed and created: the one entry of Documents/LWScript.
fs::path ProposedDestination(const fs::path& documents);

// The installer's private temporary folder and its archive under `tmp` (TMPDIR).
fs::path TempFolder(const fs::path& tmp);
fs::path TempArchive(const fs::path& tmp);

// The list in a dump line, check marks dropped: "items=a*,b,c" gives {"a", "b", "c"}.
std::vector<std::string> ListedItems(const std::string& dump);

// The data the installer writes for `file` in `folder`: "name","folder/file".
std::wstring ScriptData(const std::string& folder, const std::string& file);

} // namespace runs
