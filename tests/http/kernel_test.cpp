// The private temporary folder (GetTempPathW) and the folder and file calls the
// download page makes around it.
#include "appname.h"
#include "kernel.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The folder's name is built from the application name and the effective user id, so the fixture
// fixes the first and computes the second. For user id 1000 the tests expect
// home/tmp/LWScriptInstaller-1000.
class TempPath : public ::testing::Test {
protected:
    // The old name is read in the initialiser list, before the body replaces it. The name is
    // process-wide, so the destructor has to put it back for whatever runs next.
    TempPath() : m_name(lw::AppName()) { lw::SetAppName(L"LWScriptInstaller"); }
    ~TempPath() override { lw::SetAppName(m_name); }

    // Must stay declared before expected: members are initialised in declaration order, and
    // expected calls home.tmp().
    lwtest::UserHome home; // TMPDIR is home/tmp
    fs::path expected = home.tmp() / ("LWScriptInstaller-" + std::to_string(::geteuid()));

    // Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps
    // the setuid, setgid and sticky bits, so comparing with 0700 also rules those out. If lstat
    // fails, the zeroed struct gives mode 0, which matches no expected value.
    static mode_t Mode(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

private:
    CString m_name;
};

TEST_F(TempPath, CreatedPrivateWhenMissingAndReusedWhenPresent) {
    wchar_t buffer[MAX_PATH];
    // The path comes back with a trailing slash, and the returned count leaves out the terminating
    // null.
    std::wstring want = expected.wstring() + L"/";
    ASSERT_FALSE(fs::exists(expected));
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), want.size());
    EXPECT_EQ(std::wstring(buffer), want);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(Mode(expected), 0700u);

    // A marker inside the folder: were the second call to remove and recreate the folder, this
    // file would be gone.
    lwtest::WriteFile(expected / "kept", "x");
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), want.size());
    EXPECT_EQ(std::wstring(buffer), want);
    EXPECT_TRUE(fs::exists(expected / "kept"));

    // The page then creates the folder itself, and finds it there.
    EXPECT_FALSE(CreateDirectoryW(buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

// Each case plants something at the very path the call wants to use. The call must then fail with
// that case's error and leave the buffer alone, not repair or replace what it found.
TEST_F(TempPath, RefusedUnlessARealFolderOfOursAlone) {
    fs::path elsewhere = home.home() / "elsewhere";
    struct Refusal {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture; both paths are handed in as
        // arguments instead.
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
        DWORD error;
    };
    const Refusal cases[] = {
        {"link to a private folder",
         [](const fs::path& at, const fs::path& other) {
             fs::create_directory(other);
             // The link's target gets mode 0700 itself, so the link is the one thing wrong in this
             // case.
             fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(other, at);
         },
         ERROR_STOPPED_ON_SYMLINK},
        {"group may read",
         [](const fs::path& at, const fs::path&) {
             ::mkdir(at.c_str(), 0700);
             ::chmod(at.c_str(), 0750); // not left to the umask
         },
         ERROR_ACCESS_DENIED},
        {"others may enter",
         [](const fs::path& at, const fs::path&) {
             ::mkdir(at.c_str(), 0700);
             ::chmod(at.c_str(), 0701);
         },
         ERROR_ACCESS_DENIED},
        {"owned by someone else",
         [](const fs::path& at, const fs::path&) {
             ::mkdir(at.c_str(), 0700);
             if (::chown(at.c_str(), 65534, 65534) != 0)
                 fs::remove(at); // not possible without privileges: case skipped below
         },
         ERROR_ACCESS_DENIED},
        {"a file", [](const fs::path& at, const fs::path&) { lwtest::WriteFile(at, "x"); },
         ERROR_DIRECTORY},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all on a link removes the link and not the folder behind it, which is why
        // elsewhere is cleared separately.
        fs::remove_all(expected);
        fs::remove_all(elsewhere);
        c.plant(expected, elsewhere);
        // symlink_status looks at the entry itself, so a planted link counts as present whatever
        // it points to. The entry is missing here when chown failed and the case removed its
        // folder.
        if (!fs::exists(fs::symlink_status(expected))) {
            std::cout << "skipped (needs root): " << c.name << "\n";
            continue;
        }
        wchar_t buffer[MAX_PATH] = L"untouched";
        // Cleared first, because several cases in a row expect ERROR_ACCESS_DENIED and a code left
        // from the previous one would pass unnoticed.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::wstring(buffer), L"untouched");
    }
}

// With a path of 40 characters, slash included: size 40 has no room for the null and gives 41,
// size 41 fits and gives 40, size 0 gives 41.
TEST_F(TempPath, TooSmallABufferGetsTheNeededSizeAndNothingElse) {
    std::wstring want = expected.wstring() + L"/";
    const DWORD len = static_cast<DWORD>(want.size());
    struct SizeCase {
        DWORD size;
        DWORD result;
    };
    const SizeCase cases[] = {{len, len + 1}, {len + 1, len}, {0, len + 1}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::wstring buffer(len + 1, L'#');
        EXPECT_EQ(GetTempPathW(c.size, buffer.data()), c.result);
        // The result alone tells success from failure: a count without the null is below the size
        // given, a needed size with the null is above it. For 40 characters, 40 < 41 fits and 41 <
        // 40 does not.
        bool fits = c.result < c.size;
        // On failure the whole buffer is compared, so even one overwritten '#' shows; on success
        // the text up to the null is compared.
        EXPECT_EQ(fits ? std::wstring(buffer.c_str()) : buffer,
                  fits ? want : std::wstring(len + 1, L'#'));
    }

    // A temporary folder whose path does not fit 260 characters: more than 260.
    lwtest::ScopedEnv longTmp("TMPDIR", home.tmp().string() + "/" + std::string(300, 'd'));
    wchar_t buffer[MAX_PATH];
    // The 300 letters alone exceed MAX_PATH (260), so this holds however short the path of home
    // is.
    EXPECT_GT(GetTempPathW(MAX_PATH, buffer), static_cast<DWORD>(MAX_PATH));
}

TEST(Kernel, CreateDirectoryAndDeleteFile) {
    lwtest::TempDir dir;
    fs::path made = dir.path() / "made";
    EXPECT_TRUE(CreateDirectoryW(made.wstring().c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(made));
    // One level is created per call: with "no" missing, "parent" cannot be made.
    EXPECT_FALSE(CreateDirectoryW((dir.path() / "no" / "parent").wstring().c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Deleting a link removes the link, never what it points to.
    fs::path target = dir.path() / "target", link = dir.path() / "link";
    lwtest::WriteFile(target, "stays");
    fs::create_symlink(target, link);
    EXPECT_TRUE(DeleteFileW(link.wstring().c_str()));
    // Asks about the link itself. Plain exists() follows links, so it would also say false if the
    // target had been deleted and the link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(lwtest::ReadFile(target), "stays");
    EXPECT_FALSE(DeleteFileW(link.wstring().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
