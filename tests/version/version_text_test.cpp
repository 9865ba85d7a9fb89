// The version text of a file, the program's own path, and the block the built
// program carries.
#include "fixture.h"

#include "app/App.h"
#include "app/Version.h"
#include "kernel.h"
#include "testsupport.h"
#include "version.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Put into the out-parameters before a call. Finding them there afterwards proves that the call
// left the parameter alone, which an empty string could not show.
constexpr wchar_t kOldName[] = L"earlier name";
constexpr wchar_t kOldCopyright[] = L"earlier copyright";

// Takes the path from the kernel's link, independently of the functions under test.
std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

struct ProbeOutput {
    std::string path, version, name, copyright, line, lineCopyright;
};

// Reads one line per field in the order the probe prints them, so the list below and the probe's
// own list must change together. A line that is missing leaves its field empty.
ProbeOutput RunProbe(const fs::path& probe) {
    std::istringstream out(vtest::Run(vtest::Quote(probe.string())));
    ProbeOutput o;
    for (std::string* field :
         {&o.path, &o.version, &o.name, &o.copyright, &o.line, &o.lineCopyright})
        std::getline(out, *field);
    return o;
}

TEST(FileVersionString, TableOfBlocks) {
    using verblock::VersionInfo;
    auto version = [](std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
        // Captures by value because the returned function runs after the four parameters are gone.
        return [=](VersionInfo& v) {
            v.fileVersion[0] = a;
            v.fileVersion[1] = b;
            v.fileVersion[2] = c;
            v.fileVersion[3] = d;
        };
    };
    auto cp1252Table = [](VersionInfo& v) {
        v.stringTables.push_back({u"040904e4", {{u"ProductName", u"Name in 1252"}}});
    };
    struct Case {
        const char* name;
        // Runs on the description before the tree is built, while edit runs on the finished tree.
        // Either may be nullptr, which skips that step.
        std::function<void(VersionInfo&)> change;
        std::function<void(verblock::Node&)> edit; // on the tree, for what the fields can't say
        const char* text;
        const wchar_t* productName; // nullptr: left as it was
        const wchar_t* copyright;
    } cases[] = {
        {"1.4.0.0", version(1, 4, 0, 0), nullptr, "1.4", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"1.4.2.0", version(1, 4, 2, 0), nullptr, "1.4.2", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"1.4.0.7: build written as 0", version(1, 4, 0, 7), nullptr, "1.4.0.7",
         L"Lumenwright Scripts Installer", L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"1.4.2.7", version(1, 4, 2, 7), nullptr, "1.4.2.7", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"0.0.0.0", version(0, 0, 0, 0), nullptr, "0.0", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"largest numbers", version(65535, 65535, 65535, 65535), nullptr, "65535.65535.65535.65535",
         L"Lumenwright Scripts Installer", L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"debug build", [](VersionInfo& v) { v.fileFlags = VS_FF_DEBUG; }, nullptr, "1.4D",
         L"Lumenwright Scripts Installer", L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"debug build with build and revision",
         [&](VersionInfo& v) {
             version(1, 4, 2, 7)(v);
             // The second bit shows that other flags neither add to the text nor hide the D.
             v.fileFlags = VS_FF_DEBUG | 0x2;
         },
         nullptr, "1.4.2.7D", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"product version is not the file version", [](VersionInfo& v) { v.productVersion[0] = 9; },
         nullptr, "1.4", L"Lumenwright Scripts Installer",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {"no Translation: table 040904e4 is read",
         [&](VersionInfo& v) {
             // Table 040904b0 is still there with the shipped name, so getting "Name in 1252"
             // proves that the fixed key 040904e4 is used and not simply the first table.
             v.translations.clear();
             cp1252Table(v);
         },
         nullptr, "1.4", L"Name in 1252", nullptr},
        {"no Translation and no 040904e4 table", [](VersionInfo& v) { v.translations.clear(); },
         nullptr, "1.4", nullptr, nullptr},
        {"Translation of 2 bytes: table 040904e4 is read", cp1252Table,
         [](verblock::Node& root) {
             // A translation takes 4 bytes, two for the language and two for the code page. Half
             // of one must count as none, which VersionInfo cannot express, so the tree is cut
             // directly.
             root.Find(u"VarFileInfo")->Find(u"Translation")->value.resize(2);
         },
         "1.4", L"Name in 1252", nullptr},
        {"only the first translation counts",
         [](VersionInfo& v) {
             v.translations = {{0x0407, 1200}, {0x0409, 1200}};
             v.stringTables.push_back({u"040704b0", {{u"ProductName", u"German name"}}});
         },
         nullptr, "1.4", L"German name", nullptr},
        {"no ProductName",
         [](VersionInfo& v) {
             v.stringTables[0].strings = {{u"LegalCopyright", u"(C) someone"}};
         },
         nullptr, "1.4", nullptr, L"(C) someone"},
        {"ProductName without a value",
         [](VersionInfo& v) {
             // A key that is present with an empty value clears the name, unlike an absent key,
             // which leaves the old one.
             v.stringTables[0].strings = {{u"ProductName", u""}};
         },
         nullptr, "1.4", L"", nullptr},
        {"no StringFileInfo", [](VersionInfo& v) { v.stringTables.clear(); }, nullptr, "1.4",
         nullptr, nullptr},
        {"fixed part without its signature", nullptr,
         [](verblock::Node& root) { root.value[0] ^= 0xFF; }, "", nullptr, nullptr},
    };
    lwtest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionInfo info = vtest::ShippedInfo();
        // An empty std::function tests as false; calling it would throw.
        if (c.change)
            c.change(info);
        verblock::Node tree = verblock::MakeTree(info);
        if (c.edit)
            c.edit(tree);
        // The counter gives each case a program file of its own.
        fs::path p = vtest::ProgramWithBlock(dir.path(), "prog" + std::to_string(n++),
                                             verblock::Serialize(tree));
        // Set again for each case, so a name stored by the previous one cannot pass for an
        // untouched value.
        CString name = kOldName, copyright = kOldCopyright;
        CString text = GetFileVersionString(lw::FromUtf8(p.string()).c_str(), &name, &copyright);
        EXPECT_EQ(lw::ToUtf8(text.str()), c.text);
        EXPECT_EQ(name.str(), c.productName ? c.productName : kOldName);
        EXPECT_EQ(copyright.str(), c.copyright ? c.copyright : kOldCopyright);
        // The out-parameters are optional.
        EXPECT_EQ(
            lw::ToUtf8(
                GetFileVersionString(lw::FromUtf8(p.string()).c_str(), nullptr, nullptr).str()),
            c.text);
    }
}

TEST(FileVersionString, NoReadableBlockGivesEmptyTextAndKeepsNames) {
    lwtest::TempDir dir;
    verblock::VersionInfo info = vtest::ShippedInfo();
    vtest::Bytes truncated = verblock::Build(info);
    // Half of the block is attached as a complete section, so the ELF lookup succeeds and the
    // refusal must come from reading the block itself.
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* name;
        fs::path path;
    } cases[] = {
        {"program without a block", vtest::ProgramWithoutBlock(dir.path(), "plain")},
        {"block cut in half", vtest::ProgramWithBlock(dir.path(), "cut", truncated)},
        {"missing file", dir.path() / "missing"},
        {"empty path", fs::path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also covers the difference between no text and no change: the version comes back empty,
        // while both names must keep their earlier values.
        CString name = kOldName, copyright = kOldCopyright;
        EXPECT_TRUE(GetFileVersionString(lw::FromUtf8(c.path.string()).c_str(), &name, &copyright)
                        .IsEmpty());
        EXPECT_EQ(name.str(), kOldName);
        EXPECT_EQ(copyright.str(), kOldCopyright);
    }
}

TEST(ModuleFileName, CutToTheRoomGiven) {
    const std::wstring self = lw::FromUtf8(SelfPath());
    // Counts characters without the terminating zero, so len + 1 is the smallest room that holds
    // the whole path.
    const DWORD len = static_cast<DWORD>(self.size());
    struct Case {
        // Room in characters, terminator included. When the path does not fit, the result equals
        // this size and the text is one shorter: room for 5 returns 5 and holds 4 characters and
        // the zero.
        DWORD size;
        DWORD result;
        DWORD error; // 0: not checked
        std::wstring text;
    } cases[] = {
        {len + 10, len, ERROR_SUCCESS, self},
        {len + 1, len, ERROR_SUCCESS, self},
        {len, len, ERROR_INSUFFICIENT_BUFFER, self.substr(0, len - 1)},
        {5, 5, ERROR_INSUFFICIENT_BUFFER, self.substr(0, 4)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The 4 extra elements lie beyond the size passed to the call and keep their '#', which
        // makes a write past the end visible without leaving the vector.
        std::vector<wchar_t> buffer(c.size + 4, L'#');
        // An unrelated value, so the successful cases prove that the call sets ERROR_SUCCESS
        // itself.
        SetLastError(12345);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::wstring(buffer.data()), c.text);
        EXPECT_EQ(buffer[c.size], L'#'); // nothing written past the room
    }
    // With no room there is no place even for the terminator, so the buffer must stay untouched
    // and the result is 0.
    wchar_t none[1] = {L'#'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, none, 0), 0u);
    EXPECT_EQ(none[0], L'#');
}

TEST(ModulePath, ShortPathInProcess) {
    EXPECT_EQ(lw::ToUtf8(GetModulePath().str()), SelfPath());
}

// A copy of the probe deep enough that its path needs two doublings of the
// 260-character room; the probe prints what it finds.
TEST(ModulePath, PathLongerThan260CharactersIsReadInFull) {
    lwtest::TempDir dir;
    // Resolves symbolic links in the temporary folder's path, since the probe reports its resolved
    // path and the two are compared as text.
    fs::path deep = fs::canonical(dir.path());
    // Each folder name is 100 letters plus the digits of the current length, long enough to grow
    // the path quickly yet below the usual limit of 255 bytes for one name.
    const std::string segment(100, 'd');
    while (deep.string().size() < 600)
        deep /= segment + std::to_string(deep.string().size());
    // The space and the non-ASCII letters also test the quoting in RunProbe and the conversion
    // between UTF-8 and wide text.
    fs::path folder = deep / "Ünïcode folder";
    fs::create_directories(folder);
    fs::path probe = folder / "probe";
    fs::copy_file(LW_VERSION_PROBE, probe);
    // Guards the point of the test: room of 260 doubles to 520 and then 1040, so a path must
    // exceed 520 to need the second step.
    ASSERT_GT(probe.string().size(), 2u * MAX_PATH);

    ProbeOutput o = RunProbe(probe);
    EXPECT_EQ(o.path, probe.string());
    // The probe carries the program's own block, attached by the same build step.
    EXPECT_EQ(o.version, "1.4");
    EXPECT_EQ(o.name, "Lumenwright Scripts Installer");
    EXPECT_EQ(o.copyright, "Copyright (C) 2026 Lumenwright Scripting Project");
}

// The test program carries the program's own block (see CMakeLists.txt).
TEST(VersionText, ReadsTheProgramsOwnBlockOnEveryCall) {
    // Old values in the shared theApp, which GetVersionText must replace. If it kept what was
    // already there, the line would read "stale name version 9.9".
    theApp.m_productName = L"stale name";
    theApp.m_productVersion = L"9.9";
    theApp.m_copyright = L"stale copyright";
    CString copyright = L"untouched?";
    EXPECT_EQ(GetVersionText(&copyright).str(), L"Lumenwright Scripts Installer version 1.4");
    EXPECT_EQ(copyright.str(), L"Copyright (C) 2026 Lumenwright Scripting Project");
    EXPECT_EQ(theApp.m_productName.str(), L"Lumenwright Scripts Installer");
    EXPECT_EQ(theApp.m_productVersion.str(), L"1.4");
    EXPECT_EQ(theApp.m_copyright.str(), L"Copyright (C) 2026 Lumenwright Scripting Project");

    theApp.m_productVersion = L"9.9";
    EXPECT_EQ(GetVersionText().str(), L"Lumenwright Scripts Installer version 1.4");
    EXPECT_EQ(theApp.m_productVersion.str(), L"1.4");
}

// First calls in a fresh process: copies of the probe carrying other blocks or none.
TEST(VersionText, FirstCallOfAProgramWithOtherBlocks) {
    verblock::VersionInfo noName = vtest::ShippedInfo();
    // Changes just the third number, so the expected line ends in 1.4.2 and the version is seen to
    // survive without a product name.
    noName.fileVersion[2] = 2;
    noName.stringTables[0].strings = {{u"CompanyName", u"Someone"}};
    verblock::VersionInfo debug = vtest::ShippedInfo();
    debug.fileFlags = VS_FF_DEBUG;
    struct Case {
        const char* name;
        // nullopt means that the section is removed and nothing is put in its place.
        std::optional<verblock::VersionInfo> block;
        // The word "version" and its spaces stay even when the name or number is empty, hence "
        // version " for a program without a block.
        const char* line;
        const char* copyright;
    } cases[] = {
        {"no block", std::nullopt, " version ", ""},
        {"no ProductName or copyright", noName, " version 1.4.2", ""},
        {"debug build", debug, "Lumenwright Scripts Installer version 1.4D",
         "Copyright (C) 2026 Lumenwright Scripting Project"},
    };
    lwtest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path probe = dir.path() / ("probe" + std::to_string(n++));
        fs::copy_file(LW_VERSION_PROBE, probe);
        // The copied probe already carries the program's own block, so that section has to go
        // before another is added under the same name. One objcopy run does both.
        std::string command = vtest::Quote(LW_OBJCOPY) + " --remove-section .lwversion";
        if (c.block) {
            fs::path bin = probe.string() + ".bin";
            vtest::WriteBytes(bin, verblock::Build(*c.block));
            command += " --add-section .lwversion=" + vtest::Quote(bin.string());
        }
        vtest::Run(command + " " + vtest::Quote(probe.string()));
        ProbeOutput o = RunProbe(probe);
        EXPECT_EQ(o.line, c.line);
        EXPECT_EQ(o.lineCopyright, c.copyright);
    }
}

TEST(ShippedProgram, CarriesItsVersionBlock) {
    CString name, copyright;
    EXPECT_EQ(
        lw::ToUtf8(
            GetFileVersionString(lw::FromUtf8(LW_INSTALLER).c_str(), &name, &copyright).str()),
        "1.4");
    EXPECT_EQ(name.str(), L"Lumenwright Scripts Installer");
    EXPECT_EQ(copyright.str(), L"Copyright (C) 2026 Lumenwright Scripting Project");

    // Every string of the data in res/, exactly as written there.
    std::wstring path = lw::FromUtf8(LW_INSTALLER);
    // A failed size call returns 0 and leaves the vector empty, which the next check reports
    // before the data is requested.
    std::vector<BYTE> info(GetFileVersionInfoSizeW(path.c_str(), nullptr));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    const verblock::VersionInfo shipped = vtest::ShippedInfo();
    for (const auto& [key, value] : shipped.stringTables[0].strings) {
        // Builds the query path for one string, for example \StringFileInfo\040904b0\CompanyName.
        std::wstring sub = L"\\StringFileInfo\\040904b0\\" + lw::FromUtf16(key);
        LPVOID text = nullptr;
        UINT length = 0;
        // Stops the test if the string is missing, because text would still be null in the
        // comparison below.
        ASSERT_TRUE(VerQueryValueW(info.data(), sub.c_str(), &text, &length)) << lw::ToUtf8(sub);
        EXPECT_EQ(static_cast<const wchar_t*>(text), lw::FromUtf16(value));
    }
    LPVOID fixed = nullptr;
    UINT length = 0;
    // The path "\" selects the fixed part of the block instead of a string; the pointer leads into
    // info, which must stay alive while f is used.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &length));
    const auto* f = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    // The high half holds the first number and the low half the second, so 1.4 is 0x00010004; the
    // last two numbers, both 0, are in the LS field.
    EXPECT_EQ(f->dwProductVersionMS, 0x00010004u);
    EXPECT_EQ(f->dwProductVersionLS, 0u);
    EXPECT_EQ(f->dwFileFlags, 0u);
}

} // namespace
