// Archives as other tools write them. Each writer packs one folder during the test
// (the real program, as Debian ships it), and a whole run of the installer's code
// unpacks what it wrote into the same tree. Then archives damaged in the ways that
// must stop the unpacking: the fatal box names the system's text and the entry.
#include "archive_server_process.h"
#include "runsupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using lwarchive::ArchiveServerProcess;
using namespace runs;

namespace {

constexpr const char* kSteps = "page:107 click:next page:109 click:next page:110 dump press:1003 "
                               "click:next page:112 click:finish";

// Text that packs, though not to nothing, in several of the reader's blocks.
std::string ScriptText(std::size_t bytes) {
    std::string text;
    for (unsigned i = 0; text.size() < bytes; ++i)
        text += "Lumenwright.step(" + std::to_string(i * 7919u % 100003u) + ", \"" +
                std::to_string(i) + "\");\n";
    text.resize(bytes);
    return text;
}

// The folder every writer packs: files (one empty, one large, one with a space),
// a subfolder with a hidden file, an empty folder and a deeper one, and a hidden
// file at the top, which the installer leaves out.
void MakeTree(const fs::path& root) {
    fs::create_directories(root / "Library" / "Deep");
    fs::create_directories(root / "Library" / "Empty");
    lwtest::WriteFile(root / "Summary.js", "// summary\nLumenwright.summary();\n");
    lwtest::WriteFile(root / "Word Count.js", "// word count\n");
    lwtest::WriteFile(root / "empty.txt", "");
    lwtest::WriteFile(root / "Big.js", ScriptText(300000));
    lwtest::WriteFile(root / ".hidden.js", "// hidden at the top\n");
    lwtest::WriteFile(root / "Library" / "util.js", "// util\n");
    lwtest::WriteFile(root / "Library" / ".config", "kept: hidden below the top\n");
    lwtest::WriteFile(root / "Library" / "Deep" / "deep.js", "// deep\n");
}

// Runs `command` with sh inside `folder`, with OUT (the archive to write), PYZIP (the
// Python writer), PYTHON (Debian's python3; a version manager's shim in PATH takes
// seconds to start) and `env` in its environment: the command names every path
// through a variable, quoted, so that a path may hold anything.
void Pack(const fs::path& folder, const std::string& command, const fs::path& out,
          const std::vector<std::string>& env = {}) {
    ChildOptions options;
    options.env = {"OUT=" + out.string(), "PYZIP=" + std::string(LW_PYZIP),
                   "PYTHON=" + lwtest::Python()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    Child tool({"/bin/sh", "-c", "cd \"$0\" && " + command, folder.string()}, options);
    ASSERT_EQ(tool.Wait(), 0) << command << "\n" << tool.Transcript();
    ASSERT_TRUE(fs::is_regular_file(out)) << command;
}

struct Writer {
    const char* name;
    const char* command;
};

void PrintTo(const Writer& w, std::ostream* os) {
    *os << w.name;
}

const Writer kWriters[] = {
    {"InfoZip", "zip -q -r \"$OUT\" ."},
    {"InfoZipZip64", "zip -q -r -fz \"$OUT\" ."},
    // Written to a pipe, Info-ZIP puts the sizes in data descriptors.
    {"InfoZipToAPipe", "zip -q -r - . | cat > \"$OUT\""},
    {"SevenZip", "7z a -tzip -bso0 -bsp0 \"$OUT\" ."},
    {"SevenZipHighest", "7z a -tzip -mx=9 -bso0 -bsp0 \"$OUT\" ."},
    // libarchive: data descriptors, and a "./" entry for the folder itself.
    {"Bsdtar", "bsdtar --format zip -cf \"$OUT\" ."},
    {"CMake", "cmake -E tar cf \"$OUT\" --format=zip ."},
    {"Python", "\"$PYTHON\" \"$PYZIP\" plain . \"$OUT\""},
    {"PythonToAStream", "\"$PYTHON\" \"$PYZIP\" stream . \"$OUT\""},
    {"PythonZip64", "\"$PYTHON\" \"$PYZIP\" zip64 . \"$OUT\""},
    {"PythonAsOnWindows", "\"$PYTHON\" \"$PYZIP\" windows . \"$OUT\""},
};

class ArchiveWriters : public ::testing::TestWithParam<Writer> {
protected:
    lwtest::UserHome home;
};

TEST_P(ArchiveWriters, UnpackIntoTheSameTree) {
    fs::path tree = home.home() / "tree";
    fs::path served = home.home() / "served.zip";
    MakeTree(tree);
    ASSERT_NO_FATAL_FAILURE(Pack(tree, GetParam().command, served));

    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer(kSteps), Env({ArchiveUrlEnv(server.url())}));
    ASSERT_EQ(run.Wait(), 0) << run.Transcript();
    EXPECT_EQ(run.Line("box|"), "") << run.Transcript();

    auto expected = Snapshot(tree);
    expected.erase(".hidden.js");
    fs::path dest = ProposedDestination(home.documents());
    ASSERT_FALSE(dest.empty()) << run.Transcript();
    EXPECT_TRUE(Snapshot(dest) == expected) << "the unpacked tree differs from the packed one";
    std::vector<std::string> items = ListedItems(run.Line("state|page=110"));
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items,
              (std::vector<std::string>{"Big.js", "Summary.js", "Word Count.js", "empty.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, ArchiveWriters, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Names and links ----

// Names Windows cannot hold are names like any other here: each writer packs them
// from real files, and they land as they are. The longest name a file here can have
// (255 bytes) lands too.
TEST(WindowsOnlyNames, UnpackAsTheyAreHere) {
    const Writer writers[] = {{"InfoZip", "zip -q -r \"$OUT\" ."},
                              {"Python", "\"$PYTHON\" \"$PYZIP\" plain . \"$OUT\""}};
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        lwtest::UserHome home;
        const fs::path tree = home.home() / "tree";
        fs::create_directories(tree / "Library");
        for (const char* name : {"aux.js", "CON", "trail.js.", "sp .js ", "a:b.js", "q?.js",
                                 "x<y.js", "COM\xC2\xB9.js", "Library/nul"})
            lwtest::WriteFile(tree / name, std::string("// ") + name + "\n");
        lwtest::WriteFile(tree / (std::string(252, 'n') + ".js"), "// longest\n");
        const fs::path served = home.home() / "served.zip";
        ASSERT_NO_FATAL_FAILURE(Pack(tree, w.command, served));

        ArchiveServerProcess server({"--file", served.string()});
        Child run(Installer(kSteps), Env({ArchiveUrlEnv(server.url())}));
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        const fs::path dest = ProposedDestination(home.documents());
        ASSERT_FALSE(dest.empty()) << run.Transcript();
        EXPECT_TRUE(Snapshot(dest) == Snapshot(tree)) << "the unpacked tree differs";
    }
}

// No symbolic link is made from an archive: the link entries that zip -y and bsdtar
// write (one to a script beside it, one to a folder outside) are neither listed nor
// unpacked, and the scripts install.
TEST(LinkEntries, AreSkippedAndTheScriptsInstall) {
    const Writer writers[] = {{"InfoZip", "zip -q -r -y \"$OUT\" ."},
                              {"Bsdtar", "bsdtar --format zip -cf \"$OUT\" ."}};
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        lwtest::UserHome home;
        const fs::path tree = home.home() / "tree", outside = home.home() / "outside";
        fs::create_directories(tree);
        fs::create_directories(outside);
        lwtest::WriteFile(outside / "foreign.js", "// not the archive's\n");
        lwtest::WriteFile(tree / "Summary.js", "// summary\n");
        lwtest::WriteFile(tree / "Word Count.js", "// word count\n");
        fs::create_symlink("Summary.js", tree / "link.js");
        fs::create_directory_symlink(outside, tree / "Outside");
        const fs::path served = home.home() / "served.zip";
        ASSERT_NO_FATAL_FAILURE(Pack(tree, w.command, served));
        // The writer stored the links as links, not what they lead to.
        ASSERT_EQ(lwtest::ReadFile(served).find("not the archive's"), std::string::npos);

        ArchiveServerProcess server({"--file", served.string()});
        Child run(Installer(kSteps), Env({ArchiveUrlEnv(server.url())}));
        ASSERT_EQ(run.Wait(), 0) << run.Transcript();
        EXPECT_EQ(run.Line("box|"), "") << run.Transcript();
        std::vector<std::string> items = ListedItems(run.Line("state|page=110"));
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, (std::vector<std::string>{"Summary.js", "Word Count.js"}));
        const fs::path dest = ProposedDestination(home.documents());
        ASSERT_FALSE(dest.empty()) << run.Transcript();
        EXPECT_EQ(Snapshot(dest),
                  (std::map<std::string, std::string>{{"Summary.js", "// summary\n"},
                                                      {"Word Count.js", "// word count\n"}}));
    }
}

// ---- Damaged archives ----

std::string Bytes(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
    fs::path zip = scratch / "made.zip";
    MakeZip(zip, entries);
    std::string bytes = lwtest::ReadFile(zip);
    fs::remove(zip);
    return bytes;
}

void PutLe32(std::string* bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A stored entry whose data no longer matches its CRC.
std::string CrcMismatch(const fs::path& scratch) {
    std::string bytes = Bytes(
        scratch, {{"Summary.js", "// summary\nLumenwright.summary();\n", std::nullopt, true}});
    bytes[bytes.find("Lumenwright")] ^= 0x20;
    return bytes;
}

// An entry that inflates to far more than the size it declares (in both headers).
std::string LongerThanDeclared(const fs::path& scratch) {
    std::string bytes = Bytes(scratch, {{"Big.js", ScriptText(300000)}});
    std::size_t local = bytes.find("Big.js") - 30;
    std::size_t central = bytes.find("Big.js", local + 31) - 46;
    PutLe32(&bytes, local + 22, 1000);
    PutLe32(&bytes, central + 24, 1000);
    return bytes;
}

// Deflate64, which libzip cannot inflate, written by 7-Zip.
std::string Deflate64(const fs::path& scratch) {
    fs::path folder = scratch / "d64";
    fs::create_directories(folder);
    lwtest::WriteFile(folder / "Big.js", ScriptText(300000));
    fs::path out = scratch / "d64.zip";
    Pack(folder, "7z a -tzip -mm=Deflate64 -bso0 -bsp0 \"$OUT\" Big.js", out);
    std::string bytes = lwtest::ReadFile(out);
    fs::remove(out);
    return bytes;
}

// Info-ZIP's archives, damaged afterwards by Python as a disk or a transfer would:
// `patch` runs with the archive's bytes in `b` (a bytearray) and writes them back.
std::string InfoZipDamaged(const fs::path& scratch, const std::string& zipOptions,
                           const std::string& patch) {
    fs::path folder = scratch / "infozip";
    fs::create_directories(folder);
    lwtest::WriteFile(folder / "Summary.js", "// summary\nLumenwright.summary();\n");
    lwtest::WriteFile(folder / "Big.js", ScriptText(300000));
    fs::path out = scratch / "infozip.zip";
    fs::path script = scratch / "patch.py";
    lwtest::WriteFile(script, "import struct, sys\n"
                              "b = bytearray(open(sys.argv[1], 'rb').read())\n" +
                                  patch + "open(sys.argv[1], 'wb').write(b)\n");
    Pack(folder,
         "zip -q -X " + zipOptions +
             " \"$OUT\" Summary.js Big.js && \"$PYTHON\" \"$PATCH\" \"$OUT\"",
         out, {"PATCH=" + script.string()});
    std::string bytes = lwtest::ReadFile(out);
    fs::remove(out);
    return bytes;
}

// Stored, one byte of Big.js's content flipped: found by the CRC at the entry's end.
std::string InfoZipCrcFlipped(const fs::path& scratch) {
    return InfoZipDamaged(scratch, "-0",
                          "i = b.find(b'Lumenwright.step(', b.find(b'Big.js') + 6)\n"
                          "b[i + 100000] ^= 0x01\n");
}

// Deflated, Big.js declaring 1000 bytes in both headers: it inflates past them.
std::string InfoZipOversize(const fs::path& scratch) {
    return InfoZipDamaged(scratch, "",
                          "local = b.rfind(b'PK\\x03\\x04', 0, b.find(b'Big.js'))\n"
                          "central = b.rfind(b'PK\\x01\\x02', 0, b.rfind(b'Big.js'))\n"
                          "struct.pack_into('<I', b, local + 22, 1000)\n"
                          "struct.pack_into('<I', b, central + 24, 1000)\n");
}

struct Damage {
    const char* name;
    std::string (*archive)(const fs::path& scratch);
    const char* text;        // the system's text in the fatal box
    const char* entry;       // the entry it names, which is not left in the destination
    std::uintmax_t mostSize; // the most the destination may hold afterwards, in bytes
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

const Damage kDamages[] = {
    // Found at the entry's end, when its content has been written.
    {"CrcMismatch", CrcMismatch, "Data error (cyclic redundancy check).", "Summary.js", 0},
    {"LongerThanDeclared", LongerThanDeclared, "The data is invalid.", "Big.js", 0},
    // Summary.js, written whole before the damaged entry, stays.
    {"InfoZipCrcFlipped", InfoZipCrcFlipped, "Data error (cyclic redundancy check).", "Big.js", 34},
    {"InfoZipOversize", InfoZipOversize, "The data is invalid.", "Big.js", 34},
    {"Deflate64", Deflate64, "The specified compression format is unsupported.", "Big.js", 0},
};

std::uintmax_t BytesBelow(const fs::path& root) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            total += e.file_size();
    return total;
}

class DamagedArchives : public ::testing::TestWithParam<Damage> {
protected:
    lwtest::UserHome home;
};

TEST_P(DamagedArchives, EndInTheFatalBoxNamingTheEntry) {
    const Damage& d = GetParam();
    fs::path served = home.home() / "served.zip";
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(bytes = d.archive(home.home()));
    lwtest::WriteFile(served, bytes);
    ArchiveServerProcess server({"--file", served.string()});
    Child run(Installer(kSteps), Env({ArchiveUrlEnv(server.url())}));
    EXPECT_EQ(run.Wait(), 1) << run.Transcript();
    std::string box = run.Line("box|");
    std::string head = std::string("box|LWScriptInstaller|Fatal Error:\\r\\n\\r\\n") + d.text +
                       "\\r\\nArchive entry: " + d.entry +
                       "\\r\\n\\r\\nFile: PageScripts.cpp\\r\\nLine: ";
    EXPECT_EQ(box.rfind(head, 0), 0u) << run.Transcript();
    EXPECT_EQ(box.substr(box.size() - 3), "|16") << box;
    fs::path dest = ProposedDestination(home.documents());
    ASSERT_TRUE(fs::is_directory(dest)) << run.Transcript();
    EXPECT_LE(BytesBelow(dest), d.mostSize);
    // The entry that failed while being written was taken away before the box.
    EXPECT_FALSE(fs::exists(dest / d.entry)) << run.Transcript();
    EXPECT_EQ(lwtest::ReadFile(TempArchive(home.tmp())), bytes);
}

INSTANTIATE_TEST_SUITE_P(Runs, DamagedArchives, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
