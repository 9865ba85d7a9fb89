// A store the user made read-only (the file, or its folder): reads go on, writes fail
// with "Access is denied.", no file is left behind with a mode the user did not set,
// and once the user restores the mode, the next write works without anything
// removed by hand. The calls in this process, the inspector and the host alike.
#include "child.h"
#include "helpers.h"
#include "modes.h"

#include "cstring.h"
#include "errors.h"
#include "registry.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sys/stat.h>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToolKey = "HKCU\\Software\\Velmora\\Lumenwright\\Scripts";
constexpr const char* kOk = "The operation completed successfully.\n";
constexpr const wchar_t* kMine = L"\"Mine\",\"/home/me/Mine.js\"";

int Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The names in a folder with their modes.
std::set<std::pair<std::string, int>> Listing(const fs::path& folder) {
    std::set<std::pair<std::string, int>> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.emplace(e.path().filename().string(), Mode(e.path()));
    return out;
}

// UTF-16LE with its terminator, in hex, as the store keeps text.
std::string StoredHex(const std::wstring& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (wchar_t c : text + L'\0')
        for (unsigned byte : {static_cast<unsigned>(c) & 0xFF, (static_cast<unsigned>(c) >> 8)})
            hex += {digits[byte >> 4], digits[byte & 15]};
    return hex;
}

class ReadOnlyStore : public ::testing::Test {
protected:
    // The store of the innermost UserHome.
    fs::path db() const { return StoreFile(std::getenv("XDG_CONFIG_HOME")); }
    fs::path folder() const { return db().parent_path(); }

    // Script1 and a value of another kind; every connection closed afterwards, so
    // the folder holds the file alone.
    void Seed() {
        Key key;
        ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
        ASSERT_EQ(SetText(key, L"Script1", kMine), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key, L"Other", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
    }
    ChildResult Lwreg(std::vector<std::string> args) {
        args.insert(args.begin(), LWREG_PATH);
        return RunChild(WithModes(args));
    }
    ChildResult Lwhost() { return RunChild(WithModes({LWHOST_PATH})); }
    ChildResult Sqlite(const std::vector<std::string>& commands) {
        std::vector<std::string> args = {"sqlite3", db().string()};
        args.insert(args.end(), commands.begin(), commands.end());
        return RunChild(WithModes(args));
    }

    // What every run after the repair must manage: write through the inspector and
    // through the calls here, and list what is there.
    void ExpectWritable(const std::string& value) {
        ChildResult add = Lwreg({"add", kToolKey, "/v", value, "/d", "after", "/f"});
        EXPECT_EQ(add.exitCode, 0) << add.err;
        EXPECT_EQ(add.out, kOk);
        {
            Key key;
            ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
            EXPECT_EQ(SetText(key, L"Script9", L"here"), ERROR_SUCCESS);
        }
        ChildResult query = Lwreg({"query", kToolKey});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        EXPECT_NE(query.out.find("    " + value + "    REG_SZ    after\n"), std::string::npos)
            << query.out;
        EXPECT_NE(query.out.find("    Script9    REG_SZ    here\n"), std::string::npos);
        // The last writer's close takes its -wal and -shm files with it.
        EXPECT_EQ(Listing(folder()), (std::set<std::pair<std::string, int>>{{"user.db", 0600}}));
    }

    lwtest::UserHome home;
};

// Gives the store and its folder their usual modes back whatever a test left.
struct UsualModes {
    fs::path db;
    ~UsualModes() {
        ::chmod(db.parent_path().c_str(), 0700);
        ::chmod(db.c_str(), 0600);
    }
};

TEST_F(ReadOnlyStore, IsReadWithoutLeavingFilesRefusesWritesAndWorksAgainOnceRepaired) {
    struct Case {
        const char* name;
        bool folder;    // the folder made read-only (0500), else the file (0444)
        int folderMode; // while read-only
        int fileMode;
    };
    const Case cases[] = {
        {"the file", false, 0700, 0444},
        {"its folder", true, 0500, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome user;
        Seed();
        ASSERT_EQ(Listing(folder()), (std::set<std::pair<std::string, int>>{{"user.db", 0600}}));
        ModesApply modes;
        if (!modes.why().empty())
            GTEST_SKIP() << "file modes do not bind here: " << modes.why();
        UsualModes restore{db()};
        ASSERT_EQ(::chmod(c.folder ? folder().c_str() : db().c_str(), c.folder ? 0500 : 0444), 0);

        {
            Key key;
            ASSERT_EQ(
                RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ | KEY_WRITE, key.out()),
                ERROR_SUCCESS);
            EXPECT_EQ(Read(key, L"Script1").chars, std::wstring(kMine) + L'\0');
            wchar_t name[16];
            DWORD length = 16;
            EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(std::wstring(name, length), L"Other");
            EXPECT_EQ(SetText(key, L"Script2", L"x"), ERROR_ACCESS_DENIED);
            EXPECT_EQ(RegDeleteValueW(key, L"Script1"), ERROR_ACCESS_DENIED);
            Key created;
            EXPECT_EQ(CreateKey(L"Software\\New", &created), ERROR_ACCESS_DENIED);
            EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software"), ERROR_ACCESS_DENIED);
            // The text of the refusal names the store's file.
            EXPECT_EQ(lw::FallbackMessageText(ERROR_ACCESS_DENIED),
                      L"Access is denied.\r\nThe settings store " + db().wstring() +
                          L", or its folder, may not be written.\r\n");
        }
        ChildResult query = Lwreg({"query", kToolKey});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        EXPECT_NE(query.out.find("    Script1    REG_SZ    \"Mine\",\"/home/me/Mine.js\"\n"),
                  std::string::npos)
            << query.out;
        ChildResult host = Lwhost();
        EXPECT_EQ(host.exitCode, 0) << host.err;
        EXPECT_NE(host.out.find("  1. Mine -> /home/me/Mine.js [file missing]\n"),
                  std::string::npos)
            << host.out;
        ChildResult add = Lwreg({"add", kToolKey, "/v", "Script2", "/d", "x", "/f"});
        EXPECT_EQ(add.exitCode, 1);
        EXPECT_EQ(add.err, "ERROR: Access is denied.\n");

        // Nothing beside the file, and the modes are the user's.
        EXPECT_EQ(Mode(folder()), c.folderMode);
        EXPECT_EQ(Listing(folder()),
                  (std::set<std::pair<std::string, int>>{{"user.db", c.fileMode}}));

        // The user repairs the store; nothing else is needed.
        ASSERT_EQ(::chmod(c.folder ? folder().c_str() : db().c_str(), c.folder ? 0700 : 0600), 0);
        ExpectWritable("Script2");
    }
}

// The state older builds left, which another program (the sqlite3 shell here) still
// leaves: having read the store while it was read-only, read-only -wal and -shm files.
// Once the store is writable again, they must not keep every writer out.
TEST_F(ReadOnlyStore, SideFilesLeftReadOnlyByAnotherReaderDoNotKeepWritersOut) {
    Seed();
    ModesApply modes;
    if (!modes.why().empty())
        GTEST_SKIP() << "file modes do not bind here: " << modes.why();
    UsualModes restore{db()};
    ASSERT_EQ(::chmod(db().c_str(), 0444), 0);
    ChildResult read = Sqlite({"SELECT count(*) FROM vals"});
    ASSERT_EQ(read.out, "2\n") << read.err;
    ASSERT_EQ(Listing(folder()),
              (std::set<std::pair<std::string, int>>{
                  {"user.db", 0444}, {"user.db-shm", 0444}, {"user.db-wal", 0444}}));

    ASSERT_EQ(::chmod(db().c_str(), 0600), 0);
    ExpectWritable("Script2");
}

// A writer that ended without a checkpoint leaves committed values in its log: a
// read-only store is read with them, and what SQLite needs to read the log is not
// left behind.
TEST_F(ReadOnlyStore, ReadsTheValuesALogHoldsAndLeavesTheLogAsItWas) {
    const std::wstring logged = L"\"Logged\",\"/home/me/Logged.js\"";
    for (bool keepIndex : {true, false}) {
        SCOPED_TRACE(keepIndex ? "with the log's -shm file" : "without it");
        lwtest::UserHome user;
        Seed();
        ChildResult write =
            Sqlite({".dbconfig no_ckpt_on_close on",
                    "UPDATE vals SET data = x'" + StoredHex(logged) + "' WHERE name = 'Script1'"});
        ASSERT_EQ(write.exitCode, 0) << write.err;
        ASSERT_TRUE(fs::file_size(db().string() + "-wal") > 0);
        if (!keepIndex)
            fs::remove(db().string() + "-shm");
        std::set<std::pair<std::string, int>> before = Listing(folder());

        ModesApply modes;
        if (!modes.why().empty())
            GTEST_SKIP() << "file modes do not bind here: " << modes.why();
        UsualModes restore{db()};
        ASSERT_EQ(::chmod(db().c_str(), 0444), 0);
        before.erase({"user.db", 0600});
        before.insert({"user.db", 0444});

        {
            Key key;
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ, key.out()),
                      ERROR_SUCCESS);
            EXPECT_EQ(Read(key, L"Script1").chars, logged + L'\0');
        }
        ChildResult host = Lwhost();
        EXPECT_NE(host.out.find("  1. Logged -> /home/me/Logged.js [file missing]\n"),
                  std::string::npos)
            << host.out << host.err;
        EXPECT_EQ(Listing(folder()), before);

        ASSERT_EQ(::chmod(db().c_str(), 0600), 0);
        ExpectWritable("Script2");
    }
}

} // namespace

// Stores written before the order indexes existed: walked in order without them while
// read-only (values and subkeys), given them by the next writer.
TEST_F(ReadOnlyStore, AStoreWithoutTheOrderIndexesIsWalkedInOrderAndGetsThemWhenWritable) {
    {
        Key key, sub;
        ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
        for (const wchar_t* name : {L"b", L"C", L"a"}) {
            ASSERT_EQ(SetText(key, name, L"x"), ERROR_SUCCESS);
            ASSERT_EQ(RegCreateKeyExW(key, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                      nullptr, sub.out(), nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(sub.get());
            *sub.out() = nullptr;
        }
    }
    const std::string indexes =
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE '%_order' ORDER BY 1";
    ASSERT_EQ(Sqlite({"DROP INDEX vals_order", "DROP INDEX keys_order", indexes}).out, "");
    ModesApply modes;
    if (!modes.why().empty())
        GTEST_SKIP() << "file modes do not bind here: " << modes.why();
    UsualModes restore{db()};
    ASSERT_EQ(::chmod(db().c_str(), 0444), 0);

    ChildResult query = Lwreg({"query", kToolKey});
    EXPECT_EQ(query.out, "\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\n"
                         "    b    REG_SZ    x\n"
                         "    C    REG_SZ    x\n"
                         "    a    REG_SZ    x\n"
                         "\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\\b\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\\C\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\\a\n"
                         "\n")
        << query.err;
    EXPECT_EQ(Sqlite({indexes}).out, "");

    ASSERT_EQ(::chmod(db().c_str(), 0600), 0);
    ExpectWritable("Script2");
    EXPECT_EQ(Sqlite({indexes}).out, "keys_order\nvals_order\n");
}
