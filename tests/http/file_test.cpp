// CFile as the download uses it: created or emptied, never through a link,
// exclusive, buffered, and loud about write errors.
#include "file.h"
#include "kernel.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::wstring W(const fs::path& p) {
    return p.wstring();
}

TEST(File, LinkInPlaceOfTheFileIsNotFollowed) {
    lwtest::TempDir dir;
    fs::path precious = dir.path() / "precious.txt";
    lwtest::WriteFile(precious, "keep me");
    struct LinkCase {
        const char* name;
        fs::path target;
    };
    const LinkCase cases[] = {
        {"link to an existing file", precious},
        {"dangling link", dir.path() / "made-by-the-link.txt"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path planted = dir.path() / "LWScript.zip";
        fs::remove(planted);
        fs::create_symlink(c.target, planted);
        CFile file;
        CFileException error;
        EXPECT_FALSE(file.Open(W(planted).c_str(), CFile::modeCreate | CFile::modeWrite, &error));
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(static_cast<DWORD>(error.m_lOsError), GetLastError());
        EXPECT_EQ(error.m_strFileName, CString(W(planted)));
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(fs::is_symlink(planted));
    }
    EXPECT_EQ(lwtest::ReadFile(precious), "keep me");
    EXPECT_FALSE(fs::exists(dir.path() / "made-by-the-link.txt"));
}

TEST(File, CreatesPrivatelyAndEmptiesAnExistingFile) {
    lwtest::TempDir dir;
    fs::path path = dir.path() / "LWScript.zip";
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing file" : "new file");
        if (existed)
            lwtest::WriteFile(path, std::string(100000, 'x'));
        CFile file;
        ASSERT_TRUE(file.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
        EXPECT_EQ(file.GetFilePath(), CString(W(path)));
        EXPECT_EQ(fs::file_size(path), 0u); // emptied at once, not at the first write
        file.Write("new", 3);
        file.Close();
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(lwtest::ReadFile(path), "new");
    }
    struct stat st {};
    fs::remove(path);
    CFile file;
    ASSERT_TRUE(file.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(File, SecondOpenIsRefusedWhileTheFirstHoldsIt) {
    lwtest::TempDir dir;
    fs::path path = dir.path() / "LWScript.zip";
    CFile first, second;
    ASSERT_TRUE(first.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
    first.Write("abc", 3);
    EXPECT_FALSE(second.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    first.Close();
    EXPECT_EQ(lwtest::ReadFile(path), "abc"); // the refused open emptied nothing
    EXPECT_TRUE(second.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
}

// Runs `body` in a child process (another process, as a second instance of the
// program is) and gives its exit status.
int InOtherProcess(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(File, HeldByThisProcessUntilItDeletesItNotOnlyWhileOpen) {
    lwtest::TempDir dir;
    fs::path path = dir.path() / "LWScript.zip";
    const std::wstring name = W(path);
    enum { Done = 1, Refused = 2, OtherError = 3 };
    auto refusedOr = [](BOOL ok) {
        return ok ? Done : GetLastError() == ERROR_SHARING_VIOLATION ? Refused : OtherError;
    };
    auto openFromOtherProcess = [&] {
        return InOtherProcess([&] {
            CFile other;
            return refusedOr(other.Open(name.c_str(), CFile::modeCreate | CFile::modeWrite));
        });
    };
    auto deleteFromOtherProcess = [&] {
        return InOtherProcess([&] { return refusedOr(DeleteFileW(name.c_str())); });
    };

    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeCreate | CFile::modeWrite));
    file.Write("archive", 7);
    file.Close();
    // Closed, but still this process's: another can neither empty nor delete it.
    EXPECT_EQ(openFromOtherProcess(), Refused);
    EXPECT_EQ(deleteFromOtherProcess(), Refused);
    EXPECT_EQ(lwtest::ReadFile(path), "archive");

    // This process may create it again (a second transfer): emptied, then written.
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeCreate | CFile::modeWrite));
    EXPECT_EQ(fs::file_size(path), 0u);
    file.Write("again", 5);
    // While open here, deleting it is refused here too, as on Windows.
    EXPECT_FALSE(DeleteFileW(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    file.Close();
    EXPECT_EQ(lwtest::ReadFile(path), "again");

    // Deleted by this process, the hold ends with it: another process may create
    // the file anew, and once that process has ended, anyone may delete it.
    EXPECT_TRUE(DeleteFileW(name.c_str()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(openFromOtherProcess(), Done);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(DeleteFileW(name.c_str()));
    EXPECT_FALSE(fs::exists(path));
}

TEST(File, WritesOfEverySizeArriveInOrder) {
    lwtest::TempDir dir;
    fs::path path = dir.path() / "out.bin";
    // Sizes around the buffer's: filling it exactly, overflowing it, bypassing it.
    const UINT sizes[] = {1,
                          1024,
                          CFile::kBufferSize - 1025,
                          1,
                          1,
                          CFile::kBufferSize,
                          3,
                          CFile::kBufferSize + 7,
                          1024,
                          200000,
                          0,
                          5};
    std::string expected;
    CFile file;
    ASSERT_TRUE(file.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
    char next = 0;
    for (UINT n : sizes) {
        std::string piece(n, '\0');
        for (char& c : piece)
            c = next++;
        file.Write(piece.data(), n);
        expected += piece;
    }
    file.Close();
    EXPECT_TRUE(lwtest::ReadFile(path) == expected);
}

// Small writes at a slow link's pace: what was written reaches the file once it has
// waited about kMaxHold, not only when 64 KiB have gathered (8 s at 8 KiB/s).
TEST(File, SlowWritesReachTheFileWithinTheHold) {
    lwtest::TempDir dir;
    fs::path path = dir.path() / "slow.bin";
    CFile file;
    ASSERT_TRUE(file.Open(W(path).c_str(), CFile::modeCreate | CFile::modeWrite));
    const std::string piece(1024, 'x');
    auto start = std::chrono::steady_clock::now();
    std::uintmax_t written = 0;
    std::error_code ec;
    while (fs::file_size(path, ec) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        file.Write(piece.data(), static_cast<UINT>(piece.size()));
        written += piece.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the link's pace
    }
    EXPECT_EQ(fs::file_size(path), written) << "all that was held is written at once";
    EXPECT_GE(std::chrono::steady_clock::now() - start, CFile::kMaxHold)
        << "a write of its own per piece would cost a call per KiB on a fast link";
    EXPECT_LT(written, CFile::kBufferSize);
    file.Close();
}

// Lowers the file-size limit for the scope, with SIGXFSZ ignored so that the
// write fails (EFBIG) instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower{bytes, m_old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

TEST(File, WriteErrorsCarryTheSystemTextByCloseAtTheLatest) {
    lwtest::TempDir dir;
    struct ErrorCase {
        const char* name;
        fs::path path;
        rlim_t limit; // 0: none
        DWORD error;
    };
    const ErrorCase cases[] = {
        {"disk full", "/dev/full", 0, ERROR_DISK_FULL},
        {"file size limit", dir.path() / "LWScript.zip", 100 * 1024, ERROR_HANDLE_DISK_FULL},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FileSizeLimit> limit;
        if (c.limit)
            limit.emplace(c.limit);
        CFile file;
        ASSERT_TRUE(file.Open(W(c.path).c_str(), CFile::modeCreate | CFile::modeWrite));
        int thrown = 0;
        std::wstring text;
        LONG error = 0;
        char chunk[1024] = {};
        // The worker's loop: 1024 bytes at a time, then Close.
        for (int i = 0; i < 300; ++i) {
            try {
                file.Write(chunk, sizeof chunk);
            } catch (CFileException* e) {
                if (thrown++ == 0) {
                    wchar_t buf[512];
                    e->GetErrorMessage(buf, 512);
                    text = buf;
                    error = e->m_lOsError;
                }
                e->Delete();
                break;
            }
        }
        try {
            file.Close();
        } catch (CFileException* e) {
            if (thrown++ == 0) {
                wchar_t buf[512];
                e->GetErrorMessage(buf, 512);
                text = buf;
                error = e->m_lOsError;
            }
            e->Delete();
        }
        EXPECT_GE(thrown, 1);
        EXPECT_EQ(static_cast<DWORD>(error), c.error);
        EXPECT_EQ(text, lw::ErrorTextOf(c.error).str() + L" (" + W(c.path) + L")");
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST(File, WriteAfterAFailureKeepsFailing) {
    CFile file;
    ASSERT_TRUE(file.Open(L"/dev/full", CFile::modeCreate | CFile::modeWrite));
    std::string big(CFile::kBufferSize, 'x');
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            file.Write("y", 1);
            file.Write(big.data(), static_cast<UINT>(big.size()));
            ADD_FAILURE() << "no exception on attempt " << attempt;
        } catch (CFileException* e) {
            EXPECT_EQ(static_cast<DWORD>(e->m_lOsError), ERROR_DISK_FULL);
            e->Delete();
        }
    }
    // The loss was reported already: closing does not report it again.
    EXPECT_NO_THROW(file.Close());
}

} // namespace
