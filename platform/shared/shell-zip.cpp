// Folders over zip archives (libzip), and the reading of their entries for the
// file operation. An archive is read once when it is bound: its entries, with
// every name checked, are kept; each copy opens handles of its own.
#include "errors.h"
#include "shell-internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <zip.h>
#include <zlib.h>

namespace lw::shell {
namespace {

// Large blocks: one system call per block rather than per kilobyte. 64 KiB keeps
// the block in the processor's cache between inflating and writing.
constexpr std::size_t kBlock = 256 * 1024;
// Compressed data is read in blocks of this size: inflate then runs long stretches
// in its fast loop instead of stopping at the end of a short input.
constexpr std::size_t kInBlock = 64 * 1024;
// Reads of the archive go through a cache of this size (see CachedSource).
constexpr std::size_t kReadAhead = 256 * 1024;

// Unix file modes of entries made on Unix (the high half of the external attributes).
constexpr zip_uint32_t kModeType = 0170000, kModeLink = 0120000, kModeFolder = 0040000;

// Entries made on these systems carry MS-DOS attributes in their low byte.
bool MsDosAttributes(zip_uint8_t system) {
    return system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS ||
           system == ZIP_OPSYS_VFAT || system == ZIP_OPSYS_OS_2;
}

// `systemError`: the Win32 error of a failed read of the archive (see CachedSource).
HRESULT HrFromZipError(int zipError, int systemError) {
    switch (zipError) {
    case ZIP_ER_NOENT:
        return HrFromWin32(ERROR_FILE_NOT_FOUND);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
        return HrFromWin32(systemError ? static_cast<DWORD>(systemError) : ERROR_READ_FAULT);
    case ZIP_ER_MEMORY:
        return E_OUTOFMEMORY;
    case ZIP_ER_NOZIP:
        return HrFromWin32(ERROR_BAD_FORMAT);
    case ZIP_ER_CRC:
        return HrFromWin32(ERROR_CRC);
    case ZIP_ER_EXISTS:
        return HrFromWin32(ERROR_DUP_NAME);
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return HrFromWin32(ERROR_FILE_ENCRYPTED);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_MULTIDISK:
        return HrFromWin32(ERROR_NOT_SUPPORTED);
    default:
        return HrFromWin32(ERROR_INVALID_DATA); // inconsistent, truncated, bad deflate data
    }
}

HRESULT HrFromZip(zip_error_t* error) {
    return HrFromZipError(zip_error_code_zip(error), zip_error_code_system(error));
}

struct Entry {
    zip_uint64_t index = 0;
    std::string name;     // as stored (decoded), for messages
    std::string path;     // elements joined by '/', no trailing '/'; empty when refused
                          // or when the entry names the destination itself ("./")
    DWORD nameError = 0;  // why the name is refused
    std::wstring nameWhy; // in words, when the file system here cannot hold the name
    bool dir = false;
    bool hidden = false; // the MS-DOS hidden attribute of an entry made on MS-DOS or Windows
                         // (whether that hides it is fs::IsHidden's to say)
    bool link = false;   // a Unix symbolic link
    bool encrypted = false;
    bool compressionKnown = true;
    std::uint64_t size = 0;
    std::uint16_t method = ZIP_CM_STORE; // how the data is compressed
    std::uint32_t crc = 0;               // the CRC-32 of the data, when crcKnown
    bool crcKnown = false;
    std::uint64_t dataOffset = 0; // where the stored data starts (after the local header)
    std::uint64_t compSize = 0;   // how many bytes of it there are, when compSizeKnown
    bool compSizeKnown = false;
};

// An archive as bound: its entries, and the open file every handle reads, so that
// all of them read the very file that was checked.
struct Archive {
    std::string path;
    fs::File file;
    std::uint64_t size = 0;
    std::vector<Entry> entries;
    HRESULT nameCheck = S_OK;       // the first refused or duplicate name
    std::string nameCheckEntry;     // and its entry
    std::uint64_t unpackedSize = 0; // declared sizes of what a copy writes, saturating
};

// libzip reads a few kilobytes at a time, each read a seek and one or two system
// calls. This source serves them from a read-ahead cache filled with positioned
// reads, which also lets the handles of several threads share one open file.
struct CachedSource {
    const fs::File* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::vector<char> cache = std::vector<char>(kReadAhead);
    std::uint64_t cacheStart = 0;
    std::uint64_t cacheLength = 0;
    zip_error_t error;
};

zip_int64_t CachedSourceCall(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* s = static_cast<CachedSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        char* out = static_cast<char*>(data);
        zip_uint64_t done = 0;
        while (done < length && s->pos < s->size) {
            if (s->pos >= s->cacheStart && s->pos < s->cacheStart + s->cacheLength) {
                std::uint64_t offset = s->pos - s->cacheStart;
                std::uint64_t n = std::min<std::uint64_t>(length - done, s->cacheLength - offset);
                std::memcpy(out + done, s->cache.data() + offset, n);
                done += n;
                s->pos += n;
                continue;
            }
            // A large request goes straight to the caller's buffer.
            bool direct = length - done >= s->cache.size();
            char* target = direct ? out + done : s->cache.data();
            std::size_t want = direct ? static_cast<std::size_t>(length - done) : s->cache.size();
            std::size_t n = 0;
            HRESULT hr = s->file->ReadAt(s->pos, target, want, &n);
            if (FAILED(hr)) {
                // The Win32 error travels as libzip's system error (HrFromZipError).
                const auto code = static_cast<DWORD>(hr);
                zip_error_set(&s->error, ZIP_ER_READ,
                              (code & 0xFFFF0000u) == 0x80070000u ? int(code & 0xFFFF) : 0);
                return -1;
            }
            if (n == 0)
                break; // the file became shorter: libzip reports the entry as damaged
            if (direct) {
                done += static_cast<std::uint64_t>(n);
                s->pos += static_cast<std::uint64_t>(n);
            } else {
                s->cacheStart = s->pos;
                s->cacheLength = static_cast<std::uint64_t>(n);
            }
        }
        return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s->error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
        delete s; // the file belongs to the Archive
        return 0;
    case ZIP_SOURCE_SEEK: {
        zip_int64_t pos = zip_source_seek_compute_offset(s->pos, s->size, data, length, &s->error);
        if (pos < 0)
            return -1;
        s->pos = static_cast<std::uint64_t>(pos);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// A read-only libzip handle on the archive's open file.
HRESULT OpenHandle(const Archive& archive, int flags, zip_t** out) {
    *out = nullptr;
    auto* state = new CachedSource();
    state->file = &archive.file;
    state->size = archive.size;
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(CachedSourceCall, state, &error);
    if (!src) {
        delete state;
        HRESULT hr = HrFromZip(&error);
        zip_error_fini(&error);
        return hr;
    }
    *out = zip_open_from_source(src, flags | ZIP_RDONLY, &error);
    HRESULT hr = *out ? S_OK : HrFromZip(&error);
    if (!*out)
        zip_source_free(src); // still ours when the open failed
    zip_error_fini(&error);
    return hr;
}

// Turns an entry name into a path below the destination, or says why it cannot be one.
// '\' counts as a separator: archives made on Windows use it. `dirAttribute`: the
// entry's attributes make it a folder whatever its name ends with. A folder entry
// that names the destination itself ("./", as bsdtar writes for ".") gives an empty
// path and no error. *why is set when an element is a name the file system here
// cannot hold (fs::CheckName).
DWORD NormaliseName(std::string_view raw, bool hasNul, bool dirAttribute, std::string* path,
                    bool* dir, std::wstring* why) {
    if (hasNul || raw.empty())
        return ERROR_INVALID_NAME;
    std::string name(raw);
    for (char& c : name)
        if (c == '\\')
            c = '/';
    if (name.front() == '/')
        return ERROR_BAD_PATHNAME; // also "\\server\share\..."
    // A drive's root ("C:/x"). "C:x", relative to a drive's current folder on
    // Windows, is refused there by the name check (':'); elsewhere it is a name.
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    if (name.size() >= 3 && letter && name[1] == ':' && name[2] == '/')
        return ERROR_BAD_PATHNAME;
    *dir = name.back() == '/' || dirAttribute;
    path->clear();
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string_view element(name.data() + start, end - start);
        if (element == "..")
            return ERROR_BAD_PATHNAME;
        if (!element.empty() && element != ".") {
            if (DWORD refused = fs::CheckName(element, why); refused != ERROR_SUCCESS)
                return refused;
            if (!path->empty())
                *path += '/';
            *path += element;
        }
        start = end + 1;
    }
    if (path->empty())
        return *dir ? ERROR_SUCCESS : ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

std::uint64_t Le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool ReadAt(const fs::File& file, std::uint64_t offset, std::size_t size,
            std::vector<unsigned char>* out) {
    out->resize(size);
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        if (FAILED(file.ReadAt(offset + done, reinterpret_cast<char*>(out->data()) + done,
                               size - done, &n)) ||
            n == 0)
            return false;
        done += n;
    }
    return true;
}

// One entry of the central directory as it is stored.
struct CentralEntry {
    std::string name;              // the name's bytes
    std::uint64_t localOffset = 0; // where its local header starts
};

// The central directory, read here because libzip shows a NUL inside a stored name
// as a blank and does not tell where an entry's local header is. Entries in
// directory order; false when the directory cannot be read.
bool ReadCentralDirectory(const fs::File& fd, std::uint64_t size, std::vector<CentralEntry>* out) {
    out->clear();
    std::vector<unsigned char> tail, cd;
    std::uint64_t tailStart = size > 65557 ? size - 65557 : 0;
    if (size < 22 || !ReadAt(fd, tailStart, size - tailStart, &tail))
        return false;
    // The end record: the last signature whose comment reaches the end of the file.
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (Le(&tail[i], 4) == 0x06054b50 && i + 22 + Le(&tail[i + 20], 2) <= tail.size()) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos)
        return false;
    std::uint64_t count = Le(&tail[eocd + 10], 2);
    std::uint64_t cdSize = Le(&tail[eocd + 12], 4);
    std::uint64_t cdOffset = Le(&tail[eocd + 16], 4);
    if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
        // Zip64: the locator just before the end record names the Zip64 end record.
        std::vector<unsigned char> rec;
        std::uint64_t locator = tailStart + eocd;
        if (locator < 20 || !ReadAt(fd, locator - 20, 20, &rec) || Le(&rec[0], 4) != 0x07064b50)
            return false;
        std::uint64_t at = Le(&rec[8], 8);
        if (at > size || size - at < 56 || !ReadAt(fd, at, 56, &rec) ||
            Le(&rec[0], 4) != 0x06064b50)
            return false;
        count = Le(&rec[32], 8);
        cdSize = Le(&rec[40], 8);
        cdOffset = Le(&rec[48], 8);
    }
    // Every entry takes at least 46 bytes: a count the directory cannot hold is a lie.
    if (cdSize > size || cdOffset > size - cdSize || count > cdSize / 46 ||
        !ReadAt(fd, cdOffset, static_cast<std::size_t>(cdSize), &cd))
        return false;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - pos < 46 || Le(&cd[pos], 4) != 0x02014b50)
            return false;
        std::size_t nameLength = Le(&cd[pos + 28], 2);
        std::size_t extraLength = Le(&cd[pos + 30], 2);
        std::size_t next = pos + 46 + nameLength + extraLength + Le(&cd[pos + 32], 2);
        if (next > cd.size())
            return false;
        CentralEntry e;
        e.name.assign(reinterpret_cast<const char*>(&cd[pos + 46]), nameLength);
        e.localOffset = Le(&cd[pos + 42], 4);
        if (e.localOffset == 0xFFFFFFFF) {
            // The Zip64 extra field holds, in this order, the 8-byte values whose
            // 32-bit fields are all ones: the sizes first, then the offset.
            std::size_t skip = (Le(&cd[pos + 24], 4) == 0xFFFFFFFF ? 8 : 0) +
                               (Le(&cd[pos + 20], 4) == 0xFFFFFFFF ? 8 : 0);
            std::size_t x = pos + 46 + nameLength;
            const std::size_t extraEnd = x + extraLength;
            while (extraEnd - x >= 4) {
                std::size_t id = Le(&cd[x], 2), length = Le(&cd[x + 2], 2);
                if (extraEnd - x - 4 < length)
                    break;
                if (id == 0x0001) {
                    if (length >= skip + 8)
                        e.localOffset = Le(&cd[x + 4 + skip], 8);
                    break;
                }
                x += 4 + length;
            }
        }
        out->push_back(std::move(e));
        pos = next;
    }
    return true;
}

// Local headers follow each other through the file: they are read through a window
// of the file rather than with a system call each.
struct HeaderWindow {
    const fs::File& file;
    std::uint64_t size;
    std::vector<unsigned char> data;
    std::uint64_t start = 0;

    // The `length` bytes at `offset`, or nullptr when the file is shorter.
    const unsigned char* At(std::uint64_t offset, std::size_t length) {
        if (offset > size || size - offset < length)
            return nullptr;
        if (offset < start || offset - start + length > data.size()) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kInBlock));
            if (!ReadAt(file, offset, std::max(want, length), &data))
                return nullptr;
            start = offset;
        }
        return data.data() + (offset - start);
    }
};

// Whether the entry's local header is where the directory says and carries the same
// name. libzip reads the data through the local header but takes the name from the
// directory; a tool that reads the local headers would see another file.
// *dataOffset: where the entry's stored data begins.
bool LocalNameMatches(HeaderWindow& window, const CentralEntry& c, std::uint64_t* dataOffset) {
    const std::size_t length = 30 + c.name.size();
    const unsigned char* header = window.At(c.localOffset, length);
    if (!header || Le(&header[0], 4) != 0x04034b50 || Le(&header[26], 2) != c.name.size() ||
        std::memcmp(&header[30], c.name.data(), c.name.size()) != 0)
        return false;
    *dataOffset = c.localOffset + length + Le(&header[28], 2);
    return true;
}

HRESULT LoadArchive(const std::string& path, std::shared_ptr<Archive>* out) {
    auto archive = std::make_shared<Archive>();
    archive->path = path;
    HRESULT hr = fs::OpenRead(path, true, &archive->file, &archive->size);
    if (FAILED(hr))
        return hr;
    zip_t* za = nullptr;
    // Without libzip's blanket consistency check: it refuses the data descriptors that
    // streaming writers (bsdtar, CMake, zip writing to a pipe) use. What protects the user
    // is checked here (names, local headers) and while inflating (CRC and sizes).
    hr = OpenHandle(*archive, 0, &za);
    if (FAILED(hr))
        return hr;
    zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<CentralEntry> central;
    if (count < 0 || !ReadCentralDirectory(archive->file, archive->size, &central) ||
        central.size() != static_cast<std::size_t>(count)) {
        zip_discard(za);
        return HrFromWin32(ERROR_INVALID_DATA);
    }
    archive->entries.resize(static_cast<std::size_t>(count));
    HeaderWindow window{archive->file, archive->size, {}};
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        Entry& e = archive->entries[i];
        e.index = i;
        zip_stat_t st;
        // A name made on MS-DOS, Windows or OS/2 without the UTF-8 flag is OEM text
        // (CP437), which libzip converts. Where names are bytes, a name made elsewhere
        // is kept as stored (wide text keeps every byte), so the file lands under
        // exactly them; where names are UTF-16, it is UTF-8 if it reads as such, else
        // OEM text too.
        zip_uint8_t origin = ZIP_OPSYS_UNIX;
        zip_uint32_t unused = 0;
        zip_file_get_external_attributes(za, i, 0, &origin, &unused);
        bool oem = !fs::kNamesAreBytes || origin == ZIP_OPSYS_DOS || origin == ZIP_OPSYS_OS_2 ||
                   origin == ZIP_OPSYS_WINDOWS_NTFS || origin == ZIP_OPSYS_VFAT;
        const char* name = zip_get_name(za, i, oem ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_RAW);
        if (!name || zip_stat_index(za, i, 0, &st) != 0) {
            HRESULT hr = HrFromZip(zip_get_error(za));
            zip_discard(za);
            return hr;
        }
        std::string text = name;
        e.name = text;
        if (!LocalNameMatches(window, central[i], &e.dataOffset)) {
            zip_discard(za);
            HRESULT bad = HrFromWin32(ERROR_INVALID_DATA);
            SetEntryDetail(bad, e.name);
            return bad;
        }
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        bool dirAttribute = false;
        if (zip_file_get_external_attributes(za, i, 0, &system, &attributes) == 0) {
            e.hidden = MsDosAttributes(system) && (attributes & 0x02) != 0;
            e.link = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kModeType) == kModeLink;
            // The MS-DOS folder attribute (writers on every system set it), or a Unix
            // folder mode: a folder even without a trailing separator, if it holds nothing.
            dirAttribute =
                e.size == 0 &&
                ((attributes & 0x10) != 0 ||
                 (system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kModeType) == kModeFolder));
        }
        bool nul = central[i].name.find('\0') != std::string::npos;
        e.nameError = NormaliseName(text, nul, dirAttribute, &e.path, &e.dir, &e.nameWhy);
        if (e.nameError != ERROR_SUCCESS)
            e.path.clear();
        e.encrypted =
            (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        e.compressionKnown = !(st.valid & ZIP_STAT_COMP_METHOD) ||
                             zip_compression_method_supported(st.comp_method, 0);
        e.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
        e.crcKnown = (st.valid & ZIP_STAT_CRC) != 0;
        e.crc = st.crc;
        e.compSize = st.comp_size;
        e.compSizeKnown = (st.valid & ZIP_STAT_COMP_SIZE) && e.dataOffset <= archive->size &&
                          archive->size - e.dataOffset >= st.comp_size;
    }
    zip_discard(za);

    for (const Entry& e : archive->entries) {
        if (e.link || e.dir)
            continue;
        const std::uint64_t room = UINT64_MAX - archive->unpackedSize;
        archive->unpackedSize += std::min(e.size, room);
    }

    // A name the file system here cannot hold makes the archive one this system
    // cannot unpack at all: the bind fails, naming the entry and why. A symbolic
    // link is never unpacked, so its name does not matter.
    for (const Entry& e : archive->entries) {
        if (!e.link && !e.nameWhy.empty()) {
            HRESULT refused = HrFromWin32(e.nameError);
            SetEntryDetail(refused, e.name, e.nameWhy);
            return refused;
        }
    }

    // Every other name is checked here, before any copy can start: a refused name,
    // two files of one name, or a file where a folder of that name is needed.
    // Names are compared as the file system compares them (on Windows, without
    // regard to case).
    std::unordered_set<std::string> files, dirs;
    for (const Entry& e : archive->entries) {
        if (e.link)
            continue;
        if (e.nameError != ERROR_SUCCESS) {
            archive->nameCheck = HrFromWin32(e.nameError);
            archive->nameCheckEntry = e.name;
            break;
        }
        if (e.path.empty())
            continue; // the destination itself
        const std::string key = fs::NameKey(e.path);
        for (std::size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1))
            dirs.insert(key.substr(0, p));
        if (e.dir) {
            dirs.insert(key);
        } else if (!files.insert(key).second) {
            archive->nameCheck = HrFromWin32(ERROR_DUP_NAME);
            archive->nameCheckEntry = e.name;
            break;
        }
    }
    if (SUCCEEDED(archive->nameCheck)) {
        for (const std::string& f : files) {
            if (dirs.count(f)) {
                archive->nameCheck = HrFromWin32(ERROR_DUP_NAME);
                archive->nameCheckEntry = f;
                break;
            }
        }
    }
    *out = std::move(archive);
    return S_OK;
}

class ZipReader final : public EntryReader {
public:
    explicit ZipReader(std::shared_ptr<const Archive> archive) : m_archive(std::move(archive)) {}
    ~ZipReader() override {
        if (m_inflating)
            inflateEnd(&m_stream);
        if (m_za)
            zip_discard(m_za);
    }

    HRESULT CopyTo(const PlanFile& file, fs::File& out) override {
        m_fault.clear();
        const Entry& entry = m_archive->entries[file.index];
        // Stored and deflated entries (nearly all) are read straight from the file
        // (their local header was checked when the archive was bound) and inflated
        // here, with one inflate state for all entries and the CRC taken on the way.
        // libzip's layered reading, and a handle of its own per thread, cost more
        // processor time than the inflating of small files.
        if (entry.crcKnown && entry.compSizeKnown && !entry.encrypted &&
            (entry.method == ZIP_CM_STORE || entry.method == ZIP_CM_DEFLATE)) {
            m_rawPos = entry.dataOffset;
            m_rawLeft = entry.compSize;
            return entry.method == ZIP_CM_DEFLATE ? Inflate(entry, out) : CopyStored(entry, out);
        }
        if (!m_za) {
            HRESULT hr = OpenHandle(*m_archive, 0, &m_za);
            if (FAILED(hr))
                return Fault(hr, entry);
        }
        zip_file_t* zf = zip_fopen_index(m_za, file.index, 0);
        if (!zf)
            return Fault(HrFromZip(zip_get_error(m_za)), entry);
        HRESULT hr = CopyThroughLibzip(zf, entry, out);
        zip_fclose(zf);
        return hr;
    }

    std::string SourceFault() const override { return m_fault; }

private:
    std::shared_ptr<const Archive> m_archive;  // owns the file read
    zip_t* m_za = nullptr;                     // opened for the first entry libzip must read
    std::uint64_t m_rawPos = 0, m_rawLeft = 0; // what is left of the entry's stored data
    std::vector<char> m_buffer = std::vector<char>(kBlock);
    std::vector<char> m_in;
    z_stream m_stream{};
    bool m_inflating = false;
    std::string m_fault;

    HRESULT Fault(HRESULT hr, const Entry& entry) {
        m_fault = entry.name;
        return hr;
    }

    // Never past the declared size: that is what was checked against the free space,
    // and a lying size must not fill the disk.
    HRESULT Write(const Entry& entry, const char* data, std::size_t n, std::uint64_t* total,
                  fs::File& out) {
        *total += n;
        if (*total > entry.size)
            return Fault(HrFromWin32(ERROR_INVALID_DATA), entry);
        return out.WriteAll(data, n);
    }

    // The end of an entry read directly: all of its declared size, and its CRC.
    HRESULT Finish(const Entry& entry, std::uint64_t total, uLong crc) {
        if (total != entry.size)
            return Fault(HrFromWin32(ERROR_INVALID_DATA), entry);
        if (crc != entry.crc)
            return Fault(HrFromWin32(ERROR_CRC), entry);
        return S_OK;
    }

    // Reads the next part of the entry's stored data; *got is 0 at its end.
    HRESULT ReadRaw(const Entry& entry, char* data, std::size_t size, std::size_t* got) {
        *got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_rawLeft));
        if (want == 0)
            return S_OK;
        HRESULT hr = m_archive->file.ReadAt(m_rawPos, data, want, got);
        if (FAILED(hr))
            return Fault(hr, entry);
        if (*got == 0) // the file became shorter since it was bound
            return Fault(HrFromWin32(ERROR_INVALID_DATA), entry);
        m_rawPos += *got;
        m_rawLeft -= *got;
        return S_OK;
    }

    HRESULT CopyStored(const Entry& entry, fs::File& out) {
        std::uint64_t total = 0;
        uLong crc = crc32(0, nullptr, 0);
        for (;;) {
            std::size_t n = 0;
            HRESULT hr = ReadRaw(entry, m_buffer.data(), m_buffer.size(), &n);
            if (FAILED(hr))
                return hr;
            if (n == 0)
                return Finish(entry, total, crc);
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(m_buffer.data()), n);
            hr = Write(entry, m_buffer.data(), n, &total, out);
            if (FAILED(hr))
                return hr;
        }
    }

    HRESULT Inflate(const Entry& entry, fs::File& out) {
        if (!m_inflating) {
            m_in.resize(kInBlock);
            if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
                return Fault(E_OUTOFMEMORY, entry);
            m_inflating = true;
        } else if (inflateReset(&m_stream) != Z_OK) {
            return Fault(HrFromWin32(ERROR_INVALID_DATA), entry);
        }
        std::uint64_t total = 0;
        uLong crc = crc32(0, nullptr, 0);
        m_stream.avail_in = 0;
        for (;;) {
            if (m_stream.avail_in == 0) {
                std::size_t n = 0;
                HRESULT hr = ReadRaw(entry, m_in.data(), m_in.size(), &n);
                if (FAILED(hr))
                    return hr;
                if (n == 0)
                    return Fault(HrFromWin32(ERROR_INVALID_DATA), entry); // ends too soon
                m_stream.next_in = reinterpret_cast<Bytef*>(m_in.data());
                m_stream.avail_in = static_cast<uInt>(n);
            }
            m_stream.next_out = reinterpret_cast<Bytef*>(m_buffer.data());
            m_stream.avail_out = static_cast<uInt>(m_buffer.size());
            int z = inflate(&m_stream, Z_NO_FLUSH);
            if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR)
                return Fault(z == Z_MEM_ERROR ? E_OUTOFMEMORY : HrFromWin32(ERROR_INVALID_DATA),
                             entry);
            const std::size_t n = m_buffer.size() - m_stream.avail_out;
            if (n > 0) {
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(m_buffer.data()), n);
                HRESULT hr = Write(entry, m_buffer.data(), n, &total, out);
                if (FAILED(hr))
                    return hr;
            }
            if (z == Z_STREAM_END)
                return Finish(entry, total, crc);
        }
    }

    HRESULT CopyThroughLibzip(zip_file_t* zf, const Entry& entry, fs::File& out) {
        std::uint64_t total = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf, m_buffer.data(), m_buffer.size());
            // libzip checks the CRC and the size once the entry's end is reached.
            if (n < 0)
                return Fault(HrFromZip(zip_file_get_error(zf)), entry);
            if (n == 0)
                return S_OK;
            HRESULT hr = Write(entry, m_buffer.data(), static_cast<std::size_t>(n), &total, out);
            if (FAILED(hr))
                return hr;
        }
    }
};

// The entries below `prefix` (the whole archive when empty), grouped by their first
// element there, in the order of first appearance.
struct Grouping {
    std::vector<FolderBase::Child> children;
    std::vector<bool> hidden;
    std::vector<std::vector<const Entry*>> members;
};

Grouping GroupEntries(const Archive& archive, const std::string& prefix) {
    Grouping g;
    std::unordered_map<std::string, std::size_t> seen;
    for (const Entry& e : archive.entries) {
        if (e.path.empty() || e.link)
            continue; // the destination itself; a link, which is never unpacked
        std::string_view rel = e.path;
        if (!prefix.empty()) {
            if (rel.size() <= prefix.size() + 1 || rel.compare(0, prefix.size(), prefix) != 0 ||
                rel[prefix.size()] != '/')
                continue;
            rel.remove_prefix(prefix.size() + 1);
        }
        std::size_t slash = rel.find('/');
        std::string first(rel.substr(0, slash));
        bool below = slash != std::string_view::npos;
        auto [it, inserted] = seen.emplace(first, g.children.size());
        if (inserted) {
            g.children.push_back({first, false});
            g.hidden.push_back(fs::IsHidden(first, false));
            g.members.emplace_back();
        }
        std::size_t k = it->second;
        // A folder also when the archive only holds entries below it.
        if (below || e.dir)
            g.children[k].folder = true;
        if (!below && e.hidden)
            g.hidden[k] = fs::IsHidden(first, true);
        g.members[k].push_back(&e);
    }
    return g;
}

class ZipFolder final : public FolderBase, public IArchiveInfo {
public:
    ZipFolder(std::shared_ptr<Archive> archive, std::string prefix)
        : m_archive(std::move(archive)), m_prefix(std::move(prefix)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out && SameIid(riid, IID_IArchiveInfo)) {
            FolderBase::AddRef();
            *out = static_cast<IArchiveInfo*>(this);
            return S_OK;
        }
        return FolderBase::QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return FolderBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return FolderBase::Release(); }

    // The whole archive's, whichever folder of it this is.
    HRESULT STDMETHODCALLTYPE GetUnpackedSize(ULONGLONG* bytes) override {
        if (!bytes)
            return E_POINTER;
        *bytes = static_cast<ULONGLONG>(m_archive->unpackedSize);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumObjects(HWND, SHCONTF flags, IEnumIDList** out) override {
        if (!out)
            return E_POINTER;
        Grouping g = GroupEntries(*m_archive, m_prefix);
        std::vector<Child> listed;
        for (std::size_t i = 0; i < g.children.size(); ++i)
            if (WantChild(g.children[i].folder, g.hidden[i], flags))
                listed.push_back(std::move(g.children[i]));
        *out = NewIdEnumerator(std::move(listed));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                                           void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        IdKind kind;
        std::string_view name;
        if (!ReadId(pidl, &kind, &name))
            return E_INVALIDARG;
        if (!SameIid(riid, IID_IShellFolder))
            return E_NOINTERFACE;
        if (kind != IdKind::Folder)
            return HrFromWin32(ERROR_DIRECTORY);
        std::string prefix =
            m_prefix.empty() ? std::string(name) : m_prefix + '/' + std::string(name);
        *out = static_cast<IShellFolder*>(new ZipFolder(m_archive, std::move(prefix)));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags,
                                               STRRET* ret) override {
        std::string_view name;
        if (!ret)
            return E_POINTER;
        if (!ReadId(pidl, nullptr, &name))
            return E_INVALIDARG;
        if ((flags & SHGDN_FORPARSING) && !(flags & SHGDN_INFOLDER)) {
            std::string full =
                m_prefix.empty() ? m_archive->path : JoinPath(m_archive->path, m_prefix);
            return MakeStrRet(JoinPath(full, name), ret);
        }
        return MakeStrRet(name, ret);
    }

    HRESULT PlanCopy(const std::vector<Child>& children, CopyPlan* plan) override {
        if (FAILED(m_archive->nameCheck)) {
            SetEntryDetail(m_archive->nameCheck, m_archive->nameCheckEntry);
            return m_archive->nameCheck;
        }
        Grouping g = GroupEntries(*m_archive, m_prefix);
        std::unordered_map<std::string, std::size_t> byName;
        for (std::size_t i = 0; i < g.children.size(); ++i)
            byName.emplace(g.children[i].name, i);
        std::unordered_set<std::string> dirSet(plan->dirs.begin(), plan->dirs.end());
        auto addDir = [&](const std::string& rel) {
            if (dirSet.insert(rel).second)
                plan->dirs.push_back(rel);
        };
        for (const Child& c : children) {
            auto it = byName.find(c.name);
            if (it == byName.end())
                return HrFromWin32(ERROR_FILE_NOT_FOUND);
            for (const Entry* e : g.members[it->second]) {
                DWORD refused = e->encrypted           ? ERROR_FILE_ENCRYPTED
                                : !e->compressionKnown ? ERROR_UNSUPPORTED_COMPRESSION
                                                       : ERROR_SUCCESS;
                if (refused != ERROR_SUCCESS) {
                    SetEntryDetail(HrFromWin32(refused), e->name);
                    return HrFromWin32(refused);
                }
                std::string rel = m_prefix.empty() ? e->path : e->path.substr(m_prefix.size() + 1);
                for (std::size_t p = rel.find('/'); p != std::string::npos;
                     p = rel.find('/', p + 1))
                    addDir(rel.substr(0, p));
                if (e->dir)
                    addDir(rel);
                else
                    plan->files.push_back({rel, e->index, {}, false, e->size, {}});
            }
        }
        plan->openReader = [archive = m_archive](std::unique_ptr<EntryReader>* reader) {
            *reader = std::make_unique<ZipReader>(archive);
            return S_OK;
        };
        return S_OK;
    }

private:
    std::shared_ptr<Archive> m_archive;
    std::string m_prefix;
};

} // namespace

void SetEntryDetail(HRESULT hr, std::string_view entry, const std::wstring& why) {
    // One line: a name's control characters must not break the message apart.
    std::wstring name = lw::FromUtf8(std::string(entry));
    for (wchar_t& c : name)
        if (c < 0x20 || c == 0x7F)
            c = L'?';
    std::wstring line = L"Archive entry: " + name;
    if (!why.empty())
        line += L" (" + why + L")";
    lw::SetErrorDetail(static_cast<DWORD>(hr), line);
}

HRESULT OpenZipFolder(const std::string& path, IShellFolder** out) {
    *out = nullptr;
    lw::ClearErrorDetail();
    std::shared_ptr<Archive> archive;
    HRESULT hr = LoadArchive(path, &archive);
    if (FAILED(hr))
        return hr;
    *out = new ZipFolder(std::move(archive), std::string());
    return S_OK;
}

} // namespace lw::shell
