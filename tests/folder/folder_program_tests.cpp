// The whole program, driven as a user would: with no Documents folder, the Folder
// page ends the process through the fatal-error box, with status 1 and without
// the exit-time clean-up. The archive comes from lwarchived on 127.0.0.1.
#include "testsupport.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// lwarchived serving `file` on a free port of 127.0.0.1, stopped when the object goes.
class ArchiveServer {
public:
    ArchiveServer(const fs::path& program, const fs::path& file) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args{program.string(), "--port", "0", "--file", file.string()};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Its first line names the port: "listening on 127.0.0.1:<port>".
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0)
            m_port = std::stoi(line.substr(prefix.size()));
    }
    ~ArchiveServer() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    ArchiveServer(const ArchiveServer&) = delete;
    ArchiveServer& operator=(const ArchiveServer&) = delete;

    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

void MakeZip(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static const char kScript[] = "// Summary\n";
    zip_source_t* source = zip_source_buffer(archive, kScript, sizeof kScript - 1, 0);
    ASSERT_GE(zip_file_add(archive, "Summary.js", source, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

struct DriverRun {
    std::vector<std::string> lines;
    int status = -1;
};

DriverRun RunDriver(const std::string& steps) {
    std::string cmd = "QT_QPA_PLATFORM=offscreen " +
                      (lwtest::BuildDir() / "driver" / "LWScriptInstaller").string() + " " + steps;
    DriverRun r;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 8192> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) {
        std::string line = buf.data();
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        r.lines.push_back(line);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(FolderProgram, MissingDocumentsEndsTheProgramThroughTheFatalBox) {
    const fs::path server = lwtest::BuildDir() / "tools" / "archive-server" / "lwarchived";
    if (!fs::exists(server))
        GTEST_SKIP() << "the archive server " << server
                     << " is not built: the Folder page cannot be reached without it";
    lwtest::UserHome home;
    lwtest::WriteFile(home.config() / "user-dirs.dirs",
                      "XDG_DOCUMENTS_DIR=\"$HOME/NoSuchDocuments\"\n");
    fs::path zip = home.home() / "LWScript.zip";
    MakeZip(zip);
    ArchiveServer archived(server, zip);
    ASSERT_NE(archived.port(), 0) << "lwarchived did not start";
    lwtest::ScopedEnv url("LWTEST_ARCHIVE_URL",
                          "http://127.0.0.1:" + std::to_string(archived.port()) + "/LWScript.zip");

    // Next on the Start page; the Download page presses Next itself when done.
    // The Scripts page must never be reached: the driver gives up on it after a minute.
    DriverRun r = RunDriver("click:next page:110");

    std::vector<std::string> boxes;
    std::string all;
    for (const std::string& line : r.lines) {
        all += line + "\n";
        if (line.rfind("box|", 0) == 0)
            boxes.push_back(line);
    }
    ASSERT_EQ(boxes.size(), 1u) << all;
    const std::string expectedStart =
        "box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n"
        "Unspecified error\\r\\n\\r\\nFile: PageFolder.cpp\\r\\nLine: ";
    EXPECT_EQ(boxes[0].rfind(expectedStart, 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - 3), "|16") << boxes[0];
    EXPECT_EQ(r.status, 1) << all;
    // _exit: neither the driver's own end nor the exit-time deletion of the archive ran.
    EXPECT_EQ(all.find("exit|"), std::string::npos) << all;
    EXPECT_TRUE(fs::exists(home.tmp() / ("LWScriptInstaller-" + std::to_string(getuid())) /
                           "LWScript.zip"));
    EXPECT_FALSE(fs::exists(home.home() / "NoSuchDocuments"));
}

} // namespace
