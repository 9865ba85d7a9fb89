/*
 * Gives tests throwaway folders and environment variables that are put back on destruction, and
 * runs child processes while collecting their standard output. RunDriver splits its text for
 * RunDriverSteps, which picks a display platform and builds the command line. RunProgram then
 * spawns it, reads its output to the end and reaps it; RunCommand takes the same way with a shell
 * as the program. The environment is shared state: ScopedEnv changes it in place and
 * EnvironmentWith copies it at each run, so a child sees the scopes alive at that moment.
 */
#include "testsupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lwtest {

TempDir::TempDir(const std::filesystem::path& base) {
    // mkdtemp writes the real name over the six X's, so it needs a buffer of its own, and m_path
    // is taken from it afterwards.
    std::string tmpl = (base / "lwtest-XXXXXX").string();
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
        // The iterator enters a folder only on increment, so a mode 000 folder is opened up here
        // just in time to be walked. Links are left out because permissions() follows them and
        // would change a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // Copied before the change, since setenv may invalidate getenv's pointer. A variable that was
    // not set leaves m_old without a value, so the destructor unsets it rather than setting it to
    // "".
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

// m_dir is declared first: it is made under the old TMPDIR, and on destruction the variables are
// put back before the folder goes.
UserHome::UserHome()
    : m_home("HOME", m_dir.str()), m_config("XDG_CONFIG_HOME", m_dir.str() + "/.config"),
      m_tmp("TMPDIR", m_dir.str() + "/tmp"), m_docs("XDG_DOCUMENTS_DIR", std::nullopt) {
    std::filesystem::create_directories(documents());
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(tmp());
    // Needs the config folder made above, as WriteFile creates no folders. `$HOME` goes into the
    // file as text, unexpanded.
    WriteFile(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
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
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    // /b/tests/shell/prog becomes /b/tests/shell, then /b/tests, then /b.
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

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

namespace {

// Whether `word` begins a step of the driver (tests/driver/driver.cpp): one of its
// verbs, alone or before a colon.
bool BeginsStep(const std::string& word) {
    static const char* const kVerbs[] = {
        "page", "click", "press", "type",    "settext", "check", "uncheck", "pick",    "pickcancel",
        "key",  "dump",  "shot",  "boxshot", "boxopen", "sleep", "waitbox", "waitfile"};
    // Without a colon, find gives npos and the whole word is compared: "settext:1002:/x" gives
    // "settext", "b/go" stays "b/go".
    const std::string verb = word.substr(0, word.find(':'));
    return std::any_of(std::begin(kVerbs), std::end(kVerbs),
                       [&](const char* v) { return verb == v; });
}

bool IsSpace(char c) {
    // The cast keeps bytes above 0x7F, as in UTF-8 paths, from reaching isspace as negative
    // values.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::vector<std::string> SplitSteps(const std::string& text) {
    std::vector<std::string> steps;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = at;
        while (start < text.size() && IsSpace(text[start]))
            ++start;
        if (start == text.size())
            break;
        std::size_t end = start;
        while (end < text.size() && !IsSpace(text[end]))
            ++end;
        const std::string word = text.substr(start, end - start);
        // In "waitfile:/a b/go dump", "b/go" is no verb, so " b/go" joins the first step and
        // "dump" starts the second. The very first word is a step whatever it is, having nothing
        // to join.
        if (steps.empty() || BeginsStep(word))
            steps.push_back(word);
        else
            steps.back() += text.substr(at, end - at); // the whitespace before it too
        at = end;
    }
    return steps;
}

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

} // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env) {
    std::vector<std::string> entries = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e, name = NameOf(entry);
        // Whole names are compared, so HOME=/x drops the inherited HOME but keeps HOME2.
        if (std::none_of(env.begin(), env.end(),
                         [&](const std::string& mine) { return NameOf(mine) == name; }))
            entries.push_back(entry);
    }
    return entries;
}

std::vector<char*> CStringArray(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& dir) {
    ProgramRun r;
    if (argv.empty())
        return r;
    std::vector<std::string> args = argv, entries = EnvironmentWith(env);
    std::vector<char*> argp = CStringArray(args), envp = CStringArray(entries);

    int out[2];
    // Both ends close at exec, while the dup2 copy on the child's standard output stays open.
    // Another program started meanwhile thus cannot hold the write end and delay the end of file.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // The status a shell gives for a command it cannot find; an empty argv or a failed pipe
        // leaves -1.
        r.status = 127;
        return r;
    }
    char buf[8192];
    // Reading ends only when no write end is open, hence the parent's close above. Waiting for the
    // child first could hang both once its output filled the pipe.
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

ProgramRun RunCommand(const std::string& command) {
    return RunProgram({"/bin/sh", "-c", command});
}

std::string Python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::vector<std::string> DriverCommand(const std::vector<std::string>& steps) {
    std::vector<std::string> argv{(BuildDir() / "driver" / "LWScriptInstaller").string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
}

ProgramRun RunDriverSteps(const std::vector<std::string>& env,
                          const std::vector<std::string>& steps) {
    std::vector<std::string> all = env;
    // A platform named in `env` wins; one set only in this process's environment is replaced by
    // the entry added here.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return NameOf(e) == "QT_QPA_PLATFORM"; }))
        all.push_back("QT_QPA_PLATFORM=offscreen");
    return RunProgram(DriverCommand(steps), all);
}

ProgramRun RunDriver(const std::string& env, const std::string& steps) {
    return RunDriverSteps(Words(env), SplitSteps(steps));
}

} // namespace lwtest
