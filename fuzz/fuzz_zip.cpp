// The zip folder: bytes become an archive file that is bound as a Shell folder,
// listed with every folder inside it, and unpacked the way the Scripts page does
// it into a fresh destination; then what was unpacked is removed as Cancel removes
// it. On every input:
// - nothing is written outside the destination, no symbolic link is created, and
//   the link planted in the destination is never followed;
// - every listed name is a single path element;
// - the record of what was created names only paths inside the destination, and
//   removing those leaves the destination exactly as it was before.
//
// An input starting with "PK" is the archive itself. Any other input describes the
// entries of an archive that is written consistently around them, so that mutated
// names, attributes and flags reach the checks instead of failing the archive's
// consistency tests. Each entry is:
//   kind byte: bits 0-2 the host system and attributes (0 Unix file, 1 Unix folder,
//              2 Unix symbolic link, 3 MS-DOS file, 4 MS-DOS hidden file, 5 MS-DOS
//              folder, 6 Unix FIFO, 7 none), bit 3 the UTF-8 name flag, bit 4 the
//              encryption flag, bit 5 deflated rather than stored, bit 6 an unknown
//              compression method, bit 7 a wrong CRC;
//   name length byte, the name's bytes, data length byte, the data.
#include "fuzzsupport.h"

#include "app/BindToShellFolder.h"
#include "cstring.h"
#include "shell.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace {

using lwfuzz::fs::path;
namespace fs = lwfuzz::fs;

// Unpacking bounds: an archive may declare a few MiB in all, and no file grows past
// kMaxFileBytes (a lying size stops at the limit with a write error instead).
constexpr zip_uint64_t kMaxDeclaredBytes = 32u << 20;
constexpr rlim_t kMaxFileBytes = 16u << 20;
constexpr zip_int64_t kMaxEntries = 2000;
// Listing bounds: deeper or wider trees add nothing new.
constexpr int kMaxDepth = 8;
constexpr int kMaxFolders = 256;

const char kKeepName[] = ".keep";
const char kKeepText[] = "kept\n";
const char kLinkName[] = "lnk";
const char kLinkTarget[] = "../outside";

std::wstring W(const path& p) {
    return lw::FromUtf8(p.string());
}

std::wstring TakeName(IShellFolder* folder, PCUITEMID_CHILD child, SHGDNF flags) {
    STRRET ret{};
    HRESULT hr = folder->GetDisplayNameOf(child, flags, &ret);
    LWFUZZ_CHECK(hr == S_OK, "GetDisplayNameOf of a listed child");
    wchar_t* text = nullptr;
    LWFUZZ_CHECK(StrRetToStrW(&ret, child, &text) == S_OK && text, "StrRetToStrW");
    std::wstring name = text;
    CoTaskMemFree(text);
    return name;
}

// Lists `folder` with hidden entries and visits every folder inside it.
void ListTree(IShellFolder* folder, const std::wstring& parsingPath, int depth, int* folders) {
    IEnumIDList* items = nullptr;
    HRESULT hr = folder->EnumObjects(
        nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &items);
    LWFUZZ_CHECK(hr == S_OK && items, "EnumObjects of a bound folder");
    std::set<std::wstring> seen;
    for (;;) {
        PITEMID_CHILD child = nullptr;
        hr = items->Next(1, &child, nullptr);
        if (hr != S_OK)
            break;
        std::wstring name = TakeName(folder, child, SHGDN_FORPARSING | SHGDN_INFOLDER);
        LWFUZZ_CHECK(!name.empty() && name != L"." && name != L".." &&
                         name.find(L'/') == std::wstring::npos &&
                         name.find(L'\0') == std::wstring::npos,
                     "a listed name is one path element: " + lw::ToUtf8(name));
        LWFUZZ_CHECK(seen.insert(name).second, "listed twice: " + lw::ToUtf8(name));
        LWFUZZ_CHECK(TakeName(folder, child, SHGDN_NORMAL) == name, "the normal name");
        std::wstring full = TakeName(folder, child, SHGDN_FORPARSING);
        LWFUZZ_CHECK(full == parsingPath + L"/" + name, "the parsing name: " + lw::ToUtf8(full));
        IShellFolder* sub = nullptr;
        if (depth < kMaxDepth && *folders < kMaxFolders &&
            SUCCEEDED(folder->BindToObject(child, nullptr, IID_IShellFolder,
                                           reinterpret_cast<void**>(&sub)))) {
            ++*folders;
            ListTree(sub, full, depth + 1, folders);
            sub->Release();
        }
        CoTaskMemFree(child);
    }
    LWFUZZ_CHECK(hr == S_FALSE, "the listing ends with S_FALSE");
    items->Release();
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void Le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The archive that a description of entries (see the top of this file) stands for.
std::vector<std::uint8_t> ArchiveFromEntries(const std::uint8_t* data, std::size_t size) {
    struct Kind {
        std::uint8_t system;
        std::uint32_t attributes;
    };
    static const Kind kKinds[] = {{3, 0100644u << 16}, {3, (040755u << 16) | 0x10},
                                  {3, 0120777u << 16}, {0, 0x20},
                                  {0, 0x22},           {0, 0x10},
                                  {3, 010644u << 16},  {0, 0}};
    std::vector<std::uint8_t> local, central;
    std::uint32_t count = 0;
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        const std::uint8_t* p = data + at;
        at += std::min(n, size - at);
        return p;
    };
    while (at < size && count < 0xFFFF) {
        const std::uint8_t kind = *take(1);
        const std::size_t nameLength = at < size ? std::min<std::size_t>(*take(1), size - at) : 0;
        const std::uint8_t* name = take(nameLength);
        const std::size_t dataLength = at < size ? std::min<std::size_t>(*take(1), size - at) : 0;
        const std::uint8_t* content = take(dataLength);
        const Kind& k = kKinds[kind & 7];
        const std::uint32_t flags = ((kind & 0x08) ? 0x0800 : 0) | ((kind & 0x10) ? 0x0001 : 0);
        const std::uint32_t method = (kind & 0x40) ? 99 : (kind & 0x20) ? 8 : 0;
        const std::uint32_t crc = Crc32(content, dataLength) ^ ((kind & 0x80) ? 1u : 0u);
        const auto offset = static_cast<std::uint32_t>(local.size());
        // Fields shared by the local and the central header, from "version needed" on.
        std::vector<std::uint8_t> common;
        Le(common, 20, 2);
        Le(common, flags, 2);
        Le(common, method, 2);
        Le(common, 0, 2);    // time
        Le(common, 0x21, 2); // date: 1980-01-01
        Le(common, crc, 4);
        Le(common, static_cast<std::uint32_t>(dataLength), 4);
        Le(common, static_cast<std::uint32_t>(dataLength), 4);
        Le(common, static_cast<std::uint32_t>(nameLength), 2);
        Le(common, 0, 2); // extra field

        Le(local, 0x04034b50, 4);
        local.insert(local.end(), common.begin(), common.end());
        local.insert(local.end(), name, name + nameLength);
        local.insert(local.end(), content, content + dataLength);

        Le(central, 0x02014b50, 4);
        Le(central, (std::uint32_t{k.system} << 8) | 20, 2);
        central.insert(central.end(), common.begin(), common.end());
        Le(central, 0, 2); // comment
        Le(central, 0, 2); // disk
        Le(central, 0, 2); // internal attributes
        Le(central, k.attributes, 4);
        Le(central, offset, 4);
        central.insert(central.end(), name, name + nameLength);
        ++count;
    }
    std::vector<std::uint8_t> out = std::move(local);
    const auto cdOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Le(out, 0x06054b50, 4);
    Le(out, 0, 4); // disks
    Le(out, count, 2);
    Le(out, count, 2);
    Le(out, static_cast<std::uint32_t>(central.size()), 4);
    Le(out, cdOffset, 4);
    Le(out, 0, 2); // comment
    return out;
}

// What the archive declares it holds, so that a bomb is not unpacked to the disk.
bool SmallEnoughToUnpack(const path& archive) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!za)
        return true; // the layer refuses it too, before writing anything
    zip_int64_t count = zip_get_num_entries(za, 0);
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count && count <= kMaxEntries; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE))
            total += st.size > kMaxDeclaredBytes ? kMaxDeclaredBytes : st.size;
    }
    zip_discard(za);
    return count <= kMaxEntries && total <= kMaxDeclaredBytes;
}

// The Scripts page's unpacking: enumerate the visible entries, copy them all.
HRESULT Unpack(IShellFolder* folder, const path& dest, std::vector<CString>* created) {
    IEnumIDList* items = nullptr;
    HRESULT hr = folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items);
    LWFUZZ_CHECK(hr == S_OK && items, "EnumObjects of the archive");
    std::vector<PITEMID_CHILD> children;
    for (PITEMID_CHILD child = nullptr; items->Next(1, &child, nullptr) == S_OK;)
        children.push_back(child);
    items->Release();

    IShellItemArray* array = nullptr;
    IShellItem* destItem = nullptr;
    IFileOperation* op = nullptr;
    hr = SHCreateShellItemArray(nullptr, folder, static_cast<UINT>(children.size()),
                                const_cast<PCUITEMID_CHILD_ARRAY>(children.data()), &array);
    LWFUZZ_CHECK(hr == S_OK, "SHCreateShellItemArray over listed children");
    hr = SHCreateItemFromParsingName(W(dest).c_str(), nullptr, IID_IShellItem,
                                     reinterpret_cast<void**>(&destItem));
    LWFUZZ_CHECK(hr == S_OK, "SHCreateItemFromParsingName of the destination");
    hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                          reinterpret_cast<void**>(&op));
    LWFUZZ_CHECK(hr == S_OK, "CoCreateInstance");
    op->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI);
    hr = op->CopyItems(array, destItem);
    LWFUZZ_CHECK(hr == S_OK, "CopyItems");
    hr = op->PerformOperations();

    IFileOperationRecord* record = nullptr;
    LWFUZZ_CHECK(op->QueryInterface(IID_IFileOperationRecord, reinterpret_cast<void**>(&record)) ==
                     S_OK,
                 "the operation's record");
    record->GetCreatedItems(created);
    record->Release();
    op->Release();
    destItem->Release();
    array->Release();
    for (PITEMID_CHILD c : children)
        CoTaskMemFree(c);
    return hr;
}

// Every entry below `root`, relative, with "-> target" for a link; no link is followed.
std::map<std::string, std::string> Tree(const path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink(ec))
            out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_directory(ec))
            out[rel] = "<dir>";
        else
            out[rel] = "<file>";
    }
    LWFUZZ_CHECK(!ec, "walking " + root.string() + ": " + ec.message());
    return out;
}

std::string ReadAll(const path& p) {
    std::string s;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[64];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

void CheckBox(const path& box, const path& dest, const std::vector<CString>& created, HRESULT hr) {
    // Beside the destination nothing appears; behind the planted link neither.
    std::map<std::string, std::string> whole = Tree(box);
    for (const auto& [rel, kind] : whole) {
        bool inDest = rel.rfind("dest/", 0) == 0;
        LWFUZZ_CHECK(inDest || rel == "dest" || rel == "outside",
                     "written outside the destination: " + rel);
        LWFUZZ_CHECK(kind.rfind("->", 0) != 0 || rel == std::string("dest/") + kLinkName,
                     "a symbolic link was created: " + rel + " " + kind);
    }
    std::error_code ec;
    LWFUZZ_CHECK(fs::read_symlink(dest / kLinkName, ec).string() == kLinkTarget,
                 "the planted link changed");
    LWFUZZ_CHECK(ReadAll(dest / kKeepName) == kKeepText, "the hidden file was touched");

    const std::wstring prefix = W(dest) + L"/";
    for (const CString& c : created) {
        const std::wstring& item = c.str();
        LWFUZZ_CHECK(item.size() > prefix.size() && item.compare(0, prefix.size(), prefix) == 0,
                     "recorded outside the destination: " + lw::ToUtf8(item));
        for (const path& element : path(lw::ToUtf8(item.substr(prefix.size()))))
            LWFUZZ_CHECK(element != "." && element != ".." && !element.empty(),
                         "a recorded path climbs: " + lw::ToUtf8(item));
        struct stat st;
        if (hr == S_OK)
            LWFUZZ_CHECK(lstat(lw::ToUtf8(item).c_str(), &st) == 0 && !S_ISLNK(st.st_mode),
                         "a recorded item is missing: " + lw::ToUtf8(item));
    }
}

// The Scripts page lists the unpacked top-level files by name: each name it gets
// must be the file on disk.
void CheckUnpackedNames(const path& dest) {
    IShellFolder* folder = nullptr;
    LWFUZZ_CHECK(BindToShellFolder(W(dest).c_str(), &folder) == S_OK, "binding the destination");
    IEnumIDList* items = nullptr;
    LWFUZZ_CHECK(folder->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &items) == S_OK, "listing");
    for (PITEMID_CHILD child = nullptr; items->Next(1, &child, nullptr) == S_OK;) {
        std::wstring name = TakeName(folder, child, SHGDN_FORPARSING | SHGDN_INFOLDER);
        struct stat st;
        LWFUZZ_CHECK(lstat((dest / lw::ToUtf8(name)).c_str(), &st) == 0,
                     "a listed file is not on disk: " + lw::ToUtf8(name));
        CoTaskMemFree(child);
    }
    items->Release();
    folder->Release();
}

void Setup() {
    // A file past the limit fails with EFBIG rather than ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kMaxFileBytes, kMaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    const path& scratch = lwfuzz::Scratch();
    const path archive = scratch / "LWScript.zip";
    const path box = scratch / "box";
    const path dest = box / "dest";
    lwfuzz::RemoveTree(box);
    fs::create_directories(dest);
    fs::create_directory(box / "outside");
    lwfuzz::WriteBytes(dest / kKeepName, reinterpret_cast<const std::uint8_t*>(kKeepText),
                       sizeof kKeepText - 1);
    fs::create_directory_symlink(kLinkTarget, dest / kLinkName);
    const std::map<std::string, std::string> before = Tree(dest);
    if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
        lwfuzz::WriteBytes(archive, data, size);
    } else {
        std::vector<std::uint8_t> built = ArchiveFromEntries(data, size);
        lwfuzz::WriteBytes(archive, built.data(), built.size());
    }

    IShellFolder* folder = nullptr;
    HRESULT hr = BindToShellFolder(W(archive).c_str(), &folder);
    if (FAILED(hr)) {
        LWFUZZ_CHECK(!folder, "a failed bind hands out no folder");
        return 0;
    }
    int folders = 0;
    ListTree(folder, W(archive), 0, &folders);

    if (SmallEnoughToUnpack(archive)) {
        std::vector<CString> created;
        hr = Unpack(folder, dest, &created);
        CheckBox(box, dest, created, hr);
        if (hr == S_OK)
            CheckUnpackedNames(dest);
        // Cancel: what the run made goes, what was there stays.
        lw::RemoveCreatedItems(created, W(dest).c_str());
        LWFUZZ_CHECK(Tree(dest) == before, "removal left the destination changed");
        LWFUZZ_CHECK(fs::is_empty(box / "outside"), "written behind the planted link");
    }
    folder->Release();
    return 0;
}
