// CFile over a Windows file handle: what it writes, how it refuses a second
// opener, and the words of its errors.
#include "file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Run again as a child by the tests below, this program stands for another process:
// with LW_FILE_TEST_CHILD set to a path it opens that file as CFile does, then
// deletes it, and ends with both errors (open << 16 | delete) before any test runs.
const bool g_child = [] {
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"LW_FILE_TEST_CHILD", path, MAX_PATH))
        return false;
    DWORD opened = ERROR_SUCCESS;
    {
        CFile file;
        if (!file.Open(path, CFile::modeCreate | CFile::modeWrite))
            opened = GetLastError();
    }
    lw::ReleaseFileHolds();
    DWORD deleted = DeleteFileW(path) ? ERROR_SUCCESS : GetLastError();
    ExitProcess((opened << 16) | deleted);
}();

// What another process meets when it opens and then deletes `path`: {open error,
// delete error}, ERROR_SUCCESS where it could.
std::pair<DWORD, DWORD> AnotherProcessTries(const std::wstring& path) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"LW_FILE_TEST_CHILD", path.c_str());
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    BOOL made = CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &start, &child);
    SetEnvironmentVariableW(L"LW_FILE_TEST_CHILD", nullptr);
    if (!made)
        return {~0u, ~0u};
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = ~0u;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return {status >> 16, status & 0xFFFF};
}

// A fresh folder under the system's temporary path, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        std::mt19937 random(GetCurrentProcessId());
        m_folder = std::wstring(temp) + L"lwfile-" + std::to_wstring(random()) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr));
    }
    void TearDown() override {
        lw::ReleaseFileHolds();
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((m_folder + L"*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do
                DeleteFileW((m_folder + found.cFileName).c_str());
            while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(m_folder.c_str());
    }
    std::wstring Path(const wchar_t* name) const { return m_folder + name; }

    static std::string Contents(const std::wstring& path) {
        std::ifstream in(path.c_str(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::wstring m_folder;
};

std::string Bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

TEST_F(FileTest, WritesEveryByteInOrder) {
    // Around the 64 KiB buffer: below it, across it in small writes, past it at once.
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {"empty", 0, 1024},
        {"one byte", 1, 1024},
        {"many small writes", 200 * 1024 + 5, 1024},
        {"one large write", 300 * 1024 + 3, 300 * 1024 + 3},
        {"odd pieces", 150 * 1024, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Path(L"out.bin");
        const std::string data = Bytes(c.size, static_cast<unsigned>(c.size));
        CFile file;
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
        for (std::size_t at = 0; at < data.size(); at += c.piece)
            file.Write(data.data() + at, static_cast<UINT>(std::min(c.piece, data.size() - at)));
        file.Close();
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(Contents(path) == data) << "contents differ";
    }
}

TEST_F(FileTest, ModeCreateEmptiesAnExistingFile) {
    const std::wstring path = Path(L"old.bin");
    { std::ofstream(path.c_str(), std::ios::binary) << std::string(100000, 'x'); }
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
    file.Write("new", 3);
    file.Close();
    EXPECT_EQ(Contents(path), "new");
}

// Held from its creation: a second opener is refused while the first has the file,
// and another process also after it was closed; nobody deletes it meanwhile, and
// the refused opens empty nothing. This process may open it again once closed.
TEST_F(FileTest, SecondOpenIsASharingViolationAndEmptiesNothing) {
    const std::wstring path = Path(L"LWScript.zip");
    const std::string data = Bytes(100 * 1024, 7); // past the buffer: some of it is on disk
    CFile first;
    ASSERT_TRUE(first.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
    first.Write(data.data(), static_cast<UINT>(data.size()));

    CFile second;
    CFileException error;
    SetLastError(0);
    EXPECT_FALSE(second.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite, &error));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(error.m_lOsError, ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(second.IsOpen());
    // Nor may anyone delete it meanwhile.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    EXPECT_EQ(AnotherProcessTries(path),
              std::make_pair(DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_SHARING_VIOLATION}));

    first.Close();
    EXPECT_TRUE(Contents(path) == data) << "the refused open changed the file";
    // Closed, it is still held: others may read it, not write or delete it.
    EXPECT_EQ(AnotherProcessTries(path),
              std::make_pair(DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_SHARING_VIOLATION}));
    EXPECT_TRUE(Contents(path) == data) << "another process changed the file";
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    // This process opens it again through its hold, from the start, emptied.
    ASSERT_TRUE(second.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
    second.Write("again", 5);
    second.Close();
    EXPECT_EQ(Contents(path), "again");

    // Released, as at the program's end: the real DeleteFileW takes it.
    lw::ReleaseFileHolds();
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    // And a file no process holds is another process's to take.
    { std::ofstream(path.c_str(), std::ios::binary) << "free"; }
    EXPECT_EQ(AnotherProcessTries(path),
              std::make_pair(DWORD{ERROR_SUCCESS}, DWORD{ERROR_SUCCESS}));
}

TEST_F(FileTest, ErrorsCarryTheSystemTextAndTheFullPath) {
    const std::wstring missing = Path(L"missing.bin");
    CFile file;
    CFileException error;
    EXPECT_FALSE(file.Open(missing.c_str(), CFile::modeWrite, &error)); // no modeCreate
    EXPECT_EQ(error.m_lOsError, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.m_strFileName.str(), missing);

    wchar_t system[512] = L"";
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, 0, system, 512, nullptr);
    std::wstring expected(system, n);
    while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r'))
        expected.pop_back();
    ASSERT_FALSE(expected.empty());
    wchar_t text[512] = L"";
    error.GetErrorMessage(text, 512, nullptr);
    EXPECT_EQ(std::wstring(text), expected + L" (" + missing + L")");

    // A relative name is reported, and kept, as a full path.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(m_folder.c_str()));
    CFile relative;
    BOOL opened = relative.Open(L"rel.bin", CFile::modeCreate | CFile::modeWrite);
    SetCurrentDirectoryW(previous);
    ASSERT_TRUE(opened);
    EXPECT_EQ(relative.GetFilePath().str(), Path(L"rel.bin"));
    relative.Close();
}

TEST_F(FileTest, WriteAfterCloseRaises) {
    CFile file;
    ASSERT_TRUE(file.Open(Path(L"w.bin").c_str(), CFile::modeCreate | CFile::modeWrite));
    file.Close();
    try {
        file.Write("x", 1);
        ADD_FAILURE() << "no exception";
    } catch (CFileException* e) {
        EXPECT_EQ(e->m_lOsError, ERROR_INVALID_HANDLE);
        e->Delete();
    }
}

} // namespace
