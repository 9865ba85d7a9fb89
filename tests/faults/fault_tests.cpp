// Faults of the machine during whole-program runs of the installer's code (the test
// driver): a full disk while downloading and while unpacking, a read-only destination,
// the store locked by another process past the busy timeout, and the process killed
// while it registers scripts. Full and read-only file systems are small tmpfs mounts
// in this test process's own mount namespace, so they vanish with it; a file-size
// limit (RLIMIT_FSIZE) is the other way a disk fills up. Where mounting is not
// allowed, the tmpfs cases are skipped with the reason.
#include "archive_server_process.h"
#include "cstring.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using lwarchive::ArchiveServerProcess;
using namespace runs;
using namespace std::chrono_literals;

namespace {

const Values kTheirs = {
    {L"Script1", Text(L"\"Mine\",\"/home/me/Mine.js\"")},
    {L"Other", Dword(7)},
};

// Mounts made here stay in this process: a private mount namespace, made once.
bool PrivateMounts(std::string* why) {
    static std::string failure = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + std::strerror(errno);
        return std::string();
    }();
    *why = failure;
    return failure.empty();
}

// A tmpfs of `size` ("256k") over `at` for the scope, read-only with `readOnly`.
class Tmpfs {
public:
    Tmpfs(const fs::path& at, const std::string& size, bool readOnly = false) : m_at(at) {
        if (!PrivateMounts(&m_why))
            return;
        if (::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0,
                    ("size=" + size + ",mode=0755").c_str()) != 0)
            m_why = "mount -t tmpfs: " + std::string(std::strerror(errno));
    }
    ~Tmpfs() {
        if (m_why.empty())
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    // Why the mount could not be made here; empty when it is in place.
    const std::string& why() const { return m_why; }

private:
    fs::path m_at;
    std::string m_why;
};

constexpr const char* kNoMount = "this machine does not allow the mount this fault needs: ";

// The fatal box of a failed check in the Scripts page, with the system's text.
void ExpectFatalBox(const Child& run, const std::string& text) {
    std::string box = run.Line("box|");
    EXPECT_EQ(box.rfind("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n" + text +
                            "\\r\\n\\r\\nFile: PageScripts.cpp\\r\\nLine: ",
                        0),
              0u)
        << run.Transcript();
    EXPECT_EQ(box.substr(box.size() - 3), "|16") << box;
    EXPECT_EQ(run.Line("exit|"), "") << run.Transcript();
}

class Faults : public ::testing::Test {
protected:
    lwtest::UserHome home;
    fs::path served = home.home() / "served.zip";
    fs::path Archive() const { return TempArchive(home.tmp()); }
};

// ---- A full disk while downloading: the error box with the system's text, the page
// stays, and the partial file is removed when the program ends. ----

struct DownloadCase {
    const char* name;
    bool tmpfs;       // TMPDIR on a 256 KiB tmpfs
    rlim_t sizeLimit; // else a file-size limit
    const char* text; // the system's text in the box
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

const DownloadCase kDownloadCases[] = {
    {"SmallTmpfs", true, 0, "There is not enough space on the disk."},
    {"FileSizeLimit", false, 128 * 1024, "The file has reached its size limit."},
};

class DiskFullDuringDownload : public Faults, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DiskFullDuringDownload, ShowsTheSystemsTextAndRemovesThePartialFileAtExit) {
    const DownloadCase& c = GetParam();
    std::optional<Tmpfs> disk;
    ChildOptions options;
    if (c.tmpfs) {
        disk.emplace(home.tmp(), "256k");
        if (!disk->why().empty())
            GTEST_SKIP() << kNoMount << disk->why();
    } else {
        options.fileSizeLimit = c.sizeLimit;
    }
    ArchiveServerProcess server({"--size", "2000000"});
    options.env = {ArchiveUrlEnv(server.url())};
    // The dump follows the disk-full box, however long the transfer takes to get there.
    Child run(Installer("page:107 click:next page:108 waitbox dump click:cancel"), options);

    std::uintmax_t largest = 0;
    while (run.Read(5)) {
        std::error_code ec;
        std::uintmax_t size = fs::file_size(Archive(), ec);
        if (!ec)
            largest = std::max(largest, size);
    }
    EXPECT_EQ(run.Wait(), 0) << run.Transcript();

    std::string box = run.Line("box|");
    EXPECT_EQ(box.rfind(std::string("box|LWScriptInstaller|") + c.text, 0), 0u) << run.Transcript();
    EXPECT_EQ(box.substr(box.size() - 3), "|16") << box;
    // The page stayed, with only Cancel usable; the box came before.
    std::string state = run.Line("state|");
    EXPECT_EQ(state.rfind("state|page=108|back=0|next=0|finish=0|cancel=1", 0), 0u)
        << run.Transcript();
    EXPECT_EQ(run.Line("exit|"), "exit|0");

    EXPECT_GT(largest, 0u) << "no partial archive was seen";
    EXPECT_LT(largest, 2000000u);
    EXPECT_FALSE(fs::exists(Archive()));
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFullDuringDownload, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A full disk while unpacking: the fatal box, status 1, the archive stays. ----

struct UnpackCase {
    const char* name;
    bool tmpfs;       // Documents on a 512 KiB tmpfs
    rlim_t sizeLimit; // else a file-size limit, above the archive's size
    const char* text;
};

void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

// A small file system is found out on the Folder page now (RoomOnTheFolderPage); a
// file-size limit is no want of room, and shows only as the writes fail.
const UnpackCase kUnpackCases[] = {
    {"FileSizeLimit", false, 1024 * 1024, "The file has reached its size limit."},
};

class DiskFullDuringUnpacking : public Faults, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(DiskFullDuringUnpacking, EndsThroughTheFatalBoxAndKeepsTheArchive) {
    const UnpackCase& c = GetParam();
    // 4 MB of script text that packs into a few KB: the download fits, unpacking does not.
    std::string text;
    for (int i = 0; text.size() < 4000000; ++i)
        text += "// line " + std::to_string(i % 1000) + " of the generated script\n";
    std::vector<ZipEntry> entries = FolderEntries(LW_SAMPLE_DIR);
    entries.push_back({"Big.js", text});
    MakeZip(served, entries);
    ASSERT_LT(fs::file_size(served), 512u * 1024);
    Seed(kTheirs);

    std::optional<Tmpfs> disk;
    ChildOptions options;
    if (c.tmpfs) {
        disk.emplace(home.documents(), "512k");
        if (!disk->why().empty())
            GTEST_SKIP() << kNoMount << disk->why();
    } else {
        options.fileSizeLimit = c.sizeLimit;
    }
    ArchiveServerProcess server({"--file", served.string()});
    options.env = {ArchiveUrlEnv(server.url())};
    Child run(Installer("page:107 click:next page:109 click:next page:110"), options);
    EXPECT_EQ(run.Wait(), 1) << run.Transcript();
    ExpectFatalBox(run, c.text);
    // No part of the file whose write failed is left behind.
    const fs::path dest = ProposedDestination(home.documents());
    ASSERT_FALSE(dest.empty()) << run.Transcript();
    EXPECT_FALSE(fs::exists(dest / "Big.js"));

    EXPECT_EQ(lwtest::ReadFile(Archive()), lwtest::ReadFile(served));
    EXPECT_EQ(ReadKey(), kTheirs);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFullDuringUnpacking, ::testing::ValuesIn(kUnpackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An archive that does not fit is refused before its first byte, with the
// disk-full text. Each file would fit alone, all of them do not: unpacking that
// went ahead would leave the first few behind, and a program left half-installed.
// Their sizes add up to less than the free space, which the Folder page compares;
// each file takes a whole 4 KiB block, which only the unpacking's own check counts. ----

TEST_F(Faults, ArchiveLargerThanTheFreeSpaceWritesNothing) {
    std::vector<ZipEntry> entries = FolderEntries(LW_SAMPLE_DIR);
    std::uint64_t declared = 0;
    for (int part = 0; part < 160; ++part) {
        entries.push_back({"Part" + std::to_string(part) + ".js", std::string(1500, 'x') + "\n"});
        declared += 1501;
    }
    MakeZip(served, entries);
    Seed(kTheirs);
    Tmpfs disk(home.documents(), "512k");
    if (!disk.why().empty())
        GTEST_SKIP() << kNoMount << disk.why();
    ASSERT_LT(declared + 64 * 1024, 512u * 1024); // the sample's files included
    ASSERT_GT(160u * 4096, 512u * 1024);
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer("page:107 click:next page:109 click:next page:110"),
              Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 1) << run.Transcript();
    ExpectFatalBox(run, "There is not enough space on the disk.");
    fs::path dest = ProposedDestination(home.documents());
    ASSERT_TRUE(fs::is_directory(dest)) << run.Transcript();
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(ReadKey(), kTheirs);
}

// ---- A destination on a drive with less room than the archive's declared size is
// refused on the Folder page, before anything is made, with the disk-full text and
// both sizes; the page stays, and another drive can be picked. Two real small file
// systems: a tmpfs, a FAT and an ext2 image, each of 2 MiB, under an archive that declares
// 64 MiB of highly compressible text (Python's zipfile, so it is served small). ----

// A file system of `type` ("vfat", "ext2") and 2 MiB in an image file, loop-mounted
// over `at` for the scope.
class DiskImage {
public:
    DiskImage(const std::string& type, const fs::path& image, const fs::path& at) : m_at(at) {
        if (!PrivateMounts(&m_why))
            return;
        const std::string make = type == "vfat" ? "mkfs.vfat -C " + Quoted(image) + " 2048"
                                                : "truncate -s 2M " + Quoted(image) + " && mkfs." +
                                                      type + " -q -F " + Quoted(image);
        if (Shell(make + " >/dev/null")) {
            m_why = "mkfs." + type + " failed or is missing (dosfstools, e2fsprogs)";
            return;
        }
        if (Shell("mount -t " + type + " -o loop " + Quoted(image) + " " + Quoted(at) + " 2>&1")) {
            m_why = "this kernel cannot mount a loop device of type " + type;
            return;
        }
        m_mounted = true;
    }
    ~DiskImage() {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;
    const std::string& why() const { return m_why; }

private:
    static std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }
    static int Shell(const std::string& command) { return std::system(command.c_str()); }
    fs::path m_at;
    std::string m_why;
    bool m_mounted = false;
};

// What the file system that holds `path` has free for this user, as the system counts it.
std::uint64_t FreeBytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// "1.93 MB" as bytes; 0 when it is no size in words.
double BytesOf(const std::string& words) {
    const std::pair<const char*, double> units[] = {
        {" bytes", 1}, {" KB", 1024.0}, {" MB", 1024.0 * 1024}, {" GB", 1024.0 * 1024 * 1024}};
    for (const auto& [unit, factor] : units) {
        const std::size_t at = words.find(unit);
        if (at != std::string::npos && at + std::strlen(unit) == words.size())
            return std::stod(words.substr(0, at)) * factor;
    }
    return 0;
}

struct RoomCase {
    const char* name;
    const char* image; // the type of a loop-mounted image; nullptr: a tmpfs
};

void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}

const RoomCase kRoomCases[] = {
    {"Tmpfs", nullptr},
    {"Fat", "vfat"},
    {"Ext2", "ext2"},
};

class RoomOnTheFolderPage : public Faults, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RoomOnTheFolderPage, ASmallDriveIsRefusedBeforeAnythingIsMadeAndAnotherOneTaken) {
    const RoomCase& c = GetParam();
    const fs::path script = home.home() / "make.py";
    lwtest::WriteFile(script, "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                              "    z.writestr('Summary.js', '// the summary\\n')\n"
                              "    z.writestr('Big.js', b'// text\\n' * (8 << 20))\n");
    ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + served.string() + "'").c_str()),
              0);
    ASSERT_LT(fs::file_size(served), 1024u * 1024);
    Seed(kTheirs);
    std::optional<Tmpfs> tmpfs;
    std::optional<DiskImage> image;
    std::string why;
    if (c.image) {
        image.emplace(c.image, home.tmp() / "disk.img", home.documents());
        why = image->why();
    } else {
        tmpfs.emplace(home.documents(), "2m");
        why = tmpfs->why();
    }
    if (!why.empty())
        GTEST_SKIP() << kNoMount << why;
    const auto before = Snapshot(home.documents());
    const std::uint64_t free = FreeBytes(home.documents());
    ASSERT_GT(free, 1024u * 1024);

    const fs::path elsewhere = home.home() / "Elsewhere";
    ArchiveServerProcess server({"--file", served.string()});
    Child run(InstallerSteps({"page:107", "click:next", "page:109", "dump", "click:next", "waitbox",
                              "dump", "settext:1002:" + elsewhere.string(), "click:next",
                              "page:110", "click:cancel"}),
              Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 0) << run.Transcript();

    // The proposal under Documents, refused with both sizes; the page stayed.
    const std::string proposal = (home.documents() / "LWScript").string() + "/";
    const std::string head = "box|LWScriptInstaller|" + proposal;
    const std::string box = run.Line("box|");
    ASSERT_EQ(box.rfind(head, 0), 0u) << run.Transcript();
    const std::string middle = "\\r\\n\\r\\nThere is not enough space on the disk.\\r\\n\\r\\n"
                               "The scripts need 64.0 MB; the drive has ";
    const std::size_t at = box.find(middle);
    ASSERT_NE(at, std::string::npos) << box;
    ASSERT_EQ(box.substr(box.size() - 9), " free.|16") << box;
    const double told =
        BytesOf(box.substr(at + middle.size(), box.size() - 9 - at - middle.size()));
    // Three digits, cut: within 1% below what the file system reports.
    EXPECT_LE(told, static_cast<double>(free)) << box;
    EXPECT_GE(told, static_cast<double>(free) * 0.99) << box;
    int states = 0;
    for (const std::string& line : run.lines())
        if (line.rfind("state|page=109|", 0) == 0)
            ++states;
    EXPECT_EQ(states, 2) << run.Transcript();

    // Nothing was made on the small drive, and the cancel took away what the second
    // folder got; the archive went at exit.
    EXPECT_EQ(Snapshot(home.documents()), before);
    EXPECT_FALSE(fs::exists(elsewhere)) << run.Transcript();
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_EQ(ReadKey(), kTheirs);
}

INSTANTIATE_TEST_SUITE_P(Faults, RoomOnTheFolderPage, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A read-only destination: accepted on the Folder page when it exists and is
// empty, then unpacking into it ends through the fatal box; a new folder inside it is
// refused on the Folder page. ----

// An empty folder that cannot be written: a read-only tmpfs where this process may
// mount; otherwise, unless this is root (which ignores a folder's mode), mode 0555.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& at) {
        fs::create_directories(at);
        m_mount.emplace(at, "64k", true);
        if (m_mount->why().empty()) {
            m_text = "The file system is read-only.";
            return;
        }
        m_why = m_mount->why();
        m_mount.reset();
        if (::geteuid() != 0) {
            fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
            m_why.clear();
            m_text = "Access is denied.";
        }
    }
    // Why there is none here; empty when there is.
    const std::string& why() const { return m_why; }
    // The system's text for a write into it.
    const std::string& text() const { return m_text; }

private:
    std::optional<Tmpfs> m_mount;
    std::string m_why, m_text;
};

TEST_F(Faults, ReadOnlyEmptyDestinationIsAcceptedThenUnpackingEndsThroughTheFatalBox) {
    fs::path readOnly = home.home() / "ReadOnly";
    ReadOnlyFolder folder(readOnly);
    if (!folder.why().empty())
        GTEST_SKIP() << kNoMount << folder.why();
    MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
    Seed(kTheirs);
    ArchiveServerProcess server({"--file", served.string()});
    Child run(InstallerSteps({"page:107", "click:next", "page:109",
                              "settext:1002:" + readOnly.string(), "click:next", "page:110"}),
              Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 1) << run.Transcript();
    ExpectFatalBox(run, folder.text());
    EXPECT_TRUE(fs::is_empty(readOnly));
    EXPECT_TRUE(fs::exists(Archive()));
    EXPECT_EQ(ReadKey(), kTheirs);
}

TEST_F(Faults, NewFolderInAReadOnlyFolderIsRefusedOnTheFolderPage) {
    fs::path readOnly = home.home() / "ReadOnly";
    ReadOnlyFolder folder(readOnly);
    if (!folder.why().empty())
        GTEST_SKIP() << kNoMount << folder.why();
    MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
    ArchiveServerProcess server({"--file", served.string()});
    // The dump follows the refusal's box.
    Child run(InstallerSteps({"page:107", "click:next", "page:109",
                              "settext:1002:" + (readOnly / "Scripts").string(), "click:next",
                              "waitbox", "dump", "click:cancel"}),
              Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "box|LWScriptInstaller|operation not permitted|16")
        << run.Transcript();
    EXPECT_EQ(run.Line("state|").rfind("state|page=109|", 0), 0u) << run.Transcript();
    EXPECT_TRUE(fs::is_empty(readOnly));
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_FALSE(fs::exists(StoreFile()));
}

// ---- The store held by another program while the wizard registers. A hold shorter
// than the wait is waited out (10 s in real time, against the program's own 30 s); a
// hold that lasts past the wait ends the run through the fatal box, naming the store,
// with no value written at all. The long case lowers the wait through the driver, to
// keep the suite short. The other writer holds the lock until this test lets it go, so
// that no sleep of its own decides what happens first on a busy machine. ----

struct LockCase {
    const char* name;
    int holdSeconds; // how long the hold lasts; 0: until the fatal box has come
    int waitMs;      // the driver's wait for the store; 0: the program's own
    bool registers;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.name;
}

const LockCase kLockCases[] = {
    {"TenSecondsIsWaitedOut", 10, 0, true},
    {"LongerThanTheWaitIsFatalNamingTheStore", 0, 2500, false},
};

class StoreLocked : public Faults, public ::testing::WithParamInterface<LockCase> {};

TEST_P(StoreLocked, IsWaitedForThenFatalWithNothingWritten) {
    static_assert(lw::kRegistryBusyTimeoutMs == 30000, "the hold times are chosen around 30 s");
    const LockCase& c = GetParam();
    MakeZip(served, FolderEntries(LW_SAMPLE_DIR));
    Seed(kTheirs);
    ArchiveServerProcess server({"--file", served.string()});
    std::vector<std::string> env = {ArchiveUrlEnv(server.url())};
    if (c.waitMs)
        env.push_back("LWTEST_STORE_WAIT_MS=" + std::to_string(c.waitMs));
    // Next waits until another writer holds the store's write lock.
    const fs::path held = home.home() / "lock-held", release = home.home() / "lock-release";
    std::vector<std::string> steps =
        lwtest::Words("page:107 click:next page:109 click:next page:110 check:0 check:1 dump");
    steps.push_back("waitfile:" + held.string());
    for (const std::string& step : lwtest::Words("click:next page:112 dump click:finish"))
        steps.push_back(step);
    Child run(InstallerSteps(steps), Env(env));
    ASSERT_NE(run.WaitFor("state|page=110"), "") << run.Transcript();

    // Another writer takes the store's write lock, says so with a file and keeps the
    // lock until the release file appears (or until it is itself killed, as it is when
    // this test ends early). It runs in HOME, so that its shell commands name both
    // files without a path (sqlite3 rejoins a dot command's words for sh).
    ChildOptions lockerOptions;
    lockerOptions.dir = home.home();
    Child locker(SqliteTool(StoreFile(), {"BEGIN IMMEDIATE;", ".shell touch lock-held",
                                          ".shell while [ ! -e lock-release ] && kill -0 $PPID "
                                          "2>/dev/null; do sleep 0.05; done",
                                          "COMMIT;"}),
                 lockerOptions);
    auto letGo = [&] { lwtest::WriteFile(release, ""); };
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(held) && locker.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (!fs::exists(held)) {
        letGo();
        FAIL() << "the other writer did not get the lock\n" << locker.Transcript();
    }
    // Times from the file's own stamp: the run began to wait after it was made, however
    // late this process got to see it.
    const auto heldSince = fs::last_write_time(held);
    auto heldFor = [&] { return fs::file_time_type::clock::now() - heldSince; };
    const std::string valuesWhenLocked = Sqlite(StoreFile(), {"SELECT count(*) FROM vals;"});

    std::string after;
    Values expected = kTheirs;
    if (c.registers) {
        // The hold lasts its time while the run waits for it.
        while (heldFor() < std::chrono::seconds(c.holdSeconds) && run.Read(20)) {
        }
        // Nothing written meanwhile: the run was held up, not failed, not through.
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        EXPECT_EQ(run.Line("state|page=112"), "") << run.Transcript();
        EXPECT_EQ(Sqlite(StoreFile(), {"SELECT count(*) FROM vals;"}), valuesWhenLocked);
        letGo();
        after = run.WaitFor("state|page=112");
    } else {
        // The box comes while the other writer still holds the lock: it is let go only
        // after the box (or after the run ended without one).
        after = run.WaitFor("box|");
        const auto waited = heldFor();
        EXPECT_TRUE(locker.Running()) << "the other writer let go before the box\n"
                                      << locker.Transcript();
        letGo();
        // The whole wait, retrying.
        EXPECT_GE(waited, std::chrono::milliseconds(c.waitMs) - 200ms);
    }
    EXPECT_EQ(run.Wait(), c.registers ? 0 : 1) << run.Transcript();
    EXPECT_EQ(locker.Wait(), 0) << locker.Transcript();
    ASSERT_NE(after, "") << run.Transcript();

    if (c.registers) {
        // Registration waited for the other writer instead of failing.
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        std::vector<std::string> items = ListedItems(run.Line("state|page=110"));
        ASSERT_GE(items.size(), 2u);
        std::string dest = ProposedDestination(home.documents()).string();
        expected[L"Script2"] = Text(ScriptData(dest, items[0]));
        expected[L"Script3"] = Text(ScriptData(dest, items[1]));
    } else {
        ExpectFatalBox(run, "Another process has locked a portion of the file.\\r\\nAnother "
                            "program holds the settings store " +
                                StoreFile().string() + ".");
    }
    EXPECT_EQ(ReadKey(), expected);
    EXPECT_EQ(Sqlite(StoreFile(), {"PRAGMA integrity_check;"}), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreLocked, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The host writes its own settings into the same store all the while: a value
// every 100 ms, each in a short transaction of its own (lwreg, the store's own code,
// one process per write). Runs registering a hundred scripts each, one after the
// other for some 15 s, wait for those writes and never fail. ----

TEST_F(Faults, AHostWritingEveryTenthOfASecondNeverMakesRegistrationFail) {
    constexpr int kScripts = 100;
    constexpr std::size_t kHostWrites = 100; // some 15 s of the host's writing
    std::vector<ZipEntry> entries;
    for (int i = 0; i < kScripts; ++i)
        entries.push_back({"Step" + std::to_string(i) + ".js", "// step\n"});
    MakeZip(served, entries);
    ArchiveServerProcess server({"--file", served.string()});
    Seed(kTheirs); // the store exists before the host's first write

    ChildOptions writerOptions;
    writerOptions.env = {"LWREG=" + std::string(LWREG_PATH)};
    Child host({"/bin/sh", "-c",
                "i=0; while :; do "
                "if \"$LWREG\" add 'HKCU\\Software\\Velmora\\Lumenwright\\Settings' /v Tick "
                "/t REG_DWORD /d $i /f >/dev/null 2>&1; then echo wrote; else echo failed; fi; "
                "i=$((i+1)); sleep 0.1; done"},
               writerOptions);
    ASSERT_NE(host.WaitFor("wrote", 120s), "") << host.Transcript();
    auto hostWrites = [&] {
        host.Read(0);
        return host.lines().size();
    };

    // Whole runs one after the other, for as long as the host writes and at least
    // kRuns of them, however fast this machine gets through either.
    constexpr int kRuns = 3;
    int runs = 0;
    std::chrono::steady_clock::duration longest{};
    const std::size_t writesBefore = hostWrites();
    while (runs < kRuns || hostWrites() < kHostWrites) {
        ++runs;
        SCOPED_TRACE("run " + std::to_string(runs));
        auto start = std::chrono::steady_clock::now();
        Child run(Installer("page:107 click:next page:109 click:next page:110 press:1003 "
                            "click:next page:112 click:finish"),
                  Env({ArchiveUrlEnv(server.url())}));
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        EXPECT_EQ(ReadKey().size() - kTheirs.size(), static_cast<std::size_t>(kScripts * runs));
    }
    const std::size_t writesDuring = hostWrites() - writesBefore;
    host.Kill();
    std::size_t wrote = 0, failed = 0;
    for (const std::string& line : host.lines())
        (line == "wrote" ? wrote : failed) += 1;
    std::printf("%d runs registering %d scripts each beside %zu host writes (%zu failed); "
                "longest run %.2f s\n",
                runs, kScripts, wrote, failed, std::chrono::duration<double>(longest).count());
    EXPECT_EQ(failed, 0u) << host.Transcript();
    // The host did write while the runs registered.
    EXPECT_GT(writesDuring, 0u);
    EXPECT_EQ(Sqlite(StoreFile(), {"PRAGMA integrity_check;"}), "ok\n");
}

// ---- The process killed while it registers a few hundred scripts, at a random
// moment of the registration in each trial: the store stays sound, and every
// Script<n> value is either complete and right or absent, the written ones being
// exactly the first few numbers. ----

TEST_F(Faults, KilledDuringRegistrationLeavesEveryValueWholeOrAbsent) {
    constexpr int kScripts = 300;
    constexpr int kTrials = 6;
    std::vector<ZipEntry> entries = FolderEntries(LW_SAMPLE_DIR);
    for (int i = 0; i < kScripts; ++i)
        entries.push_back(
            {"Step" + std::to_string(i) + ".js",
             "// step " + std::to_string(i) + "\nLumenwright.run(" + std::to_string(i) + ");\n"});
    MakeZip(served, entries);
    ArchiveServerProcess server({"--file", served.string()});

    std::random_device device;
    unsigned seed = device();
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed));
    int cutMidway = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        lwtest::UserHome trialHome; // a fresh store and Documents for each trial
        Seed(kTheirs);
        Child run(Installer("page:107 click:next page:109 click:next page:110 press:1003 dump "
                            "click:next page:112 click:finish"),
                  Env({ArchiveUrlEnv(server.url())}));
        std::string dump = run.WaitFor("state|page=110|back=0|next=1");
        ASSERT_NE(dump, "") << run.Transcript();
        std::vector<std::string> items = ListedItems(dump);
        ASSERT_EQ(items.size(), kScripts + 4u) << dump;
        std::string dest = ProposedDestination(trialHome.documents()).string();

        // Numbering starts at Script2 (Script1 is taken). Kill right after value
        // `target` has appeared, with a little random delay on top.
        int target = std::uniform_int_distribution<int>(2, static_cast<int>(items.size()))(random);
        auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
        std::wstring name = L"Script" + std::to_wstring(target);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
        // Ends early when the run does (it then wrote every value).
        auto deadline = std::chrono::steady_clock::now() + 300s;
        while (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) !=
                   ERROR_SUCCESS &&
               run.Read(1) && std::chrono::steady_clock::now() < deadline) {
        }
        RegCloseKey(key);
        std::this_thread::sleep_for(extra);
        run.Kill();
        int status = run.Wait();
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << run.Transcript();

        EXPECT_EQ(Sqlite(StoreFile(), {"PRAGMA integrity_check;"}), "ok\n");
        Values values = ReadKey();
        std::size_t written = 0;
        for (const auto& [valueName, value] : values) {
            if (kTheirs.count(valueName)) {
                EXPECT_EQ(value, kTheirs.at(valueName));
                continue;
            }
            ASSERT_EQ(valueName.rfind(L"Script", 0), 0u);
            std::size_t n = std::stoul(valueName.substr(6));
            ASSERT_TRUE(n >= 2 && n < items.size() + 2) << lw::ToUtf8(valueName);
            EXPECT_EQ(value, Text(ScriptData(dest, items[n - 2]))) << lw::ToUtf8(valueName);
            ++written;
        }
        // No gaps: the values written are Script2 to Script<written + 1>.
        for (std::size_t n = 2; n < written + 2; ++n)
            EXPECT_EQ(values.count(L"Script" + std::to_wstring(n)), 1u) << n;
        EXPECT_GE(written, static_cast<std::size_t>(target - 1));
        if (written < items.size())
            ++cutMidway;
        std::printf("trial %d: killed with %zu of %zu values written\n", trial, written,
                    items.size());
    }
    // The kills did land inside the registration.
    EXPECT_GT(cutMidway, 0);
}

} // namespace
