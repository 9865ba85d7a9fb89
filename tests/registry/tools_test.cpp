// The store inspector (lwreg) and the substitute host (lwhost), run as child
// processes on a store prepared under a temporary HOME.
#include "child.h"
#include "helpers.h"

#include "cstring.h"
#include "registry.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// The same key is spelled two ways in these tests: the tools get this UTF-8 string with the short
// root HKCU, while the in-process calls use kScriptsKey under HKEY_CURRENT_USER. Output from the
// tools shows the root spelled out in full.
constexpr const char* kKey = "HKCU\\Software\\Velmora\\Lumenwright\\Scripts";
constexpr const char* kOk = "The operation completed successfully.\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Each test drives the tools as child processes and checks their effect with registry calls made
// in the test process itself. Both sides must therefore resolve to the same store, the one under
// the temporary home.
class Tools : public ::testing::Test {
protected:
    // The arguments are taken by value, so putting the program path in front leaves the caller's
    // vector, such as a table row, unchanged. The input stands for what a user would type at a
    // prompt; by default there is none.
    ChildResult Lwreg(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), LWREG_PATH);
        return RunChild(args, input);
    }
    ChildResult Lwhost() { return RunChild({LWHOST_PATH}); }

    // Opens the key afresh on each call, so the result reflects what a child process has just
    // done. The check is an EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    Value ReadHere(const wchar_t* name) {
        Key key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ, key.out()),
                  ERROR_SUCCESS);
        return Read(key, name);
    }

    // gtest builds a new fixture for each test, so every test gets its own home and can't see keys
    // left by another.
    lwtest::UserHome home;
};

TEST_F(Tools, LwregAddsQueriesAndDeletesThroughTheSameStore) {
    // The order of the rows matters, since the query below expects the values in the order they
    // were added. The List row passes a backslash and a zero as two plain characters, which the
    // tool takes as the separator between strings; the Split row names a comma instead. The last,
    // empty row adds the key alone.
    const std::vector<std::vector<std::string>> adds = {
        {"/v", "Script1", "/d", "\"Résumé✓ \U0001D11E\",\"/x/Summary.js\""},
        {"/v", "Count", "/t", "REG_DWORD", "/d", "0x1F"},
        {"/v", "Big", "/t", "reg_dword", "/d", "4294967295"},
        {"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"},
        {"/v", "Split", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "x,y"},
        {"/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10"},
        {"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%/x"},
        {},
    };
    for (const auto& options : adds) {
        std::vector<std::string> args = {"add", kKey};
        args.insert(args.end(), options.begin(), options.end());
        ChildResult r = Lwreg(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kOk);
    }
    EXPECT_EQ(Lwreg({"add", std::string(kKey) + "\\Sub"}).exitCode, 0);

    ChildResult query = Lwreg({"query", kKey});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    // The whole output is compared, so spacing and blank lines count. Data is printed in one form
    // however it was entered: 0x1F becomes 0x1f, 4294967295 becomes 0xffffffff, 00ff10 becomes
    // 00FF10, and the comma-separated x,y comes back joined by \0.
    EXPECT_EQ(query.out, "\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\n"
                         "    Script1    REG_SZ    \"Résumé✓ \U0001D11E\",\"/x/Summary.js\"\n"
                         "    Count    REG_DWORD    0x1f\n"
                         "    Big    REG_DWORD    0xffffffff\n"
                         "    List    REG_MULTI_SZ    a\\0b\n"
                         "    Split    REG_MULTI_SZ    x\\0y\n"
                         "    Blob    REG_BINARY    00FF10\n"
                         "    Path    REG_EXPAND_SZ    %HOME%/x\n"
                         "\n"
                         "HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts\\Sub\n"
                         "\n");

    // What the tool wrote is what the installer's calls read.
    Value script = ReadHere(L"Script1");
    std::wstring text = L"\"Résumé✓ \U0001D11E\",\"/x/Summary.js\"";
    EXPECT_EQ(script.type, REG_SZ);
    // The size is in bytes, two for each unit of the text, and includes the terminating null.
    EXPECT_EQ(script.size, (text.size() + 1) * 2);
    EXPECT_EQ(script.chars, text + L'\0');
    // The explicit length of 5 keeps the embedded nulls: a, null, b, null and the final null that
    // ends the list. Without it the string would stop after the a.
    EXPECT_EQ(ReadHere(L"List").chars, std::wstring(L"a\0b\0\0", 5));
    EXPECT_EQ(ReadHere(L"Count").bytes, (std::vector<BYTE>{0x1F, 0, 0, 0}));

    // Key and value names match without regard to case. The value is printed under the name as
    // asked for, count, although it was stored as Count.
    ChildResult one = Lwreg(
        {"query", "hkey_current_user\\software\\velmora\\lumenwright\\scripts", "/v", "count"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(one.out.find("    count    REG_DWORD    0x1f\n"), std::string::npos) << one.out;

    EXPECT_EQ(Lwreg({"delete", kKey, "/v", "Count", "/f"}).out, kOk);
    ChildResult missing = Lwreg({"query", kKey, "/v", "Count"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, kNotFound);
    // Deleting Count must leave its neighbours in the key alone.
    EXPECT_EQ(ReadHere(L"Blob").rc, ERROR_SUCCESS);

    // This deletes an ancestor of the Scripts key, so the query that follows proves that the whole
    // subtree went with it.
    EXPECT_EQ(Lwreg({"delete", "HKCU\\Software\\Velmora", "/f"}).out, kOk);
    ChildResult gone = Lwreg({"query", kKey});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, kNotFound);
}

TEST_F(Tools, LwregAsksBeforeReplacingOrDeleting) {
    // Every case below starts from this value, so the test stops here if it can't be written.
    ASSERT_EQ(Lwreg({"add", kKey, "/v", "Script1", "/d", "old"}).exitCode, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* answer;
        int exitCode;
        LSTATUS afterwards; // reading Script1
        const wchar_t* text;
    };
    // The cases share one store and run in order. The four refusals come first and must each leave
    // "old" in place; then one yes replaces it with "new", and the last removes the value. None
    // passes /f, which would skip the question.
    const Case cases[] = {
        {"replace, answered no", {"add", kKey, "/v", "Script1", "/d", "new"}, "n\n", 1, 0, L"old"},
        {"replace, no answer", {"add", kKey, "/v", "Script1", "/d", "new"}, "", 1, 0, L"old"},
        {"delete value, answered no", {"delete", kKey, "/v", "Script1"}, "no\n", 1, 0, L"old"},
        {"delete key, no answer", {"delete", kKey}, "", 1, 0, L"old"},
        {"replace, answered yes",
         {"add", kKey, "/v", "Script1", "/d", "new"},
         "yes\n",
         0,
         0,
         L"new"},
        {"delete value, answered yes",
         {"delete", kKey, "/v", "script1"},
         "Y\n",
         0,
         ERROR_FILE_NOT_FOUND,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = Lwreg(c.args, c.answer);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.out.find("(Yes/No)? "), std::string::npos) << r.out;
        Value v = ReadHere(L"Script1");
        EXPECT_EQ(v.rc, c.afterwards);
        if (c.text) {
            EXPECT_EQ(v.chars, std::wstring(c.text) + L'\0');
        }
    }
}

TEST_F(Tools, LwregRefusesBadInputAndChangesNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* error; // the start of the message on stderr
    };
    // The numeric rows sit on the limits: 4294967296 is one more than a DWORD can hold, and "abc"
    // has an odd number of hex digits, so it doesn't make whole bytes.
    const Case cases[] = {
        {{"query"}, "ERROR: Invalid syntax."},
        {{"frob", kKey}, "ERROR: Invalid syntax."},
        {{"query", kKey, "/x"}, "ERROR: Invalid syntax."},
        {{"query", kKey, "/v"}, "ERROR: Invalid syntax."},
        {{"add", kKey, "/v", "X", "/v", "Y"}, "ERROR: Invalid syntax."},
        {{"add", kKey, "/d", "data without a name"}, "ERROR: Invalid syntax."},
        {{"add", kKey, "/v", "X", "/t", "REG_FOO"}, "ERROR: Invalid syntax."},
        {{"add", kKey, "/v", "X", "/s", ","}, "ERROR: Invalid syntax."},
        {{"query", "HKLM\\Software"}, "ERROR: Invalid key name"},
        {{"add", "Software\\Velmora", "/v", "X"}, "ERROR: Invalid key name"},
        {{"delete", "HKCU", "/f"}, "ERROR: Invalid key name"},
        {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "12z"}, "ERROR: Invalid value"},
        {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"}, "ERROR: Invalid value"},
        {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", ""}, "ERROR: Invalid value"},
        {{"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "abc"}, "ERROR: Invalid value"},
        {{"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "zz"}, "ERROR: Invalid value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args.back() : c.args[0]);
        ChildResult r = Lwreg(c.args);
        EXPECT_EQ(r.exitCode, 1);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test; the rest of the message is left open.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    }
    // Even the top key of the path must be absent, which shows that no refused add created part of
    // it.
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.out()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Tools, LwhostPrintsTheScriptMenuInNumericOrder) {
    fs::path folder = home.documents() / "LWScript";
    fs::create_directories(folder);
    lwtest::WriteFile(folder / "Summary.js", "// script\n");
    lwtest::WriteFile(folder / "readme.txt", "text\n");
    std::string dir = folder.string();
    std::wstring wdir = lw::FromUtf8(dir);
    {
        Key key;
        ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
        // A failed ASSERT inside the lambda returns from the lambda only; the failure is recorded,
        // but the test carries on with the next value.
        auto set = [&key](const wchar_t* name, const std::wstring& data) {
            ASSERT_EQ(SetText(key, name, data), ERROR_SUCCESS);
        };
        set(L"Script10", L"\"Tenth\",\"" + wdir + L"/Summary.js\"");
        set(L"Script2", L"\"Gone\",\"" + wdir + L"/Gone.js\"");
        set(L"Script1", L"\"Summary\",\"" + wdir + L"/Summary.js\"");
        set(L"script4", L"Summary,/no/quotes.js");
        set(L"Script5", L"\"a\"b\",\"/quote/inside.js\"");
        set(L"Script6", L"");
        set(L"Script7", L"\"Two\nlines\",\"/x\"");
        set(L"Script07", L"\"leading zero\",\"/x\"");
        set(L"Script0", L"\"zero\",\"/x\"");
        set(L"ScriptX", L"\"not a number\",\"/x\"");
        set(L"Other", L"\"other\",\"/x\"");
        // An entry of a non-text type still keeps its place in the menu, where it is shown as
        // unreadable with its type.
        ASSERT_EQ(SetBytes(key, L"Script3", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
        ASSERT_EQ(SetChars(key, L"Script8", REG_EXPAND_SZ,
                           std::wstring(L"\"Readme\",\"") + wdir + L"/readme.txt\"" + L'\0'),
                  ERROR_SUCCESS);
        // The length is 21: 12 characters of entry text, a null, the 6 of "second" and two closing
        // nulls. The menu uses just the first string of the list.
        ASSERT_EQ(SetChars(key, L"Script9", REG_MULTI_SZ,
                           std::wstring(L"\"Multi\",\"/m\"\0second\0\0", 21)),
                  ERROR_SUCCESS);
    }

    ChildResult r = Lwhost();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Script10 was written first but comes last, so the sort is by number and not by creation or
    // spelling. Script07, Script0, ScriptX and Other are left out, while the lower-case script4
    // counts. Unreadable text is shown inside an extra pair of quotes, which is why the empty
    // Script6 appears as two quotes, and the line break in Script7 is printed as a question mark
    // to keep the entry on one line.
    EXPECT_EQ(r.out, "Script menu of HKEY_CURRENT_USER\\Software\\Velmora\\Lumenwright\\Scripts:\n"
                     "  1. Summary -> " +
                         dir +
                         "/Summary.js [file exists]\n"
                         "  2. Gone -> " +
                         dir +
                         "/Gone.js [file missing]\n"
                         "  3. (unreadable: REG_DWORD value)\n"
                         "  4. (unreadable: \"Summary,/no/quotes.js\")\n"
                         "  5. (unreadable: \"\"a\"b\",\"/quote/inside.js\"\")\n"
                         "  6. (unreadable: \"\")\n"
                         "  7. Two?lines -> /x [file missing]\n"
                         "  8. Readme -> " +
                         dir +
                         "/readme.txt [file exists]\n"
                         "  9. Multi -> /m [file missing]\n"
                         "  10. Tenth -> " +
                         dir + "/Summary.js [file exists]\n");
}

TEST_F(Tools, LwhostWithoutEntries) {
    // This run must come before the key is created below, because a missing key and a key without
    // menu entries give different messages.
    ChildResult none = Lwhost();
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_NE(none.out.find("  (no entries: the key does not exist)\n"), std::string::npos)
        << none.out;

    Key key;
    ASSERT_EQ(CreateKey(kScriptsKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Other", L"\"x\",\"/x\""), ERROR_SUCCESS);
    ChildResult empty = Lwhost();
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_NE(empty.out.find("  (no entries)\n"), std::string::npos) << empty.out;
}

TEST_F(Tools, ABrokenStoreIsReportedByBothTools) {
    fs::path file = StoreFile(home.config());
    fs::create_directories(file.parent_path());
    // The tools haven't run yet in this test, so the folder is made by hand before the junk is
    // written in place of a store.
    lwtest::WriteFile(file, std::string(8192, 'x'));

    ChildResult host = Lwhost();
    // A signal of 0 means the child ended by itself, which separates a reported error from a
    // crash.
    EXPECT_EQ(host.signal, 0);
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_EQ(host.err,
              "lwhost: cannot read the store: The configuration registry database is corrupt.\n");
    ChildResult reg = Lwreg({"query", kKey});
    EXPECT_EQ(reg.signal, 0);
    EXPECT_EQ(reg.exitCode, 1);
    EXPECT_EQ(reg.err, "ERROR: The configuration registry database is corrupt.\n");
}

} // namespace
