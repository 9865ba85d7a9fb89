// The archive folder, the directory folder and the file operation on Windows,
// driven through the calls the pages make, on archives made by the real producers
// (make_archives.py) and on folders of the real (Wine) file system.
#include "app/BindToShellFolder.h"
#include "errors.h"
#include "kernel.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Works on its own copy, so the argument the caller passed is unchanged. "Z:/a/b" comes back as
// "Z:\a\b", which keeps the paths built from it in the separator that the expected strings below
// use.
std::wstring Windows(std::wstring path) {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

// The static is built on the first call and lives until the process ends, so the returned
// reference stays valid for every test.
const fs::path& Archives() {
    static const fs::path folder = Windows(LW_SHELL_ARCHIVES);
    return folder;
}

// A fresh folder under the temporary folder, removed afterwards.
class Sandbox {
public:
    // The name joins the process id and a counter that the whole process shares: the second
    // sandbox of process 1234 is "lwshell-1234-2". Two sandboxes alive at once, or two test
    // processes side by side, therefore do not meet in one folder.
    Sandbox() {
        static int count = 0;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root = fs::path(temp) / (L"lwshell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(++count));
        // One call makes both levels. Afterwards the root holds nothing but "dest", and the test
        // of hostile names counts on that when it looks for stray entries.
        fs::create_directories(root / L"dest");
        dest = root / L"dest";
    }
    ~Sandbox() {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // must not leave a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    fs::path dest;
};

// Binary mode keeps line ends as they are on disk, which a byte-for-byte comparison needs. A file
// that cannot be opened reads as an empty string, so a test that cares about the difference has to
// check existence as well.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the data is written before the caller lists or unpacks anything.
void WriteAll(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Every entry below `root`: a file's content, "<dir>" for a folder.
std::map<std::wstring, std::string> Snapshot(const fs::path& root) {
    // The keys are paths relative to the root, so snapshots of two different folders can be
    // compared directly. The map sorts them, which takes the order of the directory walk out of
    // the comparison.
    std::map<std::wstring, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        std::wstring rel = fs::relative(it->path(), root).wstring();
        out[rel] = it->is_directory() ? "<dir>" : ReadAll(it->path());
    }
    return out;
}

// The extraction sequence of the Scripts page; stops at the first failure.
struct Extraction {
    // The first failure and the name of the call that gave it. Both stay as they are set, whatever
    // later calls return.
    HRESULT hr = S_OK;
    std::string step;
    // Filled after a failed run too, because a run that stops halfway may already have made files.
    std::vector<CString> created;
};

// Binds to the archive, lists its top level, wraps the entries in an item array and has the file
// operation copy them to the folder. A step runs only while r.hr is a success, and all paths after
// the bind meet in one block of releases at the end. Hidden entries are not asked for, so they are
// not copied.
Extraction Extract(const fs::path& archive, const fs::path& dest) {
    Extraction r;
    // Keeps the first failure and tells whether this very call failed. S_FALSE counts as a success
    // here, which is why the loop below tests for it separately.
    auto fail = [&](HRESULT hr, const char* step) {
        if (FAILED(hr) && SUCCEEDED(r.hr)) {
            r.hr = hr;
            r.step = step;
        }
        return FAILED(hr);
    };
    IShellFolder* folder = nullptr;
    // Nothing has been acquired yet when the bind fails, so this is the one place that may return
    // without the releases below.
    if (fail(BindToShellFolder(archive.c_str(), &folder), "BindToShellFolder"))
        return r;
    IEnumIDList* entries = nullptr;
    std::vector<PITEMID_CHILD> children;
    IShellItemArray* items = nullptr;
    IShellItem* destination = nullptr;
    IFileOperation* operation = nullptr;
    if (!fail(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &entries),
              "EnumObjects")) {
        for (;;) {
            PITEMID_CHILD child = nullptr;
            HRESULT hr = entries->Next(1, &child, nullptr);
            if (fail(hr, "Next") || hr == S_FALSE)
                break;
            // The identifiers belong to this vector until the loop at the end frees them. They
            // have to outlive the creation of the item array, which reads them.
            children.push_back(child);
        }
    }
    if (SUCCEEDED(r.hr))
        fail(SHCreateShellItemArray(nullptr, folder, static_cast<UINT>(children.size()),
                                    children.data(), &items),
             "SHCreateShellItemArray");
    if (SUCCEEDED(r.hr))
        fail(SHCreateItemFromParsingName(dest.c_str(), nullptr, IID_IShellItem,
                                         reinterpret_cast<void**>(&destination)),
             "SHCreateItemFromParsingName");
    if (SUCCEEDED(r.hr))
        fail(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                              reinterpret_cast<void**>(&operation)),
             "CoCreateInstance");
    if (SUCCEEDED(r.hr)) {
        // These flags keep progress, confirmations and error boxes off the screen. A failure then
        // arrives as a return value instead of a dialog that would hold up the test run.
        fail(operation->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR |
                                          FOF_NOERRORUI),
             "SetOperationFlags");
        // CopyItems only queues the work. Files are written in PerformOperations, so the errors of
        // bad entries are expected under that step's name.
        if (SUCCEEDED(r.hr))
            fail(operation->CopyItems(items, destination), "CopyItems");
        if (SUCCEEDED(r.hr))
            fail(operation->PerformOperations(), "PerformOperations");
        IFileOperationRecord* record = nullptr;
        // Asked for whether or not the operation succeeded, and before the operation is released,
        // since the record is another interface of the same object.
        if (SUCCEEDED(operation->QueryInterface(IID_IFileOperationRecord,
                                                reinterpret_cast<void**>(&record)))) {
            record->GetCreatedItems(&r.created);
            record->Release();
        }
        operation->Release();
    }
    // A pointer is still null when its step was skipped or failed, hence the tests before the
    // releases.
    if (destination)
        destination->Release();
    if (items)
        items->Release();
    for (PITEMID_CHILD child : children)
        CoTaskMemFree(child);
    if (entries)
        entries->Release();
    folder->Release();
    return r;
}

// The names the Scripts page lists, through the system's StrRetToStrW.
std::vector<std::wstring> ListNames(const fs::path& path, SHCONTF flags) {
    // A folder that cannot be opened gives an empty list, the same as a folder with no matching
    // entries.
    std::vector<std::wstring> names;
    IShellFolder* folder = nullptr;
    if (FAILED(BindToShellFolder(path.c_str(), &folder)))
        return names;
    IEnumIDList* list = nullptr;
    if (SUCCEEDED(folder->EnumObjects(nullptr, flags, &list))) {
        PITEMID_CHILD child = nullptr;
        // Comparing with S_OK ends the loop at the end of the list (S_FALSE) and on an error
        // alike; a FAILED test would miss the former and never stop.
        while (list->Next(1, &child, nullptr) == S_OK) {
            STRRET ret{};
            wchar_t* name = nullptr;
            // SHGDN_INFOLDER asks for the bare name instead of the full path. StrRetToStrW
            // allocates the string it returns, so it is freed once copied into the vector.
            if (SUCCEEDED(
                    folder->GetDisplayNameOf(child, SHGDN_FORPARSING | SHGDN_INFOLDER, &ret)) &&
                SUCCEEDED(StrRetToStrW(&ret, child, &name))) {
                names.push_back(name);
                CoTaskMemFree(name);
            }
            // Freed even when no name could be had, since Next hands the identifier over to the
            // caller.
            CoTaskMemFree(child);
        }
        list->Release();
    }
    folder->Release();
    // As listed: the order is the folder's to give (name order, as NTFS keeps it).
    return names;
}

// Makes `link` a junction (a mount point) to `target`, as mklink /J does.
bool MakeJunction(const fs::path& link, const fs::path& target) {
    // A mount point is set on an existing empty directory, so one is made first. If something
    // already stands at the link's path, this fails and nothing there is touched.
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return false;
    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; the other flag opens the entry
    // itself instead of what it may lead to.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    // The mount point layout of REPARSE_DATA_BUFFER (a driver kit header).
    std::vector<BYTE> buffer(8 + 8 + (substitute.size() + print.size() + 2) * 2);
    // Stores a 16-bit value low byte first. The buffer it writes to has 8 bytes of header, 8 bytes
    // for four such values, then both strings with their terminators at two bytes a character. For
    // the target "C:\t" the strings have 8 and 4 characters, which makes 16 + (8 + 4 + 2) * 2 = 44
    // bytes.
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = static_cast<BYTE>(v);
        buffer[at + 1] = static_cast<BYTE>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length leaves out the 8-byte header: 36 in the example of 44 bytes.
    put16(4, buffer.size() - 8);
    // Offsets count from the start of the string area at byte 16, and lengths leave out the
    // terminators. In the example the substitute name is at 0 with length 16 and the print name at
    // 18 with length 8.
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.c_str(),
                (print.size() + 1) * 2);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    // The attribute is read back, so true means that the folder really became a reparse point and
    // not merely that the control call reported success. After false a plain folder may remain at
    // the link's path.
    DWORD attributes = GetFileAttributesW(link.c_str());
    return ok && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WinShell, TheFileOperationIsTheLayersUnderTheSystemsClassId) {
    CLSID system{};
    ASSERT_EQ(CLSIDFromString(L"{3AD05575-8857-4850-9277-11B85BDB8E09}", &system), S_OK);
    EXPECT_TRUE(IsEqualCLSID(CLSID_FileOperation, system));
    // Made without COM being set up on this thread, and only with its own interfaces.
    IFileOperation* op = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                               reinterpret_cast<void**>(&op)),
              S_OK);
    // Starts as a non-null value, so that the null check afterwards proves the failed query
    // cleared it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(op->QueryInterface(IID_IShellFolder, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Any non-null outer object requests aggregation, and the operation itself serves as one here.
    IUnknown* outer = op;
    EXPECT_EQ(CoCreateInstance(CLSID_FileOperation, outer, CLSCTX_ALL, IID_IFileOperation, &other),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(op->PerformOperations(), S_OK); // nothing queued
    op->Release();
}

TEST(WinShell, IdentifiersAreShellItemListsThatTheSystemReads) {
    Sandbox s;
    WriteAll(s.dest / L"Summary.js", "x");
    IShellFolder* folder = nullptr;
    ASSERT_EQ(BindToShellFolder(s.dest.c_str(), &folder), S_OK);
    IEnumIDList* list = nullptr;
    ASSERT_EQ(folder->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &list), S_OK);
    PITEMID_CHILD child = nullptr;
    ASSERT_EQ(list->Next(1, &child, nullptr), S_OK);
    // One item of cb bytes, then the zero count that ends the list.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(child);
    const WORD cb = child->mkid.cb;
    // The count includes its own two bytes, so a value above 2 means that the item carries data.
    // The two zero bytes at offset cb are the next item's count, which ends the list.
    ASSERT_GT(cb, 2);
    EXPECT_EQ(bytes[cb], 0);
    EXPECT_EQ(bytes[cb + 1], 0);
    STRRET ret{};
    // Without SHGDN_INFOLDER the same identifier gives the full path, unlike in ListNames.
    ASSERT_EQ(folder->GetDisplayNameOf(child, SHGDN_FORPARSING, &ret), S_OK);
    wchar_t* full = nullptr;
    ASSERT_EQ(StrRetToStrW(&ret, child, &full), S_OK);
    EXPECT_EQ(fs::path(full), s.dest / L"Summary.js");
    CoTaskMemFree(full);
    ILFree(child);
    // The folder holds one file, so the second call must report the end.
    EXPECT_EQ(list->Next(1, &child, nullptr), S_FALSE);
    list->Release();
    folder->Release();
}

TEST(WinShell, TheDesktopParsesFullPathsOfFoldersAndArchives) {
    Sandbox s;
    const std::wstring dest = s.dest.wstring();
    std::wstring slashes = dest;
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    struct Case {
        std::wstring path;
        HRESULT hr;
    };
    // Two kinds of refusal are kept apart: a path that is not full is an invalid argument, while a
    // full path to nothing is "file not found". The same folder written with forward slashes must
    // open too.
    const Case cases[] = {
        {dest, S_OK},
        {slashes, S_OK},
        {(Archives() / L"tree-zip.zip").wstring(), S_OK},
        {L"dest\\sub", E_INVALIDARG},
        {L"C:", E_INVALIDARG},
        {L"C:relative", E_INVALIDARG},
        {L"\\rooted-without-drive", E_INVALIDARG},
        {dest + L"\\missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        IShellFolder* folder = nullptr;
        EXPECT_EQ(BindToShellFolder(c.path.c_str(), &folder), c.hr) << lw::ToUtf8(c.path);
        // The out pointer must agree with the result: set on success, still null on failure.
        EXPECT_EQ(folder != nullptr, c.hr == S_OK);
        if (folder)
            folder->Release();
    }
    void* item = nullptr;
    // The call that makes the destination item must draw the same line between the two refusals.
    EXPECT_EQ(SHCreateItemFromParsingName(L"relative", nullptr, IID_IShellItem, &item),
              E_INVALIDARG);
    EXPECT_EQ(
        SHCreateItemFromParsingName((dest + L"\\missing").c_str(), nullptr, IID_IShellItem, &item),
        HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(WinShell, HiddenEntriesAreListedOnlyWhenAskedFor) {
    Sandbox s;
    WriteAll(s.dest / L"shown.txt", "a");
    WriteAll(s.dest / L"attribute.txt", "b");
    WriteAll(s.dest / L".dotted", "c");
    fs::create_directory(s.dest / L"folder");
    ASSERT_TRUE(SetFileAttributesW((s.dest / L"attribute.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Only the system's attribute hides, never the dot itself: Windows shows
    // ".dotted"; Wine reports it hidden unless its ShowDotFiles setting is on.
    const bool dotHidden =
        (GetFileAttributesW((s.dest / L".dotted").c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
    EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS),
              (dotHidden ? std::vector<std::wstring>{L"shown.txt"}
                         : std::vector<std::wstring>{L".dotted", L"shown.txt"}));
    // The hidden flag adds to the listing and replaces nothing. "folder" stays out because
    // SHCONTF_FOLDERS is not given.
    EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN),
              (std::vector<std::wstring>{L".dotted", L"attribute.txt", L"shown.txt"}));
    EXPECT_EQ(ListNames(s.dest, SHCONTF_FOLDERS), std::vector<std::wstring>{L"folder"});
}

// Under Wine the host's directory order shows through FindNextFileW; the folder
// gives the order NTFS keeps names in, as on Windows.
TEST(WinShell, FoldersListInTheOrderNtfsKeepsNames) {
    // Names compare by uppercased UTF-16 units, not by language or number. "Script10" precedes
    // "Script9" because 1 is below 9, and "z" precedes "_" because Z is 0x5A and the underscore
    // 0x5F. U+1D49C starts with the unit 0xD835 and so precedes U+FF21, though its code point is
    // higher.
    const std::vector<std::wstring> expected = {L"a.js",       L"B.js",          L"Script10.js",
                                                L"Script9.js", L"z.js",          L"_x.js",
                                                L"\u00e9.js",  L"\U0001D49C.js", L"\uFF21.js"};
    Sandbox s;
    // Written last name first, so that a listing in order of creation cannot pass by chance.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it)
        WriteAll(s.dest / *it, "x");
    EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS), expected);
    std::vector<std::wstring> many;
    for (int i = 300; i >= 1; --i) {
        many.push_back(L"Script" + std::to_wstring(i) + L".js");
        WriteAll(s.dest / many.back(), "");
    }
    many.insert(many.end(), expected.begin(), expected.end());
    // The expected order comes from the system's own ordinal comparison, with TRUE for ignoring
    // case and -1 for null-terminated strings. Sorting also brings equal names together, which the
    // removal of duplicates needs: 300 + 9 names less 2 leave 307.
    std::sort(many.begin(), many.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    // Script9.js and Script10.js are in both sets: each file is listed once.
    many.erase(std::unique(many.begin(), many.end()), many.end());
    EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS), many);
}

TEST(WinShell, InArchivesTheHiddenAttributeHidesAndALeadingDotDoesNot) {
    const fs::path archive = Archives() / L"hidden-kinds.zip";
    EXPECT_EQ(ListNames(archive, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::wstring>{L".config", L".dotfile", L"shown.js", L"unix-bit.js"}));
    EXPECT_EQ(
        ListNames(archive, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN),
        (std::vector<std::wstring>{L".config", L".dotfile", L"Hidden Folder", L"ntfs-hidden.js",
                                   L"secret.js", L"shown.js", L"unix-bit.js"}));
    // Unpacked is what is listed. On disk the dotted file is then what the system
    // says it is (see above).
    Sandbox s;
    // Extract enumerates without SHCONTF_INCLUDEHIDDEN, so the three entries that only the second
    // listing shows must be missing from the snapshot.
    Extraction r = Extract(archive, s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    EXPECT_EQ(Snapshot(s.dest),
              (std::map<std::wstring, std::string>{{L"shown.js", "// shown\n"},
                                                   {L".dotfile", "dot\n"},
                                                   {L".config", "<dir>"},
                                                   {L".config\\settings.ini", "[a]\n"},
                                                   {L"unix-bit.js", "// unix\n"}}));
    const bool dotHidden =
        (GetFileAttributesW((s.dest / L".dotfile").c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
    EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS),
              (dotHidden ? std::vector<std::wstring>{L"shown.js", L"unix-bit.js"}
                         : std::vector<std::wstring>{L".dotfile", L"shown.js", L"unix-bit.js"}));
}

TEST(WinShell, ArchivesOfEveryProducerUnpackByteForByte) {
    const std::map<std::wstring, std::string> tree = Snapshot(Archives() / L"tree");
    // Checks the reference tree itself first. If its accented name or content had been spoiled,
    // comparing the archives with it would prove little.
    ASSERT_EQ(tree.at(L"lib\\caf\u00e9.txt"), "\xc3\xa9t\xc3\xa9\n");
    for (const wchar_t* producer : {L"tree-zip.zip", L"tree-7z.zip", L"tree-bsdtar.zip"}) {
        SCOPED_TRACE(lw::ToUtf8(producer));
        Sandbox s;
        Extraction r = Extract(Archives() / producer, s.dest);
        ASSERT_EQ(r.hr, S_OK) << r.step;
        EXPECT_EQ(Snapshot(s.dest), tree);
        EXPECT_EQ(ListNames(s.dest, SHCONTF_NONFOLDERS),
                  (std::vector<std::wstring>{L"empty.txt", L"readme.txt", L"Summary.js"}));
        // The record names what was made, in the system's syntax, folders first.
        const std::wstring lib = (s.dest / L"lib").wstring();
        const std::wstring binary = (s.dest / L"lib" / L"binary.bin").wstring();
        // Gives the position in the record, or its size when the path is absent. Once the binary
        // is known to be present, a smaller position for "lib" shows both that the folder was
        // recorded and that it came first.
        auto at = [&](const std::wstring& p) {
            return std::find(r.created.begin(), r.created.end(), CString(p)) - r.created.begin();
        };
        ASSERT_LT(at(binary), static_cast<long long>(r.created.size()));
        EXPECT_LT(at(lib), at(binary));
    }
}

TEST(WinShell, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const wchar_t* archive;
        DWORD error;
    };
    const Case cases[] = {
        {L"hostile-climb.zip", ERROR_BAD_PATHNAME},
        {L"hostile-climb-backslash.zip", ERROR_BAD_PATHNAME},
        {L"hostile-drive.zip", ERROR_BAD_PATHNAME},
        {L"hostile-server.zip", ERROR_BAD_PATHNAME},
        // "ok.txt" and "OK.TXT" are one file here.
        {L"hostile-case-duplicate.zip", ERROR_DUP_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lw::ToUtf8(c.archive));
        Sandbox s;
        Extraction r = Extract(Archives() / c.archive, s.dest);
        EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(c.error));
        EXPECT_EQ(r.step, "PerformOperations");
        EXPECT_TRUE(fs::is_empty(s.dest));
        EXPECT_TRUE(r.created.empty());
        // Nothing landed beside the destination either.
        EXPECT_EQ(std::distance(fs::directory_iterator(s.root), fs::directory_iterator()), 1);
        EXPECT_NE(lw::ErrorDetail(static_cast<DWORD>(r.hr)), L"");
    }
}

// A name Windows cannot hold makes the archive one that cannot be bound at all, so
// that the Download page refuses it before anything is made: the detail names the
// entry and says why. The same from Python's zipfile and from Info-ZIP zip.
TEST(WinShell, NamesWindowsCannotHoldFailTheBindNamingTheEntry) {
    struct Case {
        const wchar_t* label;
        const wchar_t* entry;
        std::wstring why;
    };
    const std::wstring device = L"a reserved device name", trailing = L"a trailing dot or space";
    const std::wstring character = L"a character Windows does not allow: ";
    const Case cases[] = {
        {L"device", L"aux.js", device},
        {L"device-bare", L"CON", device},
        {L"device-deep", L"sub/nul.txt", device},
        {L"device-com", L"COM1.log", device},
        {L"device-superscript", L"COM\u00b9.js", device},
        {L"device-console", L"CONIN$", device},
        {L"device-space", L"aux .js", device},
        {L"trailing-dot", L"trail.js.", trailing},
        {L"trailing-space", L"sp .js ", trailing},
        {L"drive-relative", L"a:b.js", character + L":"},
        {L"stream", L"notes.txt:hidden", character + L":"},
        {L"question", L"q?.js", character + L"?"},
        {L"less-than", L"x<y.js", character + L"<"},
        {L"control", L"tab?.js", L"a control character"},
    };
    auto expectRefused = [](const fs::path& archive, const std::wstring& detail, DWORD error) {
        IShellFolder* folder = reinterpret_cast<IShellFolder*>(1);
        const HRESULT hr = BindToShellFolder(archive.c_str(), &folder);
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(error));
        EXPECT_EQ(folder, nullptr);
        EXPECT_EQ(lw::ErrorDetail(static_cast<DWORD>(hr)), detail);
    };
    for (const Case& c : cases) {
        for (const wchar_t* producer : {L"-py.zip", L"-zip.zip"}) {
            const std::wstring archive = std::wstring(L"unholdable-") + c.label + producer;
            SCOPED_TRACE(lw::ToUtf8(archive));
            expectRefused(Archives() / archive,
                          std::wstring(L"Archive entry: ") + c.entry + L" (" + c.why + L")",
                          ERROR_INVALID_NAME);
        }
    }
    // Length is counted in UTF-16 units: 256 are too many, 255 unpack.
    {
        SCOPED_TRACE("256 units");
        expectRefused(Archives() / L"unholdable-too-long-py.zip",
                      L"Archive entry: " + std::wstring(256, L'\u00e9') +
                          L" (a name longer than 255 characters)",
                      ERROR_FILENAME_EXCED_RANGE);
    }
    // 255 accented letters bind; Wine keeps files on a Linux file system, which
    // holds no more than 255 bytes in a name, so 255 ASCII letters are unpacked.
    IShellFolder* folder = nullptr;
    ASSERT_EQ(BindToShellFolder((Archives() / L"longest-accented.zip").c_str(), &folder), S_OK);
    folder->Release();
    Sandbox s;
    Extraction r = Extract(Archives() / L"longest-name.zip", s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    EXPECT_EQ(ReadAll(s.dest / std::wstring(255, L'n')), "longest\n");
}

// No link is ever made from an archive: zip -y's link entries (to a script beside
// them, to a folder outside) are neither listed nor unpacked; the scripts are.
TEST(WinShell, LinkEntriesAreSkippedAndTheRestUnpacks) {
    EXPECT_EQ(ListNames(Archives() / L"links-zip.zip", SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::wstring>{L"Summary.js", L"Word Count.js"}));
    Sandbox s;
    Extraction r = Extract(Archives() / L"links-zip.zip", s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    EXPECT_EQ(Snapshot(s.dest),
              (std::map<std::wstring, std::string>{{L"Summary.js", "// Summary.js\n"},
                                                   {L"Word Count.js", "// Word Count.js\n"}}));
}

TEST(WinShell, DamagedDataFailsWithTheCrcError) {
    Sandbox s;
    Extraction r = Extract(Archives() / L"crc.zip", s.dest);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_CRC));
    EXPECT_EQ(r.step, "PerformOperations");
    EXPECT_EQ(lw::ErrorDetail(static_cast<DWORD>(r.hr)), L"Archive entry: spoiled.txt");
    // The damaged entry's file is closed and removed, not left half-written; what the
    // record holds is exactly what is on disk, so that Cancel takes all of it.
    EXPECT_FALSE(fs::exists(s.dest / L"spoiled.txt"));
    // Counts the top level of the destination only, and the record must have the same number of
    // entries.
    std::size_t onDisk = std::distance(fs::directory_iterator(s.dest), fs::directory_iterator());
    EXPECT_EQ(r.created.size(), onDisk);
}

TEST(WinShell, AJunctionInTheDestinationIsNeverFollowed) {
    Sandbox s;
    // Both paths are variables because the fallback below moves them out of the sandbox.
    fs::path dest = s.dest;
    fs::path outside = s.root / L"outside";
    fs::create_directory(outside);
    if (!MakeJunction(s.dest / L"sub", outside)) {
        // Wine makes no junction; it shows a Unix symbolic link, made on the build
        // machine beside the archives, as a reparse point.
        dest = Archives() / L"links" / L"dest";
        outside = Archives() / L"links" / L"outside";
        // This folder outlasts the test run, so it must be empty at the start for the later
        // emptiness check to mean anything.
        ASSERT_TRUE(fs::is_empty(outside));
    }
    Extraction r = Extract(Archives() / L"sub.zip", dest);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_STOPPED_ON_SYMLINK));
    EXPECT_TRUE(fs::is_empty(outside));

    // Undoing a record that holds "sub" never reaches through it either.
    WriteAll(outside / L"inside.txt", "theirs");
    // The second path resolves through the link to the file outside, so a removal that trusted the
    // recorded paths would delete it.
    const std::vector<CString> record{CString((dest / L"sub").wstring()),
                                      CString((dest / L"sub" / L"inside.txt").wstring())};
    // Run with both kinds of root, the destination and the whole file system, since the protection
    // must not depend on where the root lies.
    lw::RemoveCreatedItems(record, dest.c_str());
    lw::RemoveCreatedItems(record, lw::kFileSystemRoot);
    EXPECT_EQ(ReadAll(outside / L"inside.txt"), "theirs");
    // In the fallback the sandbox does not clean this folder, and the next run requires it to be
    // empty.
    fs::remove(outside / L"inside.txt");
}

TEST(WinShell, UndoingTakesOnlyWhatTheRunMade) {
    Sandbox s;
    // Before the run: an empty folder the archive also holds, and a file of the user's.
    fs::create_directory(s.dest / L"lib");
    WriteAll(s.dest / L"mine.txt", "mine");
    Extraction r = Extract(Archives() / L"tree-zip.zip", s.dest);
    ASSERT_EQ(r.hr, S_OK) << r.step;
    // "lib" stays because it was there before the run and so is not expected in the record, while
    // the files unpacked into it must go.
    lw::RemoveCreatedItems(r.created, s.dest.c_str());
    EXPECT_EQ(Snapshot(s.dest),
              (std::map<std::wstring, std::string>{{L"lib", "<dir>"}, {L"mine.txt", "mine"}}));

    // Folders the Folder page made, by full path (every drive): each goes when empty;
    // one that was there before stays, and so does its parent.
    const fs::path made = s.root / L"made";
    fs::create_directories(made / L"a" / L"b");
    // "keep" exists on disk but is left out of the record below, so it stands for a folder of the
    // user's.
    fs::create_directories(made / L"a" / L"keep");
    fs::create_directories(made / L"c" / L"d");
    std::vector<CString> created;
    for (const fs::path& p :
         {made, made / L"a", made / L"a" / L"b", made / L"c", made / L"c" / L"d"})
        created.push_back(CString(p.wstring()));
    // Going by the record, "b" goes, and "d" and then "c" go once empty. "a" still holds "keep",
    // so it stays, and "made" stays because it holds "a".
    lw::RemoveCreatedItems(created, lw::kFileSystemRoot);
    EXPECT_FALSE(fs::exists(made / L"a" / L"b"));
    EXPECT_TRUE(fs::exists(made / L"a" / L"keep"));
    EXPECT_FALSE(fs::exists(made / L"c"));
    EXPECT_TRUE(fs::exists(made));

    // Above the first recorded folder the path is the user's, a link included (as
    // Wine's Documents is): what the run made below it goes.
    const fs::path viaLink = Archives() / L"links" / L"dest" / L"sub";
    // The link exists only where the archives were built with one, so this part is skipped
    // elsewhere.
    if (fs::exists(viaLink)) {
        fs::create_directories(viaLink / L"LWScript" / L"today");
        // The record begins at "LWScript", below the link. A link above that point must not stop
        // the removal, whereas in the junction test the link itself was recorded and did.
        lw::RemoveCreatedItems({CString((viaLink / L"LWScript").wstring()),
                                CString((viaLink / L"LWScript" / L"today").wstring())},
                               lw::kFileSystemRoot);
        EXPECT_FALSE(fs::exists(viaLink / L"LWScript"));
    }
}

} // namespace
