// The registry store on a real SQLite file under a temporary HOME.
#include "child.h"
#include "helpers.h"

#include "cstring.h"
#include "errors.h"
#include "registry.h"
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a temporary home of its own, so no test sees keys another one
// wrote. Tests that loop over cases build a further UserHome per case and must then work out the
// store's path from that one, because db() stays with the fixture's home.
class Store : public ::testing::Test {
protected:
    fs::path db() const { return StoreFile(home.config()); }

    // The stored bytes of a value, as hex, read by another program.
    std::string StoredHex(const std::string& name) {
        // The name goes into the SQL text unescaped, so it must hold no apostrophe. The query does
        // not filter by key: if several keys held a value of that name, the first row would be the
        // one returned.
        ChildResult r = RunChild(
            {"sqlite3", db().string(), "SELECT hex(data) FROM vals WHERE name = '" + name + "'"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Cuts the shell's output at the first line end. With no row there is no line end, find
        // gives npos and the result is an empty string.
        return r.out.substr(0, r.out.find('\n'));
    }

    // Destroyed only after the test body has returned, so handles kept as locals in a test are
    // gone before their home is.
    lwtest::UserHome home;
};

// Restores the busy timeout that a test shortens.
struct BusyTimeout {
    explicit BusyTimeout(int ms) { lw::SetRegistryBusyTimeoutMs(ms); }
    // Goes back to the default constant, not to the value found at construction, so an inner
    // instance would also end the effect of an outer one.
    ~BusyTimeout() { lw::SetRegistryBusyTimeoutMs(lw::kRegistryBusyTimeoutMs); }
};

// If stat fails, the failure is recorded and the test goes on with 0, since st starts zeroed; the
// caller's comparison with a real mode then fails as well.
int Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}

// An XDG_CONFIG_HOME that is empty, unset or relative counts as absent and the store goes under
// .config; an absolute one is followed.
TEST_F(Store, LivesPrivatelyInTheUsersConfigFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg; // relative to HOME when not starting with '/'
        const char* expectedConfig;     // relative to HOME
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", "/cfg", "cfg"},
        {"XDG_CONFIG_HOME empty", "", ".config"},
        {"XDG_CONFIG_HOME unset", std::nullopt, ".config"},
        {"XDG_CONFIG_HOME relative", "rel", ".config"},
    };
    // Each case needs a new home: three of them expect the same .config path, and a file left by
    // an earlier case would satisfy the existence check of a later one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome user;
        std::optional<std::string> xdg = c.xdg;
        // Puts the absolute case inside the temporary home, so "/cfg" becomes <home>/cfg. "rel" is
        // passed on unchanged, because being relative is what that case tests.
        if (xdg && !xdg->empty() && (*xdg)[0] == '/')
            xdg = user.home().string() + *xdg;
        // Declared after user, so its setting is the one in force during the case and it is undone
        // before the home goes.
        lwtest::ScopedEnv env("XDG_CONFIG_HOME", xdg);
        Key key;
        ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
        fs::path file = StoreFile(user.home() / c.expectedConfig);
        ASSERT_TRUE(fs::exists(file)) << file;
        // Both modes are checked, as the folder and the file must each be closed to group and
        // others.
        EXPECT_EQ(Mode(file.parent_path()), 0700);
        EXPECT_EQ(Mode(file), 0600);
    }
}

// Reads must have no side effects on disk: neither opening a key nor querying a value may set up a
// store for a user who has none.
TEST_F(Store, ReadingAMissingStoreCreatesNothing) {
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ, key.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.get(), nullptr);
    DWORD size = 0;
    // Queries the predefined root directly, which reaches the store without a successful open
    // before it.
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"Script1", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // Looks at the folder rather than the file, so a folder created on the way to a failed open
    // would be noticed too.
    EXPECT_FALSE(fs::exists(db().parent_path()));
}

TEST_F(Store, CreateMakesMissingParentsAndTellsWhetherTheKeyIsNew) {
    Key first, second, parent, missing;
    DWORD disposition = 0;
    ASSERT_EQ(CreateKey(kScriptsKey, &first, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // One trailing backslash is accepted and names the same key, hence the "opened existing"
    // disposition; two of them are refused further down.
    ASSERT_EQ(CreateKey(L"Software\\Velmora\\Lumenwright\\Scripts\\", &second, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // This key was never created by name: it exists because creating the Scripts key below it
    // filled in the path.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Velmora", 0, KEY_READ, parent.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Velmora\\Other", 0, KEY_READ, missing.out()),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.get(), nullptr);

    // Both handles name the same key.
    ASSERT_EQ(SetText(first, L"Script1", L"x"), ERROR_SUCCESS);
    // The explicit length 2 keeps the terminator in the expected string; built from the literal
    // alone it would stop before it. Stored text comes back with its terminator, so the same form
    // recurs in the tests below.
    EXPECT_EQ(Read(second, L"Script1").chars, std::wstring(L"x\0", 2));

    // An empty path component is an error wherever it stands: in the middle, at the start, or
    // before a trailing backslash. The handle must stay null when creation fails.
    for (const wchar_t* bad : {L"Software\\\\Velmora", L"\\Software", L"Software\\Velmora\\\\"}) {
        Key k;
        EXPECT_EQ(CreateKey(bad, &k), ERROR_BAD_PATHNAME) << lw::ToUtf8(bad);
        EXPECT_EQ(k.get(), nullptr);
    }
}

TEST_F(Store, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    Key key, again;
    ASSERT_EQ(CreateKey(L"Software\\Velmora\\Ärger\\Σήμα", &key), ERROR_SUCCESS);
    DWORD disposition = 0;
    // Umlauts and accented Greek letters change case here as well, so folding limited to ASCII
    // would create a second key and report it as new.
    ASSERT_EQ(CreateKey(L"SOFTWARE\\velmora\\äRGER\\ΣΉΜΑ", &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetText(key, L"Script1", L"first"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(again, L"SCRIPT1", L"second"), ERROR_SUCCESS);
    EXPECT_EQ(Read(key, L"script1").chars, std::wstring(L"second\0", 7));

    wchar_t name[32];
    // In and out parameter: on entry the room in characters including the terminator, on return
    // the length without it. It must be set again before every call, or the next one would see the
    // previous name's length as its room.
    DWORD length = 32;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The second write used SCRIPT1 and replaced the data, yet the name keeps the spelling of the
    // write that created it.
    EXPECT_EQ(std::wstring(name, length), L"Script1");
    length = 32;
    // Nothing at index 1 shows that the write under the other spelling did not add a second value.
    EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    Key velmora;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\VELMORA", 0, KEY_READ, velmora.out()),
              ERROR_SUCCESS);
    length = 32;
    ASSERT_EQ(RegEnumKeyExW(velmora, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, length), L"Ärger");
}

// A name made from a file name may hold an escaped byte (a Latin-1 0xE9 is U+DCE9):
// folding case must keep it, or names differing only in that byte would be one.
TEST_F(Store, NamesDifferingOnlyInAByteThatIsNotUtf8AreTwoNames) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    const std::wstring acute = L"caf\xDCE9", grave = L"caf\xDCE8";
    ASSERT_EQ(SetText(key, acute.c_str(), L"acute"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, grave.c_str(), L"grave"), ERROR_SUCCESS);
    EXPECT_EQ(Read(key, acute.c_str()).chars, std::wstring(L"acute\0", 6));
    EXPECT_EQ(Read(key, grave.c_str()).chars, std::wstring(L"grave\0", 6));
    std::vector<std::wstring> names;
    wchar_t name[32];
    for (DWORD i = 0;; ++i) {
        DWORD length = 32;
        // Any error ends the loop, not just the end of the items; an early failure would show up
        // as a shorter list in the comparison below.
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{acute, grave}));
}

// Covers the usual two-step use, asking for the size and then fetching the data, together with the
// limits around it.
TEST_F(Store, QueryGivesTypeAndSizeFirstThenTheData) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Script1", L"Summary"), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"Script1", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 16u); // 7 characters and the terminator, 2 bytes each

    wchar_t buffer[8] = {};
    // Room for the 7 characters but not for the terminator: 14 bytes against the 16 needed. The
    // call must refuse and write the needed size into room, so that a caller can allocate and try
    // again.
    DWORD room = 14;
    EXPECT_EQ(
        RegQueryValueExW(key, L"Script1", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &room),
        ERROR_MORE_DATA);
    EXPECT_EQ(room, 16u);
    // Exactly enough is enough. The 16 bytes fill all 8 elements of the buffer, which holds
    // because wchar_t is two bytes wide in this build.
    room = 16;
    ASSERT_EQ(
        RegQueryValueExW(key, L"Script1", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &room),
        ERROR_SUCCESS);
    EXPECT_EQ(room, 16u);
    EXPECT_EQ(std::wstring(buffer, 8), std::wstring(L"Summary\0", 8));

    // A buffer without a size cannot be filled within bounds, so it is refused. With neither
    // buffer nor size, the call just tells whether the value exists.
    EXPECT_EQ(
        RegQueryValueExW(key, L"Script1", nullptr, &type, reinterpret_cast<BYTE*>(buffer), nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, L"Script1", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(Store, MissingValuesAndDeletion) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    EXPECT_EQ(Read(key, L"Script1").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"Script1"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(SetText(key, L"Script1", L"a"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Script2", L"b"), ERROR_SUCCESS);
    // Deletes by a spelling other than the stored one, then checks that the neighbouring value is
    // untouched.
    EXPECT_EQ(RegDeleteValueW(key, L"SCRIPT1"), ERROR_SUCCESS);
    EXPECT_EQ(Read(key, L"Script1").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read(key, L"Script2").chars, std::wstring(L"b\0", 2));
}

TEST_F(Store, ValuesKeepTheirTypeBytesAndSize) {
    struct Case {
        const char* name;
        DWORD type;
        std::wstring chars;      // string types: as passed, terminators included
        std::vector<BYTE> bytes; // other types
        // Always the byte count that was passed in: "abc" without its terminator is 3 units and
        // reports 6, so the store adds no terminator of its own.
        DWORD size;              // what the store reports
    };
    const Case cases[] = {
        {"dword", REG_DWORD, {}, {0x78, 0x56, 0x34, 0x12}, 4},
        {"binary", REG_BINARY, {}, {0x00, 0xFF, 0x10}, 3},
        {"empty binary", REG_BINARY, {}, {}, 0},
        {"sz", REG_SZ, std::wstring(L"abc\0", 4), {}, 8},
        {"sz without terminator", REG_SZ, L"abc", {}, 6},
        {"empty sz", REG_SZ, std::wstring(L"\0", 1), {}, 2},
        {"expand sz, not expanded", REG_EXPAND_SZ, std::wstring(L"%HOME%/x\0", 9), {}, 18},
        {"multi sz", REG_MULTI_SZ, std::wstring(L"a\0bc\0\0", 6), {}, 12},
    };
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring name = lw::FromUtf8(c.name);
        // Chooses the setter. A case with characters is text, as "multi sz" with its 6 units;
        // "empty binary" has neither characters nor bytes and must go down the byte route. The
        // REG_SZ test would send a string case with no characters at all to the text route.
        bool text = !c.chars.empty() || c.type == REG_SZ;
        ASSERT_EQ(text ? SetChars(key, name.c_str(), c.type, c.chars)
                       : SetBytes(key, name.c_str(), c.type, c.bytes),
                  ERROR_SUCCESS);
        Value v = Read(key, name.c_str());
        ASSERT_EQ(v.rc, ERROR_SUCCESS);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.size, c.size);
        // Both members are compared for every case, so Read must leave the one that does not fit
        // the type empty.
        EXPECT_EQ(v.chars, c.chars);
        EXPECT_EQ(v.bytes, c.bytes);
    }

    // A value changes type when rewritten; half a character cannot be stored.
    ASSERT_EQ(SetBytes(key, L"sz", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(Read(key, L"sz").type, REG_DWORD);
    const wchar_t odd[] = L"abc";
    // 5 bytes are two and a half UTF-16 units. The write is refused as a whole, and the read that
    // follows finds no value under that name.
    EXPECT_EQ(RegSetValueExW(key, L"odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), 5),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Read(key, L"odd").rc, ERROR_FILE_NOT_FOUND);
}

// Checks text from both sides: through the calls, and as raw bytes read by the sqlite3 program, so
// an encoding mistake that cancels itself out on reading would still be caught.
TEST_F(Store, TextIsStoredAsUtf16AndComesBackWhole) {
    struct Case {
        std::wstring text;
        std::string storedHex; // UTF-16LE with the terminator
    };
    const Case cases[] = {
        {L"Résumé✓", "5200E90073007500"
                     "6D00E90013270000"},
        {L"\U0001D11E clef", "34D81EDD2000"
                             "63006C00650066000000"},
        // A path's escaped byte and a lone surrogate stay the units they are.
        {L"/caf\xDCE9\xD800", "2F00630061006600E9DC00D80000"},
    };
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    int n = 0;
    for (const Case& c : cases) {
        std::wstring name = L"Näme✓" + std::to_wstring(++n);
        ASSERT_EQ(SetText(key, name.c_str(), c.text), ERROR_SUCCESS);
        Value v = Read(key, name.c_str());
        // Counts UTF-16 units, not characters: the clef sign takes a surrogate pair, so that text
        // has 7 units and is 16 bytes with its terminator.
        EXPECT_EQ(v.size, (c.text.size() + 1) * 2);
        EXPECT_EQ(v.chars, c.text + L'\0');
        // Low byte first: U+2713 is stored as 1327, and U+1D11E as the pair D834 DD1E, stored as
        // 34D81EDD.
        EXPECT_EQ(StoredHex(lw::ToUtf8(name)), c.storedHex);

        wchar_t found[16];
        DWORD length = 16;
        // n has already been incremented for this case, and each case adds one value at the end,
        // so the newest value sits at index n - 1.
        ASSERT_EQ(RegEnumValueW(key, static_cast<DWORD>(n - 1), found, &length, nullptr, nullptr,
                                nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(found, length), name);
    }
}

TEST_F(Store, EnumerationFollowsTheOrderOfFirstWriting) {
    Key key, sub;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    for (const wchar_t* name : {L"b", L"LongerName", L"a"})
        ASSERT_EQ(SetText(key, name, L"x"), ERROR_SUCCESS);
    // Rewriting the first value must neither move it to the end nor list it twice.
    ASSERT_EQ(SetText(key, L"b", L"replaced keeps its place"), ERROR_SUCCESS);
    // Z is created before A so that creation order and alphabetical order differ. Subkeys are
    // listed separately and must not turn up among the values collected below.
    ASSERT_EQ(CreateKey(L"Software\\Velmora\\Lumenwright\\Scripts\\Z", &sub), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(L"Software\\Velmora\\Lumenwright\\Scripts\\A", &sub), ERROR_SUCCESS);

    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16];
        DWORD length = 16, type = 0, size = 0;
        LSTATUS rc = RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size);
        // Only the end of the items leaves the loop; any other error fails the test instead of
        // passing as a short list.
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        names.emplace_back(name, length);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"b", L"LongerName", L"a"}));

    wchar_t small[5];
    DWORD length = 5;
    // Index 1 is "LongerName", 10 characters, which does not fit into 5.
    EXPECT_EQ(RegEnumValueW(key, 1, small, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    wchar_t name[16];
    length = 16;
    ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, length), L"Z");
    length = 16;
    EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(Store, DeleteTreeTakesTheKeyWithEverythingBelowIt) {
    Key deep, sibling;
    ASSERT_EQ(CreateKey(L"Software\\A\\B\\C", &deep), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(L"Software\\A\\D", &sibling), ERROR_SUCCESS);
    ASSERT_EQ(SetText(deep, L"v", L"x"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(sibling, L"v", L"kept"), ERROR_SUCCESS);

    // The path is given in lower case, and the key removed has a subkey C with a value, so the
    // deletion has to go down more than one level.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"software\\a\\b"), ERROR_SUCCESS);
    Key gone, again;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\A\\B", 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read(sibling, L"v").chars, std::wstring(L"kept\0", 5));
    DWORD disposition = 0;
    // Making the path again must report a new key, and the value v must not come back with it;
    // rows left over from the deleted subtree would show here.
    ASSERT_EQ(CreateKey(L"Software\\A\\B\\C", &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(Read(again, L"v").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Store, AKeyDeletedByAnotherWriterFailsCleanlyThroughAnOpenHandle) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Script1", L"x"), ERROR_SUCCESS);
    // Deleted through another connection, as the host or the inspector would.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Velmora"), ERROR_SUCCESS);

    // Run twice against the same dead handle. Writing, deleting and creating a subkey report
    // ERROR_KEY_DELETED, while reading and enumerating report ERROR_FILE_NOT_FOUND.
    auto check = [&key](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(SetText(key, L"Script1", L"y"), ERROR_KEY_DELETED);
        EXPECT_EQ(SetText(key, L"Script2", L"y"), ERROR_KEY_DELETED);
        EXPECT_EQ(RegDeleteValueW(key, L"Script1"), ERROR_KEY_DELETED);
        EXPECT_EQ(Read(key, L"Script1").rc, ERROR_FILE_NOT_FOUND);
        wchar_t name[16];
        DWORD length = 16;
        EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_FILE_NOT_FOUND);
        Key sub;
        EXPECT_EQ(RegCreateKeyExW(key, L"Sub", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, sub.out(), nullptr),
                  ERROR_KEY_DELETED);
    };
    check("after the deletion");

    // A key made again at the same path is another key: the old handle stays dead.
    Key fresh;
    ASSERT_EQ(CreateKey(kScriptsKey, &fresh), ERROR_SUCCESS);
    ASSERT_EQ(SetText(fresh, L"Script1", L"new"), ERROR_SUCCESS);
    check("after the path was made again");
    // The second check tried to write "y" to the same name through the old handle; finding "new"
    // proves that it did not reach the key made afterwards.
    EXPECT_EQ(Read(fresh, L"Script1").chars, std::wstring(L"new\0", 4));
}

TEST_F(Store, HandlesAreCheckedForValidityAndAccess) {
    Key readOnly;
    // The access asked for on the handle decides, even for a key this very call creates.
    ASSERT_EQ(CreateKey(kScriptsKey, &readOnly, nullptr, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(SetText(readOnly, L"Script1", L"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, L"Script1"), ERROR_ACCESS_DENIED);

    // A plain HKEY rather than a Key, because the test closes it by hand and goes on using the
    // stale value; a second close and any later use must be reported, not crash.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ | KEY_WRITE, &h),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(h, L"Script1", L"x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Read(h, L"Script1").rc, ERROR_INVALID_HANDLE);
}

TEST_F(Store, ConcurrentWritersEachGetEveryWriteIn) {
    constexpr int kThreads = 4, kWrites = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Failures are
        // counted in an atomic and judged after the joins, which keeps test assertions out of the
        // threads.
        threads.emplace_back([t, &failures] {
            // Each handle from HKEY_CURRENT_USER has its own connection, as another
            // process would.
            Key key;
            if (CreateKey(kScriptsKey, &key) != ERROR_SUCCESS)
                ++failures;
            for (int i = 0; i < kWrites; ++i) {
                std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                if (SetText(key, name.c_str(), name) != ERROR_SUCCESS)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    // Reads all 400 values back through a new handle: a write that reported success but was lost
    // would not show in the failure count.
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
            ASSERT_EQ(Read(key, name.c_str()).chars, name + L'\0');
        }
}

TEST_F(Store, AWriterLockedOutPastTheBusyTimeoutFailsWithoutWriting) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Script1", L"old"), ERROR_SUCCESS);

    // Must come before the next handle is opened, since that handle is meant to work with the
    // short timeout; key was opened earlier, under the default.
    BusyTimeout timeout(300);
    Key locked; // a handle opened with the short timeout
    ASSERT_EQ(CreateKey(kScriptsKey, &locked), ERROR_SUCCESS);
    SqliteShell other(db());
    ASSERT_TRUE(other.HoldWriteLock());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SetText(locked, L"Script1", L"new"), ERROR_LOCK_VIOLATION);
    // The refusal must come after waiting, not at once. The bound is 250 ms rather than the full
    // 300 to leave some slack for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(SetText(locked, L"Script2", L"new"), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(RegDeleteValueW(locked, L"Script1"), ERROR_LOCK_VIOLATION);
    Key sub;
    EXPECT_EQ(RegCreateKeyExW(locked, L"Sub", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, sub.out(), nullptr),
              ERROR_LOCK_VIOLATION);
    // Readers are not held up by the other writer.
    EXPECT_EQ(Read(locked, L"Script1").chars, std::wstring(L"old\0", 4));
    EXPECT_NE(lw::SystemMessageText(HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION)), nullptr);

    // Ends the shell's transaction without changes. The reads that follow, through the other
    // handle, show that none of the refused writes took effect.
    other.Send("ROLLBACK;\n");
    EXPECT_EQ(Read(key, L"Script1").chars, std::wstring(L"old\0", 4));
    EXPECT_EQ(Read(key, L"Script2").rc, ERROR_FILE_NOT_FOUND);
    Key none;
    EXPECT_EQ(RegOpenKeyExW(key, L"Sub", 0, KEY_READ, none.out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(Store, AWriterWaitsOutAShortLock) {
    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    SqliteShell other(db());
    ASSERT_TRUE(other.HoldWriteLock());
    std::atomic<bool> writing{false}, released{false};
    std::thread release([&] {
        // The lock goes only once the write has begun; the pause gives the write the
        // time to meet it (a machine too busy for that makes the case weaker, not red).
        while (!writing.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before COMMIT is sent. The other way round, the waiting write could finish between
        // the two steps and find the flag still false, failing the test for no reason.
        released = true;
        other.Send("COMMIT;\n");
    });
    writing = true;
    // EXPECT and not ASSERT until the join: leaving the test early would destroy a thread that is
    // still joinable, which ends the whole process.
    EXPECT_EQ(SetText(key, L"Script1", L"after the wait"), ERROR_SUCCESS);
    EXPECT_TRUE(released.load()) << "the write went through while the lock was held";
    release.join();
    EXPECT_EQ(Read(key, L"Script1").chars, std::wstring(L"after the wait\0", 15));
}

TEST_F(Store, ABrokenStoreFileIsAnErrorNotACrash) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& db);
        // Cases that name no code get this one; the folder case overrides it.
        LSTATUS expected = ERROR_BADDB;
    };
    const Case cases[] = {
        {"a folder in the file's place", [](const fs::path& db) { fs::create_directory(db); },
         ERROR_DIRECTORY},
        {"not a database",
         [](const fs::path& db) {
             std::string junk;
             // About 5800 bytes of text. The file must not be empty, because SQLite takes a file
             // of zero bytes for a valid new database.
             for (int i = 0; i < 200; ++i)
                 junk += "this is not a registry store\n";
             lwtest::WriteFile(db, junk);
         }},
        {"someone else's database",
         [](const fs::path& db) {
             // A sound SQLite file, but with a table laid out differently. Being readable by
             // SQLite is not enough to be accepted as a store.
             ASSERT_EQ(RunChild({"sqlite3", db.string(),
                                 "CREATE TABLE keys(x); "
                                 "INSERT INTO keys VALUES(1)"})
                           .exitCode,
                       0);
         }},
        {"damaged pages",
         [](const fs::path& db) {
             {
                 Key key;
                 ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
                 // 300 texts of 82 bytes each come to some 24 KB, which makes sure the file passes
                 // the 4 pages asserted below and has plenty to damage.
                 for (int i = 0; i < 300; ++i)
                     ASSERT_EQ(SetText(key, (L"Script" + std::to_wstring(i)).c_str(),
                                       std::wstring(40, L'x')),
                               ERROR_SUCCESS);
             } // the last connection closes, so everything is in the main file
             std::string bytes = lwtest::ReadFile(db);
             ASSERT_GT(bytes.size(), 4 * 4096u);
             // Leaves the first 4096 bytes alone, so the file still begins with a valid SQLite
             // header and the damage lies further in. The formula gives the same bytes on every
             // run, for example 247 at offset 4096.
             for (std::size_t i = 4096; i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>(i * 7919 % 251);
             lwtest::WriteFile(db, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome user;
        fs::path file = StoreFile(user.config());
        // The spoilers that put something straight at the path need its folder to exist; no store
        // has been created in this home yet.
        fs::create_directories(file.parent_path());
        c.spoil(file);
        // An ASSERT inside a spoiler returns from that lambda alone, so the test has to ask
        // whether one failed before it goes on with a file that was not prepared.
        if (testing::Test::HasFatalFailure())
            return;

        Key created, opened;
        EXPECT_EQ(CreateKey(kScriptsKey, &created), c.expected);
        EXPECT_EQ(created.get(), nullptr);
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ, opened.out()),
                  c.expected);
        // Uses the root without opening a key first; it must report the same code as the create
        // and open calls above.
        EXPECT_EQ(SetText(HKEY_CURRENT_USER, L"Script1", L"x"), c.expected);
        EXPECT_NE(lw::SystemMessageText(HRESULT_FROM_WIN32(c.expected)), nullptr);
        // The box's text says which file: the code's own text names none.
        std::wstring text = lw::FallbackMessageText(HRESULT_FROM_WIN32(c.expected));
        EXPECT_NE(text.find(L"\r\nThe settings store "), std::wstring::npos) << lw::ToUtf8(text);
        EXPECT_NE(text.find(file.wstring()), std::wstring::npos) << lw::ToUtf8(text);
    }
}

} // namespace
