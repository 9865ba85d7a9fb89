/*
 * Runs a program as a child process for whole-program tests, and prepares or inspects the registry
 * store, archives and folders it works on. Child forks and executes the command with stdout and
 * stderr on pipes; Pump is the one place that reads them, and WaitFor, Wait and Running call it to
 * move data into m_lines and m_stderr. m_status stays empty until Wait has reaped the process, and
 * Kill and the destructor rely on that. The store functions hold a value as its type plus raw
 * bytes, and convert strings to and from wchar_t around the registry calls.
 */
#include "runsupport.h"

#include "cstring.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

namespace runs {

// ---- Child processes ----

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    // Everything the child needs is made before fork: after it, only plain system calls.
    std::vector<std::string> given = options.env;
    // A platform the caller names in options.env wins; offscreen is only the default.
    if (std::none_of(given.begin(), given.end(),
                     [](const std::string& e) { return e.rfind("QT_QPA_PLATFORM=", 0) == 0; }))
        given.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<std::string> argCopy = argv, env = lwtest::EnvironmentWith(given);
    // These arrays hold bare pointers and own no text, so argCopy and env must stay alive and
    // unchanged until execve.
    std::vector<char*> args = lwtest::CStringArray(argCopy), envp = lwtest::CStringArray(env);

    // O_CLOEXEC closes these descriptors at exec, while the copies made by dup2 stay open. The
    // program thus holds the write ends only as its stdout and stderr, and no other program
    // started meanwhile keeps a pipe from reaching its end.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string dir = options.dir.string();
    rlimit limit{};
    if (options.fileSizeLimit)
        limit = {*options.fileSizeLimit, *options.fileSizeLimit};
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (options.fileSizeLimit) {
            // With the signal's default action: the program must ignore it by itself.
            ::signal(SIGXFSZ, SIG_DFL);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Dropping from the bounding set leaves the current capabilities alone and takes effect at
        // execve, so the chdir below still runs with root's access.
        if (options.modesBindRoot && ::geteuid() == 0 &&
            (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            static const char kMessage[] = "cannot drop CAP_DAC_OVERRIDE\n";
            // Plain write and _exit: stdio and exit could flush buffers or run exit handlers
            // copied from the parent. The size leaves out the terminating zero.
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            ::_exit(126);
        }
        // This comes before execve, so a relative program path is looked up from the new folder.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            static const char kMessage[] = "cannot enter the working folder\n";
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            ::_exit(127);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; with one still open, read would never report the
    // end and Pump would never return false.
    m_out = out[0];
    m_err = err[0];
}

Child::~Child() {
    // No status means the process was not reaped, so the pid is still ours. Killing first keeps
    // waitpid from blocking on a program that would run on.
    if (!m_status) {
        Kill();
        int st = 0;
        ::waitpid(m_pid, &st, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
    if (m_err >= 0)
        ::close(m_err);
}

// Does one poll and at most one read of up to 4096 bytes per pipe, so callers loop to get
// everything.
bool Child::Pump(int ms) {
    std::vector<pollfd> fds;
    if (m_out >= 0)
        fds.push_back({m_out, POLLIN, 0});
    if (m_err >= 0)
        fds.push_back({m_err, POLLIN, 0});
    if (fds.empty())
        return false;
    // A timeout or an interrupted poll says nothing about the pipes, so the caller is told to go
    // on.
    if (::poll(fds.data(), fds.size(), ms) <= 0)
        return true;
    for (const pollfd& p : fds) {
        // POLLHUP is reported without being asked for, so a pipe closed with nothing left to read
        // also gets to read, which returns 0.
        if (!p.revents)
            continue;
        char buf[4096];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        bool isOut = p.fd == m_out;
        // End of output and a read error are treated alike. The -1 leaves this pipe out of the
        // next poll and tells the destructor not to close it again.
        if (n <= 0) {
            ::close(p.fd);
            (isOut ? m_out : m_err) = -1;
            continue;
        }
        if (!isOut) {
            m_stderr.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        m_partial.append(buf, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line: "ab\ncd" adds the line "ab" and keeps "cd"
        // until its newline arrives.
        for (std::size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
    }
    return true;
}

std::string Child::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines that do not match are passed over for good. With "a1", "b1", "a2", waiting for "b"
        // gives "b1", and waiting for "a" after that gives "a2"; Line still finds "a1".
        for (; m_seen < m_lines.size(); ++m_seen)
            if (m_lines[m_seen].rfind(prefix, 0) == 0)
                return m_lines[m_seen++];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Pump returns false only if both pipes were closed before the call, so lines from the
        // last read have been searched by then.
        if (left.count() <= 0 || !Pump(static_cast<int>(std::min<long>(left.count(), 100))))
            return "";
    }
}

int Child::Wait(std::chrono::milliseconds timeout) {
    if (m_status)
        return *m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output is drained before waitpid: a child blocked on a full pipe would never end.
    while (Pump(100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end in time\n" << Transcript();
            Kill();
            // Moves the deadline out of reach so that the failure is reported once, while the loop
            // reads what the killed program had already written.
            deadline = std::chrono::steady_clock::time_point::max();
        }
    }
    int st = 0;
    while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3, and death by SIGKILL (9) gives 137. Storing the result lets Wait be
    // called again without a second waitpid.
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return *m_status;
}

bool Child::Running() {
    Pump(0);
    if (m_status)
        return false;
    // Looks without reaping it: Wait still collects the status and the rest of the output.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also succeeds when the child has not ended, and then si_pid is 0.
    return info.si_pid == 0;
}

// Once reaped, the pid may belong to another process, so no signal is sent. Kill does not reap;
// Wait or the destructor does.
void Child::Kill() {
    if (!m_status)
        ::kill(m_pid, SIGKILL);
}

std::string Child::Line(const std::string& prefix) const {
    for (const std::string& l : m_lines)
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

std::string Child::Transcript() const {
    std::string all;
    for (const std::string& l : m_lines)
        all += l + "\n";
    if (!m_stderr.empty())
        all += "--- stderr ---\n" + m_stderr;
    return all;
}

std::vector<std::string> InstallerSteps(const std::vector<std::string>& steps) {
    return lwtest::DriverCommand(steps);
}

std::vector<std::string> Installer(const std::string& steps) {
    return InstallerSteps(lwtest::SplitSteps(steps));
}

std::string ArchiveUrlEnv(const std::string& url) {
    return "LWTEST_ARCHIVE_URL=" + url;
}

// ---- Archives ----

std::vector<ZipEntry> FolderEntries(const fs::path& folder) {
    std::vector<ZipEntry> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Names use '/' as archives do, and a folder is marked by a trailing one: a file b.txt in
        // a gives "a/" and "a/b.txt".
        std::string rel = e.path().lexically_relative(folder).generic_string();
        if (e.is_directory())
            entries.push_back({rel + "/", {}});
        else
            entries.push_back({rel, lwtest::ReadFile(e.path())});
    }
    return entries;
}

// ---- The store ----

namespace {

bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The store hands string data out as wchar_t; the values here keep UTF-16LE bytes.
std::vector<BYTE> FromStoreChars(const std::wstring& chars) {
    std::vector<BYTE> bytes;
    for (wchar_t c : chars) {
        // Low byte first: L'A' (0x41) becomes 0x41, 0x00.
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
    }
    return bytes;
}

} // namespace

Value Text(const std::wstring& text, DWORD type) {
    // The terminator counts as data: L"ab" gives 6 bytes and an empty text 2.
    return {type, FromStoreChars(text + L'\0')};
}

void PrintTo(const Value& v, std::ostream* os) {
    *os << "type " << v.type << ": ";
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
        std::wstring chars;
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
            chars += static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8));
        // Zeros are made visible, so a missing or extra terminator shows up in a failure message:
        // Text(L"ab") prints as "ab|".
        for (wchar_t& c : chars)
            if (c == L'\0')
                c = L'|';
        *os << '"' << lw::ToUtf8(chars) << '"';
    } else {
        *os << v.data.size() << " bytes";
    }
}

Value Dword(DWORD d) {
    // Little-endian whatever the machine: 0x01020304 is kept as 04 03 02 01.
    return {REG_DWORD,
            {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
             static_cast<BYTE>(d >> 24)}};
}

std::wstring TextOf(const Value& v) {
    // Needing at least two bytes also makes sure that text is not empty when back() is called
    // below.
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2)
        return L"";
    std::wstring text;
    for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
        text += static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8));
    // A whole value ends with exactly one terminator, its last character.
    if (text.back() != L'\0' || text.find(L'\0') != text.size() - 1)
        return L"";
    text.pop_back();
    return text;
}

Values ReadKey(bool* exists) {
    Values out;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
    if (exists)
        *exists = rc == ERROR_SUCCESS;
    // A missing key is a normal result and gives an empty map; another error fails the test as
    // well.
    if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
        return out;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set anew for each value, since the call replaces the buffer's capacity with the length
        // of the name. Passing no data buffer asks for the type and size only.
        DWORD length = 256;
        DWORD type = 0, size = 0;
        rc = RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS)
            break;
        Value v;
        v.type = type;
        if (IsString(type)) {
            // The store counts two bytes per character, though wchar_t is wider on Linux: size 6
            // means three characters, the terminator included if it was stored.
            std::wstring chars(size / 2, L'\0');
            rc = RegQueryValueExW(key, name, nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(chars.data()), &size);
            v.data = FromStoreChars(chars);
        } else {
            v.data.resize(size);
            rc = RegQueryValueExW(key, name, nullptr, nullptr, v.data.data(), &size);
        }
        EXPECT_EQ(rc, ERROR_SUCCESS);
        out[name] = v;
    }
    RegCloseKey(key);
    return out;
}

void Seed(const Values& values) {
    HKEY key = nullptr;
    // ASSERT_EQ leaves only this function, so the calling test runs on. An existing key is opened
    // as it is, and values not named in the map stay.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, v] : values) {
        if (IsString(v.type)) {
            // Back to the store's wchar_t form, the terminator included.
            std::wstring chars;
            for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
                chars += static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8));
            EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, v.type,
                                     reinterpret_cast<const BYTE*>(chars.data()),
                                     static_cast<DWORD>(chars.size() * 2)),
                      ERROR_SUCCESS);
        } else {
            EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, v.type, v.data.data(),
                                     static_cast<DWORD>(v.data.size())),
                      ERROR_SUCCESS);
        }
    }
    RegCloseKey(key);
}

fs::path StoreFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return fs::path(config ? config : "") / "registry" / "user.db";
}

std::vector<std::string> SqliteTool(const fs::path& db, const std::vector<std::string>& commands) {
    // Waits for a writer as the program does, so that a test reading the store
    // while the host or the installer writes it never fails with "locked".
    std::vector<std::string> argv{"/usr/bin/sqlite3", "-batch", "-cmd", ".timeout 30000",
                                  db.string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return argv;
}

std::string Sqlite(const fs::path& db, const std::vector<std::string>& commands) {
    Child tool(SqliteTool(db, commands));
    // A failing tool marks the test as failed, but what it printed is still returned.
    EXPECT_EQ(tool.Wait(), 0) << tool.Transcript();
    std::string out;
    for (const std::string& l : tool.lines())
        out += l + "\n";
    return out;
}

fs::path ProposedDestination(const fs::path& documents) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing folder gives no entries instead of an exception. None or
    // several entries both yield an empty path, so a caller never gets an arbitrary one.
    for (const auto& e : fs::directory_iterator(documents / "LWScript", ec))
        found.push_back(e.path());
    return found.size() == 1 ? found[0] : fs::path();
}

fs::path TempFolder(const fs::path& tmp) {
    return tmp / ("LWScriptInstaller-" + std::to_string(::getuid()));
}

fs::path TempArchive(const fs::path& tmp) {
    return TempFolder(tmp) / "LWScript.zip";
}

std::vector<std::string> ListedItems(const std::string& dump) {
    std::vector<std::string> items;
    std::size_t at = dump.find("|items=");
    if (at == std::string::npos)
        return items;
    // 7 is the length of "|items=". The list runs to the next '|' or, without one, to the end of
    // the dump; an empty list gives no items.
    std::string list = dump.substr(at + 7);
    list = list.substr(0, list.find('|'));
    std::stringstream s(list);
    for (std::string item; std::getline(s, item, ',');) {
        if (!item.empty() && item.back() == '*')
            item.pop_back();
        items.push_back(item);
    }
    return items;
}

std::wstring ScriptData(const std::string& folder, const std::string& file) {
    // Only the last extension goes: "a.b.js" in "/d" gives "a.b","/d/a.b.js". Without a dot, rfind
    // returns npos and the whole name is kept.
    std::string display = file.substr(0, file.rfind('.'));
    return lw::FromUtf8("\"" + display + "\",\"" + folder + "/" + file + "\"");
}

} // namespace runs
