// The file-system calls of the Shell's folders and file operation, with one file
// per system behind them (shell-fs-posix.cpp, shell-fs-win32.cpp). Paths are
// UTF-8, full and in the system's syntax; a name is one element of a path. Below
// a destination no symbolic link (on Windows: no reparse point) is ever followed
// or created.
#pragma once

#include "wintypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw::shell {

// Win32 errors as HRESULTs (0 becomes E_FAIL: a failure must not read as success).
HRESULT HrFromWin32(DWORD err);
#ifndef _WIN32
// errno as an HRESULT, through the Win32 error the layer maps it to.
HRESULT HrFromErrno(int err);
// Writes all `size` bytes to a descriptor, retrying short writes. A write that
// makes no progress or ENOSPC is ERROR_DISK_FULL.
HRESULT WriteAll(int fd, const char* data, std::size_t size);
#endif

namespace fs {

#ifdef _WIN32
constexpr char kSeparator = '\\';
// File names are UTF-16 text.
constexpr bool kNamesAreBytes = false;
#else
constexpr char kSeparator = '/';
// File names are bytes, whatever their encoding.
constexpr bool kNamesAreBytes = true;
#endif

// Whether an entry is hidden, as the system's own listings have it: on Windows
// its hidden attribute alone decides; elsewhere a name starting with '.' is
// hidden too. `attribute`: the system's hidden attribute (Windows), or in an
// archive the MS-DOS one of an entry made on MS-DOS or Windows.
bool IsHidden(std::string_view name, bool attribute);

// Whether `path` is full: with a drive letter or a UNC prefix on Windows, starting
// with '/' elsewhere.
bool IsFullPath(std::wstring_view path);

// Which file an entry is, to never copy a file onto itself; all zero when unknown.
struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool Known() const { return volume != 0 || file != 0; }
    bool operator==(const Identity&) const = default;
};

enum class Kind { File, Folder, Link, Other };

struct Info {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    bool hidden = false; // the system's hidden attribute (Windows)
    Identity id;
};

// What is at `path`. With `follow` false a link (reparse point) is reported as
// Kind::Link; with true, what it leads to.
HRESULT Stat(const std::string& path, bool follow, Info* out);

struct Entry {
    std::string name;
    bool folder = false; // never true for a link
    bool hidden = false; // the system's hidden attribute (Windows)
};
// The entries of the folder at `path` ("." and ".." left out), in the order the
// system gives them. With `follow` false, a link at `path` itself is refused.
HRESULT List(const std::string& path, bool follow, std::vector<Entry>* out);

// An open file, for reading or writing.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : m_native(other.m_native) { other.m_native = kNone; }
    File& operator=(File&& other) noexcept;

    explicit operator bool() const { return m_native != kNone; }
    // Reads up to `size` bytes at `offset` without moving the position; callable from
    // several threads at once. *got 0 at the end.
    HRESULT ReadAt(std::uint64_t offset, char* data, std::size_t size, std::size_t* got) const;
    // Reads up to `size` bytes at the position; *got 0 at the end.
    HRESULT Read(char* data, std::size_t size, std::size_t* got);
    // Writes all of it; a full disk is ERROR_DISK_FULL.
    HRESULT WriteAll(const char* data, std::size_t size);
    // Closes, reporting a failed write that the system reports only now.
    HRESULT Close();

    // The descriptor (POSIX) or handle (Windows); kNone when closed.
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t m_native = kNone;
};

// Opens the file at `path` to read; with `follow` false a link is refused
// (ERROR_STOPPED_ON_SYMLINK). *size receives its size.
HRESULT OpenRead(const std::string& path, bool follow, File* out, std::uint64_t* size);

// An open folder at or below a destination. Held open, it stays the folder that
// was checked: what leads to it cannot be swapped for a link meanwhile (on
// Windows, it also keeps the folders above it, up to the destination, open).
struct Dir {
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// The destination folder itself; links on the way to it are followed (the user
// chose that path). Not a folder: ERROR_DIRECTORY.
HRESULT OpenRoot(const std::string& path, Dir* out);
// The folder `name` in `parent`, without following a link: a link is
// ERROR_STOPPED_ON_SYMLINK, a file ERROR_ALREADY_EXISTS.
HRESULT OpenChild(const Dir& parent, const std::string& name, Dir* out);
// Creates the folder `name` in `parent` (*created true), or accepts an existing
// folder there (*created false); anything else in the way fails as in OpenChild.
HRESULT MakeChildFolder(const Dir& parent, const std::string& name, bool* created);
// Creates or empties the file `name` in `parent` for writing, never through a
// link. When the file there already is `same` (Identity::Known), nothing is
// opened and *isSame is set.
HRESULT CreateChildFile(const Dir& parent, const std::string& name, const Identity& same, File* out,
                        bool* isSame);
// Makes `name` in `parent` a symbolic link like the one at `source` (replacing a
// file there). Windows: refused (ERROR_STOPPED_ON_SYMLINK), no link is ever made.
HRESULT CopyLink(const Dir& parent, const std::string& name, const std::string& source);
// Removes `name` from `parent`: a file or link (the link itself, never what it
// leads to), or a folder when it is empty.
HRESULT RemoveChild(const Dir& parent, const std::string& name);

// Compares two names as NTFS orders a folder's entries: UTF-16 code units, each
// mapped through an upcase table (simple uppercase mapping) first, so without
// regard to case; <0, 0 or >0. Windows: the system's own table
// (CompareStringOrdinal); elsewhere the C library's Unicode one.
int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b);

// Two names (or paths below a folder) that the file system takes for one: equal
// keys. Windows compares names without regard to case.
std::string NameKey(std::string_view name);

// Free space where `path` lies: a key that names its file system (equal keys,
// one file system), the size of its blocks and the free bytes the caller may use.
HRESULT FreeSpace(const std::string& path, std::string* volume, std::uint64_t* block,
                  std::uint64_t* free);

// Whether the system can hold an archive entry's path element `name` as the name
// it is: ERROR_SUCCESS; ERROR_FILENAME_EXCED_RANGE for a name longer than a file
// system takes (255 bytes; on Windows 255 UTF-16 units); on Windows
// ERROR_INVALID_NAME for a name the file system would alias or refuse: a device
// name (CON, NUL, COM1, ...) with or without an extension, a trailing dot or space,
// ':' (an alternate stream), another reserved character or a control character.
// On failure *why says which of these it is, in words ("a reserved device name").
DWORD CheckName(std::string_view name, std::wstring* why);

// Splits a full path into the part that is left as it is (the root: "/" off
// Windows; "C:\" or "\\server\share\" on Windows) and the elements below it.
// False when the path is not full.
bool SplitFullPath(std::wstring_view path, std::wstring* root, std::vector<std::string>* elements);

} // namespace fs
} // namespace lw::shell
