// The registry of registry.h on SQLite.
//
// Layout of the file: a table of keys (each row names its parent; the root row, id 1,
// is HKEY_CURRENT_USER) and a table of values. Names are kept as written and, beside
// them, in a case-folded form that the unique constraints and look-ups use. Key ids
// are never reused (AUTOINCREMENT), so a handle to a deleted key cannot come to point
// at a key created later under the same path.
#include "registry.h"

#include "cstring.h"
#include "errors.h"
#include "storewait.h"

#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Id = sqlite3_int64;
constexpr Id kRootId = 1;
constexpr int kSchemaVersion = 1;

std::atomic<int> g_busyTimeoutMs{lw::kRegistryBusyTimeoutMs};

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  UNIQUE(parent, fold));
INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');
CREATE TABLE vals(
  key INTEGER NOT NULL REFERENCES keys(id),
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold));
PRAGMA user_version = 1;
)sql";

// Each key's values and subkeys in the order they were written (SQLite appends the
// rowid to an index), so that enumeration seeks instead of counting from the start.
// New stores get them with the tables; stores made before they existed, when next
// opened for writing.
constexpr const char* kOrderIndexes = R"sql(
CREATE INDEX IF NOT EXISTS vals_order ON vals(key);
CREATE INDEX IF NOT EXISTS keys_order ON keys(parent);
)sql";

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// ---- Names ----

// Case folding by Unicode's rules, independent of the process's locale, so that the
// installer, the host and the tools agree on which names are the same.
// A lone surrogate (an escaped byte of a file name) is kept as it is: Qt would make it
// U+FFFD or '?', and names differing only in such a byte would then be one name.
std::string FoldName(std::wstring_view name) {
    std::wstring folded;
    auto fold = [&folded](std::wstring_view text) {
        QString q = QString::fromStdU16String(lw::ToUtf16(text)).toCaseFolded();
        folded += lw::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(q.utf16()),
                                                    static_cast<std::size_t>(q.size())));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] >= 0xD800 && name[i] <= 0xDFFF) {
            fold(name.substr(start, i - start));
            folded += name[i];
            start = i + 1;
        }
    }
    fold(name.substr(start));
    return lw::ToUtf8(folded);
}

struct PathElement {
    std::string name;
    std::string fold;
};

// Splits a key path at '\'. One trailing '\' is tolerated; any other empty element is not.
LSTATUS SplitPath(LPCWSTR path, std::vector<PathElement>* out) {
    out->clear();
    std::wstring_view rest = path ? path : L"";
    if (!rest.empty() && rest.back() == L'\\')
        rest.remove_suffix(1);
    if (rest.empty())
        return path && path[0] == L'\\' ? ERROR_BAD_PATHNAME : ERROR_SUCCESS;
    while (true) {
        std::size_t sep = rest.find(L'\\');
        std::wstring_view element = rest.substr(0, sep);
        if (element.empty())
            return ERROR_BAD_PATHNAME;
        out->push_back({lw::ToUtf8(element), FoldName(element)});
        if (sep == std::wstring_view::npos)
            return ERROR_SUCCESS;
        rest.remove_prefix(sep + 1);
    }
}

// ---- String data: the caller's wchar_t, counted 2 bytes each, stored as UTF-16LE ----

std::string EncodeStringData(const BYTE* data, DWORD size) {
    std::wstring chars(size / 2, L'\0');
    if (!chars.empty())
        std::memcpy(chars.data(), data, chars.size() * sizeof(wchar_t));
    std::u16string utf16 = lw::ToUtf16(chars);
    std::string bytes;
    bytes.reserve(utf16.size() * 2);
    for (char16_t c : utf16) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// An odd trailing byte (only a foreign writer can leave one) is dropped.
std::wstring DecodeStringData(const void* blob, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(blob);
    std::u16string utf16(bytes / 2, u'\0');
    for (std::size_t i = 0; i < utf16.size(); ++i)
        utf16[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return lw::FromUtf16(utf16);
}

// Hands stored data to a caller with the size-then-data convention of RegQueryValueExW.
LSTATUS DeliverData(DWORD type, const void* blob, std::size_t blobSize, LPDWORD typeOut,
                    LPBYTE data, LPDWORD size) {
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    if (typeOut)
        *typeOut = type;
    std::wstring text;
    const void* source = blob;
    std::size_t copyBytes = blobSize;
    std::size_t reported = blobSize;
    if (IsStringType(type)) {
        text = DecodeStringData(blob, blobSize);
        source = text.data();
        copyBytes = text.size() * sizeof(wchar_t);
        reported = text.size() * 2;
    }
    if (reported > 0xFFFFFFFFu)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!size)
        return ERROR_SUCCESS;
    if (data) {
        if (*size < reported) {
            *size = static_cast<DWORD>(reported);
            return ERROR_MORE_DATA;
        }
        if (copyBytes)
            std::memcpy(data, source, copyBytes);
    }
    *size = static_cast<DWORD>(reported);
    return ERROR_SUCCESS;
}

// Copies a name with its terminator into a caller's buffer counted in characters.
LSTATUS DeliverName(const std::wstring& name, LPWSTR buffer, LPDWORD length) {
    if (!buffer || !length)
        return ERROR_INVALID_PARAMETER;
    if (*length < name.size() + 1) {
        *length = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// ---- SQLite ----

// The codes that say something about the store's file itself (not about a key or a
// value in it): their boxes name the file, since the texts alone do not say which.
LSTATUS NameStore(LSTATUS code, const std::string& file) {
    if (file.empty())
        return code;
    std::wstring name = lw::FromUtf8(file);
    switch (code) {
    case ERROR_LOCK_VIOLATION:
        // The code's text speaks of "a portion of the file": say which file, and why.
        lw::SetErrorDetail(ERROR_LOCK_VIOLATION,
                           L"Another program holds the settings store " + name + L".");
        break;
    case ERROR_BADDB:
        lw::SetErrorDetail(ERROR_BADDB, L"The settings store " + name +
                                            L" is damaged or is not a settings store.");
        break;
    case ERROR_ACCESS_DENIED:
        lw::SetErrorDetail(ERROR_ACCESS_DENIED,
                           L"The settings store " + name + L", or its folder, may not be written.");
        break;
    case ERROR_SUCCESS:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_KEY_DELETED:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_MORE_DATA:
    case ERROR_NO_MORE_ITEMS:
    case ERROR_BAD_PATHNAME:
        break;
    default:
        lw::SetErrorDetail(static_cast<DWORD>(code), L"The settings store is " + name + L".");
        break;
    }
    return code;
}

// The main file of a connection, as SQLite names it ("" for none).
std::string FileOf(sqlite3* db) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    return file ? std::string(file) : std::string();
}

LSTATUS ErrorFromSqlite(sqlite3* db, int rc) {
    int sysErr = db ? sqlite3_system_errno(db) : 0;
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return NameStore(ERROR_LOCK_VIOLATION, FileOf(db));
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return NameStore(ERROR_ACCESS_DENIED, FileOf(db));
    case SQLITE_FULL:
        return NameStore(ERROR_DISK_FULL, FileOf(db));
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
        DWORD mapped = sysErr ? Win32ErrorFromErrno(sysErr) : ERROR_INVALID_FUNCTION;
        if (mapped != ERROR_INVALID_FUNCTION)
            return NameStore(static_cast<LSTATUS>(mapped), FileOf(db));
        if ((rc & 0xFF) == SQLITE_CANTOPEN)
            return NameStore(ERROR_CANTOPEN, FileOf(db));
        return NameStore(rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ ? ERROR_CANTREAD
                                                                                  : ERROR_CANTWRITE,
                         FileOf(db));
    }
    default:
        // Not a store (SQLITE_NOTADB), damaged (SQLITE_CORRUPT), or a database whose
        // tables are not ours (SQLITE_ERROR, SQLITE_CONSTRAINT).
        return NameStore(ERROR_BADDB, FileOf(db));
    }
}

// One connection to the store file. Handles opened from one another share it; its
// mutex keeps one call's statements (and transaction) together.
struct Store {
    sqlite3* db = nullptr;
    std::mutex mutex;
    // Opened for reading only: the user made the file or its folder read-only.
    bool readOnly = false;
    // Whether the indexes that keep each key's values and subkeys in their order exist
    // (a read-only store written by an older build may lack them).
    bool ordered = false;
    // -wal and -shm files that this read-only connection had SQLite make; removed at
    // close, so that nothing is left with a mode the user did not set.
    std::vector<std::string> madeHere;
    // Prepared statements kept for the connection's life, by their SQL text (always a
    // literal). One in use is out of the map, so two uses of a text never share one.
    std::unordered_map<const char*, sqlite3_stmt*> statements;
    // The busy handler's state: how long a wait may last, and when the current one began.
    std::chrono::milliseconds busyTimeout{lw::kRegistryBusyTimeoutMs};
    std::chrono::steady_clock::time_point waitStart;
    ~Store() {
        for (auto& [sql, statement] : statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(db);
        for (const std::string& file : madeHere)
            ::unlink(file.c_str());
    }
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    // A statement of the store's cache (prepared on first use): for the calls made once
    // per value, where preparing would cost more than running.
    Statement(Store& store, const char* sql) : m_db(store.db), m_store(&store), m_sql(sql) {
        auto it = store.statements.find(sql);
        if (it != store.statements.end()) {
            m_stmt = it->second;
            store.statements.erase(it);
            m_rc = SQLITE_OK;
        } else {
            m_rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
        }
    }
    ~Statement() {
        if (m_store && m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
            if (m_store->statements.emplace(m_sql, m_stmt).second)
                return;
        }
        sqlite3_finalize(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_rc == SQLITE_OK; }
    LSTATUS error() const { return ErrorFromSqlite(m_db, m_rc); }

    Statement& bind(int i, Id v) {
        Check(sqlite3_bind_int64(m_stmt, i, v));
        return *this;
    }
    Statement& bind(int i, const std::string& text) {
        Check(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int i, const std::string& bytes) {
        // A zero-length blob must still be a blob, never NULL.
        Check(bytes.empty() ? sqlite3_bind_zeroblob(m_stmt, i, 0)
                            : sqlite3_bind_blob(m_stmt, i, bytes.data(),
                                                static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (also remembered for error()).
    int step() {
        if (m_rc != SQLITE_OK)
            return m_rc;
        int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            m_rc = rc;
        return rc;
    }

    Id columnId(int i) const { return sqlite3_column_int64(m_stmt, i); }
    std::wstring columnText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
        return lw::FromUtf8(p ? std::string_view(p, sqlite3_column_bytes(m_stmt, i)) : "");
    }
    const void* columnBlob(int i) const { return sqlite3_column_blob(m_stmt, i); }
    std::size_t columnBytes(int i) const {
        return static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i));
    }

private:
    void Check(int rc) {
        if (m_rc == SQLITE_OK && rc != SQLITE_OK)
            m_rc = rc;
    }

    sqlite3* m_db;
    Store* m_store = nullptr;
    const char* m_sql = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

LSTATUS Exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return ErrorFromSqlite(db, rc);
}

// A write transaction, taken at once (BEGIN IMMEDIATE) so that it waits for another
// writer through the busy timeout instead of failing half-way; rolled back unless
// committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* db) : m_db(db) {
        m_status = Exec(db, "BEGIN IMMEDIATE");
        m_open = m_status == ERROR_SUCCESS;
    }
    ~WriteTransaction() {
        if (m_open)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    LSTATUS status() const { return m_status; }
    LSTATUS Commit() {
        LSTATUS rc = Exec(m_db, "COMMIT");
        if (rc == ERROR_SUCCESS)
            m_open = false;
        return rc;
    }

private:
    sqlite3* m_db;
    LSTATUS m_status;
    bool m_open;
};

// A read transaction: the statements of one call see one state of the store.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : m_db(db) { m_status = Exec(db, "BEGIN"); }
    ~ReadTransaction() {
        if (m_status == ERROR_SUCCESS)
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    LSTATUS status() const { return m_status; }

private:
    sqlite3* m_db;
    LSTATUS m_status;
};

// ---- Where the store lives ----

std::optional<std::string> ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config";
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.config";
    return std::nullopt;
}

// mkdir -p with mode 0700 for the folders it makes.
LSTATUS MakeFolders(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        LSTATUS rc = MakeFolders(path.substr(0, slash));
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    return ERROR_SUCCESS;
}

LSTATUS PrepareSchema(sqlite3* db) {
    auto version = [db](int* out) -> LSTATUS {
        Statement s(db, "PRAGMA user_version");
        if (s.step() != SQLITE_ROW)
            return s.error();
        *out = static_cast<int>(s.columnId(0));
        return ERROR_SUCCESS;
    };
    int v = 0;
    if (LSTATUS rc = version(&v))
        return rc;
    if (v == kSchemaVersion)
        return ERROR_SUCCESS;
    if (v != 0)
        return ERROR_BADDB;
    // A new store: create the tables, unless another process has just done so.
    WriteTransaction txn(db);
    if (txn.status())
        return txn.status();
    if (LSTATUS rc = version(&v))
        return rc;
    if (v == kSchemaVersion)
        return ERROR_SUCCESS;
    Statement tables(db, "SELECT count(*) FROM sqlite_master");
    if (tables.step() != SQLITE_ROW)
        return tables.error();
    if (v != 0 || tables.columnId(0) != 0)
        return ERROR_BADDB; // someone else's database
    if (LSTATUS rc = Exec(db, kSchema))
        return rc;
    if (LSTATUS rc = Exec(db, kOrderIndexes))
        return rc;
    return txn.Commit();
}

// Whether this process may write `path`, judged as open() would (effective ids).
bool MayWrite(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// SQLite makes the -wal and -shm files with the store file's mode, so a read-only store
// that was once opened leaves them read-only behind, and every writer then fails with
// "access denied" after the user has made the store writable again. When the store and
// its folder are writable, such files of ours get the store's mode back. (A chmod, not a
// removal: another process may be using them.)
void RestoreSideFileModes(const std::string& path) {
    struct stat db;
    if (::stat(path.c_str(), &db) != 0)
        return;
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = path + suffix;
        struct stat st;
        if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            !MayWrite(side))
            ::chmod(side.c_str(), db.st_mode & 0666);
    }
}

// A path as the path of an SQLite URI: every byte other than a few plain ones escaped.
std::string UriPath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Opens a store that this process may not write, without making any file. With no
// write-ahead log beside it, the file holds everything: "immutable" reads it without
// the -wal and -shm files. A log left by a writer holds committed data and must be
// read, which takes a -shm file; one that this connection makes is removed at close.
// When there is none and the folder is read-only, the log cannot be read at all.
LSTATUS OpenReadOnly(const std::string& path, const std::string& folder, Store* store) {
    struct stat st;
    std::string wal = path + "-wal", shm = path + "-shm";
    bool log = ::stat(wal.c_str(), &st) == 0 && st.st_size > 0;
    if (log && ::lstat(shm.c_str(), &st) != 0) {
        if (!MayWrite(folder))
            return ERROR_ACCESS_DENIED;
        store->madeHere.push_back(shm);
    }
    std::string uri = "file:" + UriPath(path) + (log ? "?mode=ro" : "?mode=ro&immutable=1");
    int rc =
        sqlite3_open_v2(uri.c_str(), &store->db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    return ErrorFromSqlite(store->db, rc);
}

// Gives a store the indexes of kOrderIndexes if it lacks them, and says whether it has
// them. A store that cannot take them now (read-only, locked) is used without.
bool EnsureOrderIndexes(Store* store) {
    Statement count(store->db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                               "name IN ('vals_order', 'keys_order')");
    if (count.step() == SQLITE_ROW && count.columnId(0) == 2)
        return true;
    if (store->readOnly)
        return false;
    return Exec(store->db, kOrderIndexes) == ERROR_SUCCESS;
}

// Puts the store in WAL mode. A new store's switch needs the file to itself, and
// SQLite answers a connection that would wait for another one's switch with "busy" at
// once (it does not ask the busy handler where two waiters could deadlock), so when
// several connections open a new store together the switch is tried again for as long
// as a writer would wait.
LSTATUS SwitchToWal(Store* store) {
    const auto until = std::chrono::steady_clock::now() + store->busyTimeout;
    for (;;) {
        Statement wal(store->db, "PRAGMA journal_mode=WAL");
        int rc = wal.step();
        if (rc == SQLITE_ROW)
            return ERROR_SUCCESS;
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until ||
            (lw_store_wait_tick && lw_store_wait_tick()))
            return wal.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// SQLite's busy handler: retries every few milliseconds until the store's busy timeout
// has passed since the wait began. Between the retries the layer may keep the windows
// painted, and a termination request ends the wait at once (the write then fails as
// one that met a held store does).
int WaitWhileBusy(void* context, int count) {
    auto* store = static_cast<Store*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        store->waitStart = now;
    const auto left = store->waitStart + store->busyTimeout - now;
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    if (lw_store_wait_tick && lw_store_wait_tick())
        return 0;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    return 1;
}

// Opens a connection to the current user's store. With `create` false, a missing store
// file gives ERROR_FILE_NOT_FOUND and nothing is created. A store that this process may
// not write (the file, or the folder where SQLite keeps its -wal and -shm files) is
// opened for reading: reads work and writes fail with ERROR_ACCESS_DENIED, and no file
// is left behind, so that the store works again once the user restores its mode.
LSTATUS OpenStoreAt(const std::string& folder, const std::string& path, bool create,
                    std::shared_ptr<Store>* out) {
    if (create) {
        if (LSTATUS rc = MakeFolders(folder))
            return rc;
        // Made here rather than by SQLite so that it is private from the start.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else {
            int err = errno;
            struct stat st;
            bool readOnlyStore =
                (err == EACCES || err == EPERM || err == EROFS) && ::stat(path.c_str(), &st) == 0;
            if (!readOnlyStore)
                return static_cast<LSTATUS>(Win32ErrorFromErrno(err));
        }
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    }
    auto store = std::make_shared<Store>();
    store->readOnly = !MayWrite(path) || !MayWrite(folder);
    if (store->readOnly) {
        if (LSTATUS rc = OpenReadOnly(path, folder, store.get()))
            return rc;
    } else {
        RestoreSideFileModes(path);
        int rc = sqlite3_open_v2(path.c_str(), &store->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK)
            return ErrorFromSqlite(store->db, rc);
    }
    sqlite3_extended_result_codes(store->db, 1);
    store->busyTimeout = std::chrono::milliseconds(g_busyTimeoutMs.load());
    sqlite3_busy_handler(store->db, WaitWhileBusy, store.get());
    // WAL lets the host read while we write; NORMAL sync keeps every commit whole
    // across a crash of the process, as the Windows registry's lazy flush does.
    if (!store->readOnly)
        if (LSTATUS e = SwitchToWal(store.get()))
            return e;
    if (LSTATUS e = Exec(store->db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL"))
        return e;
    if (LSTATUS e = PrepareSchema(store->db))
        return e;
    store->ordered = EnsureOrderIndexes(store.get());
    *out = std::move(store);
    return ERROR_SUCCESS;
}

LSTATUS OpenStore(bool create, std::shared_ptr<Store>* out) {
    std::optional<std::string> config = ConfigHome();
    if (!config)
        return ERROR_PATH_NOT_FOUND;
    std::string folder = *config + "/registry";
    std::string path = folder + "/user.db";
    LSTATUS rc = OpenStoreAt(folder, path, create, out);
    // A store that is not there yet is no failure of the store's file.
    bool missing = !create && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
    return missing ? rc : NameStore(rc, path);
}

// ---- Key handles ----

// Where a handle's last enumeration call stopped: the row it found at `index`, and the
// store's data version then. A change to the store since, through any handle or
// process, makes it stale; the next call then counts from the start again.
struct EnumCursor {
    bool valid = false;
    unsigned dataVersion = 0;
    DWORD index = 0;
    Id rowid = 0;
};

struct Cursors {
    EnumCursor values, keys;
};

struct KeyRef {
    std::shared_ptr<Store> store;
    Id id = 0;
    REGSAM access = 0;
    // The handle's own cursors (used under the store's mutex); none for the predefined
    // root, whose every call opens its own connection.
    std::shared_ptr<Cursors> cursors;
};

class HandleTable {
public:
    HKEY Add(KeyRef ref) {
        std::lock_guard lock(m_mutex);
        // Handle values are never reused; multiples of 4, they never equal the odd
        // predefined root.
        m_next += 4;
        auto value = m_next;
        ref.cursors = std::make_shared<Cursors>();
        m_keys.emplace(value, std::make_shared<KeyRef>(std::move(ref)));
        return reinterpret_cast<HKEY>(value);
    }
    std::shared_ptr<KeyRef> Find(HKEY key) {
        std::lock_guard lock(m_mutex);
        auto it = m_keys.find(reinterpret_cast<std::uintptr_t>(key));
        return it == m_keys.end() ? nullptr : it->second;
    }
    bool Remove(HKEY key) {
        std::lock_guard lock(m_mutex);
        return m_keys.erase(reinterpret_cast<std::uintptr_t>(key)) > 0;
    }

private:
    std::mutex m_mutex;
    std::uintptr_t m_next = 0x10000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KeyRef>> m_keys;
};

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

// Resolves a handle to its key. The predefined root opens a connection for the call;
// `create` says whether a missing store may be created for it.
LSTATUS Resolve(HKEY key, bool create, KeyRef* out) {
    if (key == HKEY_CURRENT_USER) {
        out->id = kRootId;
        out->access = KEY_ALL_ACCESS;
        return OpenStore(create, &out->store);
    }
    std::shared_ptr<KeyRef> ref = Handles().Find(key);
    if (!ref)
        return ERROR_INVALID_HANDLE;
    *out = *ref;
    return ERROR_SUCCESS;
}

// Whether the key still exists (another process may have deleted it).
LSTATUS KeyExists(Store& store, Id id, bool* exists) {
    Statement s(store, "SELECT 1 FROM keys WHERE id = ?1");
    s.bind(1, id);
    int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return s.error();
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

LSTATUS FindChild(Store& store, Id parent, const std::string& fold, std::optional<Id>* child) {
    Statement s(store, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    s.bind(1, parent).bind(2, fold);
    int rc = s.step();
    if (rc == SQLITE_ROW)
        *child = s.columnId(0);
    else if (rc == SQLITE_DONE)
        child->reset();
    else
        return s.error();
    return ERROR_SUCCESS;
}

// Walks `path` down from `start` without creating anything.
LSTATUS WalkExisting(Store& store, Id start, const std::vector<PathElement>& path, Id* out) {
    Id current = start;
    if (path.empty()) {
        bool exists = false;
        if (LSTATUS rc = KeyExists(store, start, &exists))
            return rc;
        if (!exists)
            return ERROR_FILE_NOT_FOUND;
    }
    for (const PathElement& element : path) {
        std::optional<Id> child;
        if (LSTATUS rc = FindChild(store, current, element.fold, &child))
            return rc;
        if (!child)
            return ERROR_FILE_NOT_FOUND;
        current = *child;
    }
    *out = current;
    return ERROR_SUCCESS;
}

// Inside a write transaction: fails with ERROR_KEY_DELETED when the key is gone.
LSTATUS RequireKey(Store& store, Id id) {
    bool exists = false;
    if (LSTATUS rc = KeyExists(store, id, &exists))
        return rc;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

} // namespace

namespace lw {
void SetRegistryBusyTimeoutMs(int milliseconds) {
    g_busyTimeoutMs.store(milliseconds);
}
} // namespace lw

// The start of every write: the key resolved (holding `right`, when one is named),
// the store's lock held, a write transaction begun, and the key still there inside
// it. What the write then does is rolled back unless it commits.
class WriteScope {
public:
    LSTATUS Begin(HKEY key, bool create, REGSAM right) {
        if (LSTATUS rc = Resolve(key, create, &ref))
            return rc;
        if (right && !(ref.access & right))
            return ERROR_ACCESS_DENIED;
        m_lock = std::unique_lock(ref.store->mutex);
        m_txn.emplace(ref.store->db);
        if (m_txn->status())
            return m_txn->status();
        return RequireKey(*ref.store, ref.id);
    }
    LSTATUS Commit() { return m_txn->Commit(); }

    KeyRef ref;

private:
    // Destroyed in reverse: the rollback runs under the lock.
    std::unique_lock<std::mutex> m_lock;
    std::optional<WriteTransaction> m_txn;
};

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    std::vector<PathElement> path;
    if (LSTATUS rc = SplitPath(subKey, &path))
        return rc;
    WriteScope write;
    if (LSTATUS rc = write.Begin(key, true, 0))
        return rc;
    const KeyRef& parent = write.ref;
    sqlite3* db = parent.store->db;
    Id current = parent.id;
    bool created = false;
    for (const PathElement& element : path) {
        std::optional<Id> child;
        if (LSTATUS rc = FindChild(*parent.store, current, element.fold, &child))
            return rc;
        if (child) {
            current = *child;
            created = false;
            continue;
        }
        Statement insert(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        insert.bind(1, current).bind(2, element.name).bind(3, element.fold);
        if (insert.step() != SQLITE_DONE)
            return insert.error();
        current = sqlite3_last_insert_rowid(db);
        created = true;
    }
    if (LSTATUS rc = write.Commit())
        return rc;
    *result = Handles().Add({parent.store, current, access, nullptr});
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<PathElement> path;
    if (LSTATUS rc = SplitPath(subKey, &path))
        return rc;
    KeyRef parent;
    if (LSTATUS rc = Resolve(key, false, &parent))
        return rc;
    std::lock_guard lock(parent.store->mutex);
    Id id = 0;
    if (LSTATUS rc = WalkExisting(*parent.store, parent.id, path, &id))
        return rc;
    *result = Handles().Add({parent.store, id, access, nullptr});
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER)
        return ERROR_SUCCESS;
    return Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = Resolve(key, false, &ref))
        return rc;
    if (!(ref.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    std::lock_guard lock(ref.store->mutex);
    // The join makes a deleted key's values invisible even if a foreign writer left them.
    Statement s(*ref.store, "SELECT v.type, v.data FROM vals v JOIN keys k ON k.id = v.key "
                            "WHERE v.key = ?1 AND v.fold = ?2");
    s.bind(1, ref.id).bind(2, FoldName(valueName ? valueName : L""));
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return s.error();
    return DeliverData(static_cast<DWORD>(s.columnId(0)), s.columnBlob(1), s.columnBytes(1), type,
                       data, size);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    std::string bytes;
    if (IsStringType(type)) {
        if (size % 2)
            return ERROR_INVALID_PARAMETER;
        bytes = EncodeStringData(data, size);
    } else if (size) {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    WriteScope write;
    if (LSTATUS rc = write.Begin(key, true, KEY_SET_VALUE))
        return rc;
    const KeyRef& ref = write.ref;
    std::wstring_view name = valueName ? valueName : L"";
    // An update keeps the row, so the value keeps its name's first case and its place.
    Statement s(*ref.store,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, "
                "data = excluded.data");
    s.bind(1, ref.id).bind(2, lw::ToUtf8(name)).bind(3, FoldName(name)).bind(4, Id{type});
    s.bindBlob(5, bytes);
    if (s.step() != SQLITE_DONE)
        return s.error();
    return write.Commit();
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    WriteScope write;
    if (LSTATUS rc = write.Begin(key, false, KEY_SET_VALUE))
        return rc;
    const KeyRef& ref = write.ref;
    sqlite3* db = ref.store->db;
    Statement s(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    s.bind(1, ref.id).bind(2, FoldName(valueName ? valueName : L""));
    if (s.step() != SQLITE_DONE)
        return s.error();
    if (sqlite3_changes(db) == 0)
        return ERROR_FILE_NOT_FOUND;
    return write.Commit();
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    std::vector<PathElement> path;
    if (LSTATUS rc = SplitPath(subKey, &path))
        return rc;
    WriteScope write;
    if (LSTATUS rc = write.Begin(key, false, 0))
        return rc;
    const KeyRef& ref = write.ref;
    sqlite3* db = ref.store->db;
    Id target = 0;
    if (LSTATUS rc = WalkExisting(*ref.store, ref.id, path, &target))
        return rc;
    // With no subkey named, the key itself stays (and the root always does).
    Id self = path.empty() ? 0 : target;
    Statement values(db, "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
                         "SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
                         "DELETE FROM vals WHERE key IN sub");
    values.bind(1, target);
    if (values.step() != SQLITE_DONE)
        return values.error();
    Statement keys(db, "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 "
                       "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
                       "DELETE FROM keys WHERE id IN sub OR id = ?2");
    keys.bind(1, target).bind(2, self);
    if (keys.step() != SQLITE_DONE)
        return keys.error();
    return write.Commit();
}

namespace {

// The statements that find a key's value or subkey at an index, in the order of
// writing: `step` takes the first row from a known rowid on, `count` counts from the
// start. Without the order indexes, a '+' keeps SQLite on the rowid order, so that the
// rows come without sorting.
struct EnumQueries {
    const char* step[2]; // [ordered]
    const char* count[2];
};

constexpr EnumQueries kValueRows = {
    {"SELECT rowid, name, type, data FROM vals WHERE +key = ?1 AND rowid >= ?2 "
     "ORDER BY rowid LIMIT 1",
     "SELECT rowid, name, type, data FROM vals WHERE key = ?1 AND rowid >= ?2 "
     "ORDER BY rowid LIMIT 1"},
    {"SELECT rowid, name, type, data FROM vals WHERE +key = ?1 ORDER BY rowid "
     "LIMIT 1 OFFSET ?2",
     "SELECT rowid, name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2"},
};

constexpr EnumQueries kKeyRows = {
    {"SELECT id, name FROM keys WHERE +parent = ?1 AND id >= ?2 ORDER BY id LIMIT 1",
     "SELECT id, name FROM keys WHERE parent = ?1 AND id >= ?2 ORDER BY id LIMIT 1"},
    {"SELECT id, name FROM keys WHERE +parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
     "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2"},
};

// Finds the row at `index` below `ref`'s key, inside the caller's read transaction.
// A call that asks for the row the cursor is on, or the one after it, seeks from there
// (the usual walk 0, 1, 2, ..., with a repeat after ERROR_MORE_DATA); any other call,
// or one after a change to the store, counts from the start. `*row` is left on the row.
LSTATUS SeekRow(Store& store, Id key, EnumCursor* cursor, const EnumQueries& queries, DWORD index,
                std::optional<Statement>* row) {
    // The pager's data version moves with every commit, this connection's own included.
    unsigned version = 0;
    if (sqlite3_file_control(store.db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        cursor = nullptr;
    bool near = cursor && cursor->valid && cursor->dataVersion == version &&
                (index == cursor->index || index == cursor->index + 1);
    if (near) {
        row->emplace(store, queries.step[store.ordered]);
        (*row)->bind(1, key).bind(2, index == cursor->index ? cursor->rowid : cursor->rowid + 1);
    } else {
        row->emplace(store, queries.count[store.ordered]);
        (*row)->bind(1, key).bind(2, Id{index});
    }
    int rc = (*row)->step();
    if (cursor)
        cursor->valid = false;
    if (rc == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW)
        return (*row)->error();
    if (cursor)
        *cursor = {true, version, index, (*row)->columnId(0)};
    return ERROR_SUCCESS;
}

// The common part of the two enumeration calls: the handle, its right, the key's
// existence and the row, all in one read transaction that `txn` keeps open.
LSTATUS EnumRow(HKEY key, REGSAM right, bool values, DWORD index, KeyRef* ref,
                std::unique_lock<std::mutex>* lock, std::optional<ReadTransaction>* txn,
                std::optional<Statement>* row) {
    if (LSTATUS rc = Resolve(key, false, ref))
        return rc;
    if (!(ref->access & right))
        return ERROR_ACCESS_DENIED;
    *lock = std::unique_lock(ref->store->mutex);
    txn->emplace(ref->store->db);
    if ((*txn)->status())
        return (*txn)->status();
    bool exists = false;
    if (LSTATUS rc = KeyExists(*ref->store, ref->id, &exists))
        return rc;
    if (!exists)
        return ERROR_FILE_NOT_FOUND;
    EnumCursor* cursor = nullptr;
    if (ref->cursors)
        cursor = values ? &ref->cursors->values : &ref->cursors->keys;
    return SeekRow(*ref->store, ref->id, cursor, values ? kValueRows : kKeyRows, index, row);
}

} // namespace

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD size) {
    if (!name || !nameLength || (data && !size))
        return ERROR_INVALID_PARAMETER;
    // Declared in this order so that the row goes first, then the transaction, then the lock.
    KeyRef ref;
    std::unique_lock<std::mutex> lock;
    std::optional<ReadTransaction> txn;
    std::optional<Statement> row;
    if (LSTATUS rc = EnumRow(key, KEY_QUERY_VALUE, true, index, &ref, &lock, &txn, &row))
        return rc;
    LSTATUS nameStatus = DeliverName(row->columnText(1), name, nameLength);
    if (nameStatus != ERROR_SUCCESS)
        return nameStatus;
    return DeliverData(static_cast<DWORD>(row->columnId(2)), row->columnBlob(3),
                       row->columnBytes(3), type, data, size);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD,
                      LPWSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime) {
    if (!name || !nameLength || lastWriteTime)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    std::unique_lock<std::mutex> lock;
    std::optional<ReadTransaction> txn;
    std::optional<Statement> row;
    if (LSTATUS rc = EnumRow(key, KEY_ENUMERATE_SUB_KEYS, false, index, &ref, &lock, &txn, &row))
        return rc;
    if (keyClass && classLength && *classLength > 0)
        keyClass[0] = L'\0';
    if (classLength)
        *classLength = 0;
    return DeliverName(row->columnText(1), name, nameLength);
}
