// The whole program, driven as a user would: with no documents folder to be found at
// all, the Folder page ends the process through the fatal-error box, which says so,
// with status 1 and without the exit-time clean-up. The archive comes from lwarchived
// on 127.0.0.1. (A documents folder that is configured but missing is proposed all the
// same: tests/userfolders.)
#include "archive_server_process.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void MakeZip(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static const char kScript[] = "// Summary\n";
    zip_source_t* source = zip_source_buffer(archive, kScript, sizeof kScript - 1, 0);
    ASSERT_GE(zip_file_add(archive, "Summary.js", source, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

// No HOME and no entry in the password database for the user: the run takes on a
// user id that has none (setpriv), so only root can arrange it.
TEST(FolderProgram, NoDocumentsFolderAtAllEndsTheProgramThroughTheFatalBox) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run as a user id without a password entry";
    constexpr int kUid = 54321;
    // Open to that user: the archive server's file, its TMPDIR. In /tmp, which every
    // user can enter: this process's TMPDIR may be its own alone (0700).
    lwtest::TempDir scratch("/tmp");
    fs::permissions(scratch.path(), fs::perms::all | fs::perms::sticky_bit);
    fs::path zip = scratch.path() / "LWScript.zip";
    MakeZip(zip);
    lwarchive::ArchiveServerProcess server({"--file", zip.string()});
    // A copy that user can run: the build folder may lie below a home it cannot enter
    // (/root is 0700 on a new Debian).
    fs::path program = scratch.path() / "LWScriptInstaller";
    fs::copy_file(lwtest::BuildDir() / "driver/LWScriptInstaller", program);

    // Next on the Start page; the Download page presses Next itself when done.
    // The Scripts page must never be reached: the driver gives up on it after three minutes.
    // Run directly, each argument whole: the scratch folder's path may hold anything.
    lwtest::ProgramRun r = lwtest::RunProgram(
        {"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid),
         "--clear-groups", "env", "-u", "HOME", "-u", "XDG_CONFIG_HOME", "TMPDIR=" + scratch.str(),
         program.string(), "click:next", "page:110"},
        {"QT_QPA_PLATFORM=offscreen", "LWTEST_ARCHIVE_URL=" + server.url()});

    std::vector<std::string> boxes;
    const std::string& all = r.output;
    for (const std::string& line : r.Lines())
        if (line.rfind("box|", 0) == 0)
            boxes.push_back(line);
    ASSERT_EQ(boxes.size(), 1u) << all;
    const std::string expectedStart =
        "box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n"
        "Your Documents folder could not be found.\\r\\nA folder of the path does not "
        "exist.\\r\\n\\r\\nFile: PageFolder.cpp\\r\\nLine: ";
    EXPECT_EQ(boxes[0].rfind(expectedStart, 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - 3), "|16") << boxes[0];
    EXPECT_EQ(r.status, 1) << all;
    // _exit: neither the driver's own end nor the exit-time deletion of the archive ran.
    EXPECT_EQ(all.find("exit|"), std::string::npos) << all;
    EXPECT_TRUE(fs::exists(scratch.path() / ("LWScriptInstaller-" + std::to_string(kUid)) /
                           "LWScript.zip"));
}

} // namespace
