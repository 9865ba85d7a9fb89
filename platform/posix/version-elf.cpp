// Version information read from a file's .lwversion section.
#include "version.h"

#include "cstring.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSectionName[] = ".lwversion";
// A block's lengths are 16-bit, so it never needs more than this.
constexpr std::size_t kMaxBlock = 0xFFFF;
// Deeper than any real block (root, StringFileInfo, table, string); keeps the walk bounded.
constexpr int kMaxDepth = 8;

// ---- Reading the section out of an ELF file ----

class File {
public:
    explicit File(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (m_fd >= 0)
            close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // 0, or the Win32 error of opening or examining the file.
    DWORD Open() {
        if (m_fd < 0)
            return Win32ErrorFromErrno(errno);
        struct stat st {};
        if (fstat(m_fd, &st) != 0)
            return Win32ErrorFromErrno(errno);
        if (!S_ISREG(st.st_mode))
            return ERROR_BAD_FORMAT;
        m_size = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    std::uint64_t Size() const { return m_size; }
    bool Contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= m_size && length <= m_size - offset;
    }

    // Reads exactly n bytes at offset; false when they are not all in the file.
    bool Read(std::uint64_t offset, void* out, std::size_t n) const {
        if (!Contains(offset, n))
            return false;
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            ssize_t got = pread(m_fd, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_size = 0;
};

// Fields of an ELF file in its own byte order and word size.
struct ElfLayout {
    bool is64 = true;
    bool bigEndian = false;

    std::uint64_t Get(const unsigned char* p, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            int shift = bigEndian ? (bytes - 1 - i) * 8 : i * 8;
            v |= static_cast<std::uint64_t>(p[i]) << shift;
        }
        return v;
    }
    int Word() const { return is64 ? 8 : 4; }
    std::size_t HeaderSize() const { return is64 ? 64 : 52; }
    std::size_t SectionHeaderSize() const { return is64 ? 64 : 40; }
};

struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHN_XINDEX = 0xFFFF;

bool ReadSection(const File& f, const ElfLayout& elf, std::uint64_t shoff, std::uint64_t entsize,
                 std::uint64_t index, Section& out) {
    unsigned char h[64];
    const std::size_t n = elf.SectionHeaderSize();
    if (index > (f.Size() - shoff) / entsize || !f.Read(shoff + index * entsize, h, n))
        return false;
    const int w = elf.Word();
    out.name = static_cast<std::uint32_t>(elf.Get(h, 4));
    out.type = static_cast<std::uint32_t>(elf.Get(h + 4, 4));
    // sh_flags and sh_addr are word-sized; sh_offset and sh_size follow them.
    out.offset = elf.Get(h + 8 + 2 * w, w);
    out.size = elf.Get(h + 8 + 3 * w, w);
    out.link = static_cast<std::uint32_t>(elf.Get(h + 8 + 4 * w, 4));
    return true;
}

// Reads the .lwversion section's bytes (at most kMaxBlock). 0 or a Win32 error.
DWORD ReadVersionSection(const std::string& path, std::vector<BYTE>& out) {
    File f(path);
    if (DWORD err = f.Open())
        return err;

    static const unsigned char kMagic[4] = {0x7F, 'E', 'L', 'F'};
    unsigned char header[64] = {};
    if (!f.Read(0, header, 16) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return ERROR_BAD_FORMAT;
    // Class (32 or 64 bits), byte order, and the one ELF version there is.
    if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2) || header[6] != 1)
        return ERROR_BAD_FORMAT;
    ElfLayout elf;
    elf.is64 = header[4] == 2;
    elf.bigEndian = header[5] == 2;
    if (!f.Read(0, header, elf.HeaderSize()))
        return ERROR_BAD_FORMAT;

    const unsigned char* sh = header + (elf.is64 ? 0x28 : 0x20); // e_shoff and the fields after it
    const std::uint64_t shoff = elf.Get(sh, elf.Word());
    const unsigned char* counts = header + (elf.is64 ? 0x3A : 0x2E);
    const std::uint64_t entsize = elf.Get(counts, 2);
    std::uint64_t shnum = elf.Get(counts + 2, 2);
    std::uint64_t shstrndx = elf.Get(counts + 4, 2);
    if (shoff == 0)
        return ERROR_RESOURCE_TYPE_NOT_FOUND; // no section headers at all
    if (entsize < elf.SectionHeaderSize() || shoff >= f.Size())
        return ERROR_BAD_FORMAT;

    // Many sections: the real count and string-table index live in section 0.
    if (shnum == 0 || shstrndx == SHN_XINDEX) {
        Section zero;
        if (!ReadSection(f, elf, shoff, entsize, 0, zero))
            return ERROR_BAD_FORMAT;
        if (shnum == 0)
            shnum = zero.size;
        if (shstrndx == SHN_XINDEX)
            shstrndx = zero.link;
    }
    if (shnum > (f.Size() - shoff) / entsize)
        return ERROR_BAD_FORMAT;
    if (shstrndx == 0)
        return ERROR_RESOURCE_TYPE_NOT_FOUND; // no section names
    Section names;
    if (shstrndx >= shnum || !ReadSection(f, elf, shoff, entsize, shstrndx, names) ||
        names.type == SHT_NOBITS || !f.Contains(names.offset, names.size))
        return ERROR_BAD_FORMAT;

    for (std::uint64_t i = 1; i < shnum; ++i) {
        Section s;
        if (!ReadSection(f, elf, shoff, entsize, i, s))
            return ERROR_BAD_FORMAT;
        char name[sizeof kSectionName];
        if (s.name >= names.size || names.size - s.name < sizeof name ||
            !f.Read(names.offset + s.name, name, sizeof name) ||
            std::memcmp(name, kSectionName, sizeof name) != 0)
            continue;
        if (s.type == SHT_NOBITS || !f.Contains(s.offset, s.size))
            return ERROR_BAD_FORMAT;
        out.resize(static_cast<std::size_t>(s.size < kMaxBlock ? s.size : kMaxBlock));
        if (!f.Read(s.offset, out.data(), out.size()))
            return ERROR_BAD_FORMAT;
        return 0;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// ---- The block's structures ----

std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}
std::size_t Align8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

WORD Get16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// One structure: wLength, wValueLength, wType, the key, the value, the children.
// Offsets are from the start of the block; every part lies inside [off, end).
struct Node {
    std::size_t off = 0;
    std::size_t end = 0;
    WORD type = 0;
    WORD valueLength = 0;
    std::size_t keyOff = 0;
    std::size_t keyUnits = 0; // without the terminator
    std::size_t valueOff = 0;
    std::size_t valueBytes = 0;
    std::size_t childrenOff = 0;
};

bool ParseNode(const BYTE* b, std::size_t off, std::size_t limit, Node& n) {
    if (off > limit || limit - off < 6)
        return false;
    const std::size_t length = Get16(b + off);
    if (length < 6 || length > limit - off)
        return false;
    n.off = off;
    n.end = off + length;
    n.valueLength = Get16(b + off + 2);
    n.type = Get16(b + off + 4);
    if (n.type > 1)
        return false;
    n.keyOff = off + 6;
    std::size_t p = n.keyOff;
    while (p + 2 <= n.end && Get16(b + p) != 0)
        p += 2;
    if (p + 2 > n.end)
        return false; // the key has no terminator inside the structure
    n.keyUnits = (p - n.keyOff) / 2;
    n.valueOff = Align4(p + 2);
    n.valueBytes = n.type == 1 ? std::size_t{n.valueLength} * 2 : n.valueLength;
    if (n.valueBytes > 0 && (n.valueOff > n.end || n.valueBytes > n.end - n.valueOff))
        return false;
    n.childrenOff = Align4(n.valueOff + n.valueBytes);
    return true;
}

// Calls visit(child) for each child in order while it returns true. A child that
// does not parse ends the list: what follows it cannot be located.
template <typename Visit> void ForEachChild(const BYTE* b, const Node& parent, Visit visit) {
    std::size_t off = parent.childrenOff;
    while (off < parent.end && parent.end - off >= 6) {
        Node child;
        if (!ParseNode(b, off, parent.end, child) || !visit(child))
            return;
        off = Align4(child.end);
    }
}

std::u16string Units(const BYTE* b, std::size_t off, std::size_t count) {
    std::u16string s(count, u'\0');
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<char16_t>(Get16(b + off + 2 * i));
    return s;
}

bool KeyIs(const BYTE* b, const Node& n, std::wstring_view key) {
    return lw::EqualsNoCase(lw::FromUtf16(Units(b, n.keyOff, n.keyUnits)), key);
}

// The characters of a text value before its terminator; false when the value
// has no terminator.
bool TextUnits(const BYTE* b, const Node& n, std::size_t& units) {
    for (std::size_t i = 0; i < n.valueLength; ++i)
        if (Get16(b + n.valueOff + 2 * i) == 0) {
            units = i;
            return true;
        }
    return false;
}

// Each text value's wide copy sits at twice the value's offset in the area after
// the block: a UTF-16 unit becomes at most one 4-byte character, so the copies
// never overlap and all fit in twice the block's size.
std::size_t AreaOffset(std::size_t blockSize) {
    return Align8(blockSize);
}

void WriteWideCopies(BYTE* buffer, std::size_t blockSize, const Node& n, int depth) {
    std::size_t units = 0;
    if (n.type == 1 && n.valueBytes > 0 && TextUnits(buffer, n, units)) {
        std::wstring text = lw::FromUtf16(Units(buffer, n.valueOff, units));
        std::memcpy(buffer + AreaOffset(blockSize) + 2 * n.valueOff, text.c_str(),
                    (text.size() + 1) * sizeof(wchar_t));
    }
    if (depth >= kMaxDepth)
        return;
    ForEachChild(buffer, n, [&](const Node& child) {
        WriteWideCopies(buffer, blockSize, child, depth + 1);
        return true;
    });
}

bool ParseRoot(const BYTE* b, std::size_t size, Node& root) {
    return ParseNode(b, 0, size, root) && KeyIs(b, root, L"VS_VERSION_INFO");
}

std::vector<BYTE> LoadVersionInfo(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    std::vector<BYTE> raw;
    if (DWORD err = ReadVersionSection(lw::ToUtf8(path), raw)) {
        SetLastError(err);
        return {};
    }
    return lw::LayOutVersionInfo(raw.data(), raw.size());
}

} // namespace

namespace lw {
std::vector<BYTE> LayOutVersionInfo(const BYTE* raw, std::size_t size) {
    Node root;
    if (!raw || !ParseRoot(raw, size, root)) {
        SetLastError(ERROR_INVALID_DATA);
        return {};
    }
    const std::size_t blockSize = root.end;
    std::vector<BYTE> buffer(AreaOffset(blockSize) + 2 * blockSize, 0);
    std::memcpy(buffer.data(), raw, blockSize);
    WriteWideCopies(buffer.data(), blockSize, root, 0);
    return buffer;
}
} // namespace lw

DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle) {
    if (handle)
        *handle = 0;
    return static_cast<DWORD>(LoadVersionInfo(path).size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> info = LoadVersionInfo(path);
    if (info.empty())
        return FALSE;
    if (info.size() > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, info.data(), info.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *buffer = nullptr;
    if (length)
        *length = 0;
    // The buffer came from GetFileVersionInfoW, which checked the root structure;
    // its wLength bounds everything below.
    auto* b = static_cast<const BYTE*>(block);
    Node node;
    if (!ParseRoot(b, Get16(b), node)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const std::size_t blockSize = node.end;

    std::wstring_view path(subBlock);
    int depth = 0;
    while (!path.empty()) {
        std::size_t sep = path.find(L'\\');
        std::wstring_view key = path.substr(0, sep);
        path = sep == std::wstring_view::npos ? std::wstring_view() : path.substr(sep + 1);
        if (key.empty())
            continue;
        if (++depth > kMaxDepth) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        bool found = false;
        ForEachChild(b, node, [&](const Node& child) {
            found = KeyIs(b, child, key);
            if (found)
                node = child;
            return !found;
        });
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
    }

    if (depth == 0) {
        // The fixed part: whole, binary and signed, or it is not one.
        if (node.type != 0 || node.valueBytes < sizeof(VS_FIXEDFILEINFO)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        const BYTE* v = b + node.valueOff;
        DWORD signature = Get16(v) | (static_cast<DWORD>(Get16(v + 2)) << 16);
        if (signature != VS_FFI_SIGNATURE) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        *buffer = const_cast<BYTE*>(v);
        if (length)
            *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }

    if (node.type == 0) {
        *buffer = const_cast<BYTE*>(b + (node.valueBytes ? node.valueOff : node.off));
        if (length)
            *length = static_cast<UINT>(node.valueBytes);
        return TRUE;
    }
    if (node.valueBytes == 0) {
        static wchar_t empty[1] = {L'\0'};
        *buffer = empty;
        return TRUE;
    }
    std::size_t units = 0;
    if (!TextUnits(b, node, units)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    auto* text = reinterpret_cast<wchar_t*>(const_cast<BYTE*>(b) + AreaOffset(blockSize) +
                                            2 * node.valueOff);
    std::size_t chars = 0;
    while (chars < units && text[chars] != L'\0')
        ++chars;
    *buffer = text;
    if (length)
        *length = static_cast<UINT>(chars + 1);
    return TRUE;
}
