// SHGetFolderPathW(CSIDL_PERSONAL): the documents folder from user-dirs.dirs.
#include "shelltest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace shelltest;

namespace {

// Calls the documents-folder lookup against a temporary home and compares the HRESULT and path
// that come back. The tests set HOME and XDG_CONFIG_HOME through ScopedEnv objects, put a
// user-dirs.dirs where the lookup should find it, then call Documents(), which packs both outputs
// into one value. The environment has to be in place before that call and stay so until it
// returns. The expected codes are S_OK for a folder that exists, S_FALSE for a configured one that
// doesn't, and a failure with an empty path when the buffer is too small.
struct Result {
    HRESULT hr;
    std::wstring path;
};

Result Documents(int flags = 0) {
    WCHAR buffer[MAX_PATH];
    // A visible mark, so that a call which leaves the buffer alone can't pass for one that stores
    // an empty string, as the too-long case expects.
    buffer[0] = L'?';
    HRESULT hr =
        SHGetFolderPathW(nullptr, CSIDL_PERSONAL | flags, nullptr, SHGFP_TYPE_CURRENT, buffer);
    return {hr, buffer};
}

} // namespace

TEST(DocumentsFolder, FollowsUserDirsOrFallsBackToHome) {
    lwtest::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(home / ".config");
    // The folders made here let their cases expect S_OK; "Dokumente" is left out on purpose, so
    // its case gets S_FALSE with the path still filled in.
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "My \"Docs\"");
    fs::create_directories(elsewhere);
    lwtest::ScopedEnv homeEnv("HOME", home.string());
    lwtest::ScopedEnv configEnv("XDG_CONFIG_HOME", (home / ".config").string());
    struct Case {
        const char* what;
        std::optional<std::string> userDirs; // nullopt: no file at all
        fs::path expected;
        HRESULT hr;
    } cases[] = {
        {"configured under $HOME", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents",
         S_OK},
        {"among other keys and comments",
         "# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "  XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
         home / "Documents", S_OK},
        {"absolute", "XDG_DOCUMENTS_DIR=\"" + elsewhere.string() + "\"\n", elsewhere, S_OK},
        {"escaped quotes", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\"",
         S_OK},
        {"the home itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home, S_OK},
        {"configured but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente",
         S_FALSE},
        {"relative value ignored", "XDG_DOCUMENTS_DIR=\"Documents\"\n", home, S_OK},
        {"unquoted value ignored", "XDG_DOCUMENTS_DIR=$HOME/Documents\n", home, S_OK},
        {"no key", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home, S_OK},
        {"no file", std::nullopt, home, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one home. Without this, "no file" would silently read the text left by
        // "no key".
        fs::remove(home / ".config" / "user-dirs.dirs");
        if (c.userDirs)
            lwtest::WriteFile(home / ".config" / "user-dirs.dirs", *c.userDirs);
        Result r = Documents();
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.path, W(c.expected));
        // Unverified, the same path, and no word on whether it exists.
        Result unverified = Documents(CSIDL_FLAG_DONT_VERIFY);
        EXPECT_EQ(unverified.hr, S_OK);
        EXPECT_EQ(unverified.path, W(c.expected));
    }
}

TEST(DocumentsFolder, ConfigFolderDefaultsToDotConfig) {
    lwtest::TempDir tmp;
    fs::create_directories(tmp.path() / ".config");
    fs::create_directories(tmp.path() / "Docs");
    lwtest::WriteFile(tmp.path() / ".config" / "user-dirs.dirs",
                      "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    lwtest::ScopedEnv homeEnv("HOME", tmp.str());
    // Neither value names a usable config folder, so both must lead to $HOME/.config. Had the file
    // not been found, the result would be the home itself, not Docs.
    for (std::optional<std::string> config : {std::optional<std::string>(std::nullopt),
                                              std::optional<std::string>("relative/config")}) {
        lwtest::ScopedEnv configEnv("XDG_CONFIG_HOME", config);
        Result r = Documents();
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.path, W(tmp.path() / "Docs"));
    }
}

TEST(DocumentsFolder, APathThatDoesNotFitIsAnErrorNotCut) {
    lwtest::TempDir tmp;
    lwtest::ScopedEnv homeEnv("HOME", tmp.str());
    lwtest::ScopedEnv configEnv("XDG_CONFIG_HOME", tmp.str());
    std::string base = tmp.str() + "/";
    // MAX_PATH is 260 with the terminator, so 259 characters are the longest path that fits and
    // 260 the first that doesn't.
    for (std::size_t length : {259u, 260u, 400u}) {
        SCOPED_TRACE(length);
        // Pads to exactly the wanted length: a base of 20 characters gets 239 'd's for 259. The
        // base must be shorter than that, as the subtraction is unsigned.
        std::string path = base + std::string(length - base.size(), 'd');
        lwtest::WriteFile(tmp.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + path + "\"\n");
        Result r = Documents();
        if (length < MAX_PATH) {
            // The padded folder is never created, hence S_FALSE and not S_OK.
            EXPECT_EQ(r.hr, S_FALSE);
            EXPECT_EQ(r.path, lw::FromUtf8(path));
        } else {
            EXPECT_EQ(r.hr, static_cast<HRESULT>(0x800700CE));
            EXPECT_EQ(r.path, L"");
        }
    }
}
