// Child processes for the registry suite: the tools under test, and a sqlite3 shell
// that acts as another process working on the same store.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace regtest {

struct ChildResult {
    int exitCode = -1; // -1 when the child did not exit normally
    int signal = 0;    // the signal that ended it, if any
    std::string out, err;
};

// Runs argv[0] (searched in PATH) with `input` on its standard input; waits for it.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input = "");

// A sqlite3 shell on a database, fed lines over a pipe while it runs.
class SqliteShell {
public:
    explicit SqliteShell(const std::filesystem::path& db);
    ~SqliteShell(); // ends its input and waits for it
    SqliteShell(const SqliteShell&) = delete;
    SqliteShell& operator=(const SqliteShell&) = delete;

    void Send(const std::string& lines);
    // Starts a write transaction and returns once the shell holds the write lock.
    bool HoldWriteLock();

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::filesystem::path m_flag;
};

} // namespace regtest
