// Shell folders, items and the file operation, over directories and zip archives
// (libzip). Reference counting as in COM: every object handed out carries one
// reference that the receiver releases; identifier lists are freed with
// CoTaskMemFree (or ILFree). All objects belong to the thread that made them.
//
// The COM base (IUnknown, GUIDs, CoTaskMemAlloc, STRRET, ITEMIDLIST) is the
// system's own on Windows and the layer's elsewhere (shell-win32.h,
// shell-posix.h). The Shell's interfaces below are the layer's on both: they live
// in lw::shellapi and are brought into the global namespace with a using-directive,
// so that a file of the Windows back end may still include the system's
// <shobjidl.h> or <shlobj.h> (its file dialog), before this header, and name the
// system's interfaces as ::IShellItem (unqualified, the name is then ambiguous).
#pragma once

#include "cstring.h"
#include "wintypes.h"

#ifdef _WIN32
#include "shell-win32.h"
#else
#include "shell-posix.h"
#endif

#include <vector>

namespace lw::shellapi {

using SHCONTF = DWORD;
constexpr SHCONTF SHCONTF_FOLDERS = 0x20;
constexpr SHCONTF SHCONTF_NONFOLDERS = 0x40;
constexpr SHCONTF SHCONTF_INCLUDEHIDDEN = 0x80;

using SHGDNF = DWORD;
constexpr SHGDNF SHGDN_NORMAL = 0x0;
constexpr SHGDNF SHGDN_INFOLDER = 0x1;
constexpr SHGDNF SHGDN_FORPARSING = 0x8000;

struct IEnumIDList : IUnknown {
    // S_OK with `celt` items, S_FALSE when fewer (none at the end). Each item is
    // a child identifier the caller frees. `fetched` may be null only when celt is 1.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, PITEMID_CHILD* items, ULONG* fetched) = 0;
};

struct IShellFolder : IUnknown {
    // On the desktop: a full path (on Windows with a drive letter or a UNC prefix,
    // elsewhere starting with '/') of an existing directory or file gives an absolute
    // identifier; a directory binds to a folder over it, a zip archive to a folder
    // over the archive. A relative path is E_INVALIDARG, a missing one
    // ERROR_FILE_NOT_FOUND as an HRESULT. `eaten` receives the length parsed;
    // `attributes` is set to 0 (none reported). Other folders: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND owner, IBindCtx* bc, LPWSTR name,
                                                       ULONG* eaten, PIDLIST_RELATIVE* pidl,
                                                       ULONG* attributes) = 0;
    // Lists the folder's entries: folders, non-folders, hidden ones only with
    // SHCONTF_INCLUDEHIDDEN: on Windows those with the hidden attribute (in a zip,
    // the MS-DOS one of entries made on MS-DOS or Windows); elsewhere also those
    // whose name starts with '.'. A
    // directory is listed in the order the system returns it, without following
    // links (a link is never a folder); an archive lists its top-level entries in
    // the order of first appearance. The listing is taken when EnumObjects is called.
    virtual HRESULT STDMETHODCALLTYPE EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** out) = 0;
    // IID_IShellFolder only: a folder over a directory, an archive, or a folder
    // inside an archive. An archive whose directory cannot be read, or whose local
    // headers do not name the entries the directory names, fails here
    // (ERROR_BAD_FORMAT, ERROR_INVALID_DATA as HRESULTs); so does one holding an
    // entry (other than a symbolic link) whose name the file system cannot hold:
    // on Windows a device name, a trailing dot or space, a reserved or control
    // character (ERROR_INVALID_NAME); on every system a name longer than 255 bytes,
    // on Windows 255 UTF-16 units (ERROR_FILENAME_EXCED_RANGE). lw::ErrorDetail then
    // says which entry and why: "Archive entry: aux.js (a reserved device name)".
    virtual HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx* bc,
                                                   REFIID riid, void** out) = 0;
    // SHGDN_FORPARSING | SHGDN_INFOLDER, or SHGDN_NORMAL: the entry's own name with
    // its extension. SHGDN_FORPARSING alone: the full path (inside an archive, the
    // archive's path followed by the entry's).
    virtual HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags,
                                                       STRRET* name) = 0;
};

HRESULT SHGetDesktopFolder(IShellFolder** out);

struct IShellItem : IUnknown {};
struct IShellItemArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
};

// An array over `count` children of `folder` (parent must be null). An empty
// array is allowed: copying it does nothing and succeeds. (`items` is spelt out:
// the system's non-strict PCUITEMID_CHILD_ARRAY would not take an array of
// PITEMID_CHILD.)
HRESULT SHCreateShellItemArray(PCIDLIST_ABSOLUTE parent, IShellFolder* folder, UINT count,
                               const PCUITEMID_CHILD* items, IShellItemArray** out);
// An item for an existing file or folder given by its full path. Fails
// (ERROR_FILE_NOT_FOUND as an HRESULT) when nothing exists at the path, E_INVALIDARG
// for a relative path; never creates anything.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* bc, REFIID riid, void** out);

// The file operation never shows a window and never asks: whatever the flags,
// existing files are replaced and folders are created.
struct IFileOperation : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetOperationFlags(DWORD flags) = 0;
    // Queues a copy of every item of an IShellItemArray (with its whole subtree)
    // into the destination folder item.
    virtual HRESULT STDMETHODCALLTYPE CopyItems(IUnknown* items, IShellItem* destination) = 0;
    // Carries out what was queued; returns when all of it is done. The first
    // failure counts. Before anything is written, every entry name of a source
    // archive is checked: a name that would leave the destination (a ".." element,
    // an absolute path, a drive's root; '\' counts as a separator), an empty name
    // or one holding a NUL, a duplicate name, an encrypted entry or a compression
    // method that cannot be inflated (ERROR_UNSUPPORTED_COMPRESSION) fails the
    // whole operation. (An archive holding a name the file system cannot hold is
    // refused earlier, when it is bound as a folder.) A symbolic-link entry is
    // skipped: it is neither listed nor unpacked, and no link is ever created from
    // an archive. The whole operation also fails on a total
    // size, in the file system's blocks, beyond the destination's free space
    // (ERROR_DISK_FULL). While writing, no symbolic link or other reparse point in
    // the destination is followed (ERROR_STOPPED_ON_SYMLINK); an entry whose CRC
    // does not match gives ERROR_CRC; one that inflates to more or less than its
    // declared size, or damaged data, ERROR_INVALID_DATA, and never more than the
    // declared size is written; a full disk gives ERROR_DISK_FULL (all as
    // HRESULTs). When a failure concerns one archive entry, lw::ErrorDetail names
    // it on this thread (and so does the text of FormatMessageW where it is the
    // layer's).
    virtual HRESULT STDMETHODCALLTYPE PerformOperations() = 0;
};

// This layer's extension of the file operation (QueryInterface with
// IID_IFileOperationRecord): what PerformOperations created, so that it can be undone.
struct IFileOperationRecord : IUnknown {
    // Appends to *items the full paths of the folders and files that the operation
    // created or overwrote, in creation order (a folder before what it holds),
    // including those written before a failure.
    virtual HRESULT STDMETHODCALLTYPE GetCreatedItems(std::vector<CString>* items) = 0;
};

// This layer's extension of a folder over a zip archive (QueryInterface with
// IID_IArchiveInfo), read from the archive's central directory when it was bound.
struct IArchiveInfo : IUnknown {
    // The sum of the declared uncompressed sizes (from the central directory) of
    // the entries a copy of the whole archive writes, in bytes: symbolic links,
    // which are never unpacked, do not count; UINT64_MAX when the sum would not fit.
    virtual HRESULT STDMETHODCALLTYPE GetUnpackedSize(ULONGLONG* bytes) = 0;
};

} // namespace lw::shellapi

using namespace lw::shellapi;

namespace lw {
// Undoes a record of creation inside `folder` (a full path; lw::kFileSystemRoot
// takes every full path): removes the entries of `created` that lie inside it,
// newest first (a file or link is removed, never followed; a folder is removed
// only when empty). No link or reparse point on the way below `folder` is
// followed, and an entry named with "." or ".." is skipped. `folder` itself,
// entries outside it, and everything not in `created` stay. Best effort: what
// cannot be removed is left in place, silently.
// With the empty folder (Windows' lw::kFileSystemRoot), the folders above the
// first folder of a path that `created` holds are the user's own and are reached
// as they are, links included (Wine's Documents is one); below it nothing is followed.
void RemoveCreatedItems(const std::vector<CString>& created, LPCWSTR folder);
} // namespace lw
