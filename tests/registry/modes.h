// Root passes every permission check, so a mode the user set means nothing to a test
// that runs as root (as builds in containers do). These make modes count for root too:
// in the calling thread, by taking the capabilities that override them out of its
// effective set for a scope; in a child, by starting it through setpriv without them.
// As any other user they change nothing.
#pragma once

#include <string>
#include <vector>

namespace regtest {

class ModesApply {
public:
    ModesApply();
    ~ModesApply(); // gives the capabilities back
    ModesApply(const ModesApply&) = delete;
    ModesApply& operator=(const ModesApply&) = delete;

    // Why modes cannot be made to count here, for this thread or for children; empty
    // when they do.
    const std::string& why() const { return m_why; }

private:
    std::string m_why;
    bool m_dropped = false;
};

// The command line that runs `argv` (argv[0] a full path, or found in PATH) with
// modes counting for it.
std::vector<std::string> WithModes(std::vector<std::string> argv);

} // namespace regtest
