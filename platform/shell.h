// Shell folders, items and the file operation, over directories (POSIX) and
// zip archives (libzip). Reference counting as in COM: every object handed out
// carries one reference that the receiver releases; identifier lists are freed
// with CoTaskMemFree (or ILFree). All objects belong to the thread that made them.
#pragma once

#include "cstring.h"
#include "wintypes.h"

#include <vector>

// Interface identifiers: compared by address.
struct GUID {
    const char* name;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
extern const IID IID_IUnknown;
extern const IID IID_IShellFolder;
extern const IID IID_IShellItem;
extern const IID IID_IShellItemArray;
extern const IID IID_IFileOperation;
extern const IID IID_IFileOperationRecord;
extern const CLSID CLSID_FileOperation;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

// Win32 error numbers that only archives produce.
constexpr DWORD ERROR_DUP_NAME = 52;
constexpr DWORD ERROR_UNSUPPORTED_COMPRESSION = 618;
constexpr DWORD ERROR_FILE_ENCRYPTED = 6002;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};
struct IBindCtx;

// An item identifier list. Its layout belongs to the layer.
struct ITEMIDLIST;
using PIDLIST_RELATIVE = ITEMIDLIST*;
using PCUIDLIST_RELATIVE = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using PITEMID_CHILD = ITEMIDLIST*;
using PCUITEMID_CHILD = const ITEMIDLIST*;
using PCUITEMID_CHILD_ARRAY = const PCUITEMID_CHILD*;

// Memory that the Shell hands out and the receiver frees (malloc underneath).
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* p);
void ILFree(ITEMIDLIST* pidl);

using SHCONTF = DWORD;
constexpr SHCONTF SHCONTF_FOLDERS = 0x20;
constexpr SHCONTF SHCONTF_NONFOLDERS = 0x40;
constexpr SHCONTF SHCONTF_INCLUDEHIDDEN = 0x80;

using SHGDNF = DWORD;
constexpr SHGDNF SHGDN_NORMAL = 0x0;
constexpr SHGDNF SHGDN_INFOLDER = 0x1;
constexpr SHGDNF SHGDN_FORPARSING = 0x8000;

// The result of GetDisplayNameOf: a string allocated with CoTaskMemAlloc.
struct STRRET {
    UINT uType;
    wchar_t* pOleStr;
};
constexpr UINT STRRET_WSTR = 0;
// Hands the STRRET's text over to *out (the caller frees it with CoTaskMemFree);
// the STRRET no longer owns it afterwards.
HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD pidl, wchar_t** out);

struct IEnumIDList : IUnknown {
    // S_OK with `celt` items, S_FALSE when fewer (none at the end). Each item is
    // a child identifier the caller frees. `fetched` may be null only when celt is 1.
    virtual HRESULT Next(ULONG celt, PITEMID_CHILD* items, ULONG* fetched) = 0;
};

struct IShellFolder : IUnknown {
    // On the desktop: a full path (starting with '/') of an existing directory or
    // file gives an absolute identifier; a directory binds to a folder over it, a
    // zip archive to a folder over the archive. A relative path is E_INVALIDARG, a
    // missing one ERROR_FILE_NOT_FOUND as an HRESULT. `eaten` receives the length
    // parsed; `attributes` is set to 0 (none reported). Other folders: E_NOTIMPL.
    virtual HRESULT ParseDisplayName(HWND owner, IBindCtx* bc, LPWSTR name, ULONG* eaten,
                                     PIDLIST_RELATIVE* pidl, ULONG* attributes) = 0;
    // Lists the folder's entries: folders, non-folders, hidden ones only with
    // SHCONTF_INCLUDEHIDDEN (a name starting with '.', in a zip made on Windows
    // also the MS-DOS hidden attribute). A directory is listed in the order the
    // system returns it, without following links (a link is never a folder); an
    // archive lists its top-level entries in the order of first appearance. The
    // listing is taken when EnumObjects is called.
    virtual HRESULT EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** out) = 0;
    // IID_IShellFolder only: a folder over a directory, an archive, or a folder
    // inside an archive. An archive whose directory cannot be read, or whose local
    // headers do not name the entries the directory names, fails here
    // (ERROR_BAD_FORMAT, ERROR_INVALID_DATA as HRESULTs).
    virtual HRESULT BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx* bc, REFIID riid,
                                 void** out) = 0;
    // SHGDN_FORPARSING | SHGDN_INFOLDER, or SHGDN_NORMAL: the entry's own name with
    // its extension. SHGDN_FORPARSING alone: the full path (inside an archive, the
    // archive's path followed by the entry's).
    virtual HRESULT GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags, STRRET* name) = 0;
};

HRESULT SHGetDesktopFolder(IShellFolder** out);

struct IShellItem : IUnknown {};
struct IShellItemArray : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
};

// An array over `count` children of `folder` (parent must be null). An empty
// array is allowed: copying it does nothing and succeeds.
HRESULT SHCreateShellItemArray(PCIDLIST_ABSOLUTE parent, IShellFolder* folder, UINT count,
                               PCUITEMID_CHILD_ARRAY items, IShellItemArray** out);
// An item for an existing file or folder given by its full path. Fails
// (ERROR_FILE_NOT_FOUND as an HRESULT) when nothing exists at the path; never
// creates anything.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* bc, REFIID riid, void** out);

constexpr DWORD FOF_SILENT = 0x0004;
constexpr DWORD FOF_NOCONFIRMATION = 0x0010;
constexpr DWORD FOF_NOCONFIRMMKDIR = 0x0200;
constexpr DWORD FOF_NOERRORUI = 0x0400;

// The file operation never shows a window and never asks: whatever the flags,
// existing files are replaced and folders are created.
struct IFileOperation : IUnknown {
    virtual HRESULT SetOperationFlags(DWORD flags) = 0;
    // Queues a copy of every item of an IShellItemArray (with its whole subtree)
    // into the destination folder item.
    virtual HRESULT CopyItems(IUnknown* items, IShellItem* destination) = 0;
    // Carries out what was queued; returns when all of it is done. The first
    // failure counts. Before anything is written, every entry name of a source
    // archive is checked: a name that would leave the destination (a ".." element,
    // an absolute path, a drive letter; '\' counts as a separator), an empty name
    // or one holding a NUL, a duplicate name, a symbolic link, an encrypted entry or
    // a compression method that cannot be inflated (ERROR_UNSUPPORTED_COMPRESSION)
    // fails the whole operation; so does a total size, in the file system's blocks,
    // beyond the destination's free space (ERROR_DISK_FULL). While writing, no
    // symbolic link in the destination is followed (ERROR_STOPPED_ON_SYMLINK); an
    // entry whose CRC does not match gives ERROR_CRC; one that inflates to more or
    // less than its declared size, or damaged data, ERROR_INVALID_DATA, and never
    // more than the declared size is written; a full disk gives ERROR_DISK_FULL (all
    // as HRESULTs). When a failure concerns one archive entry, the text of the
    // failure (FormatMessageW, on this thread) names it on a line of its own.
    virtual HRESULT PerformOperations() = 0;
};

// This layer's extension of the file operation (QueryInterface with
// IID_IFileOperationRecord): what PerformOperations created, so that it can be undone.
struct IFileOperationRecord : IUnknown {
    // Appends to *items the full paths of the folders and files that the operation
    // created or overwrote, in creation order (a folder before what it holds),
    // including those written before a failure.
    virtual HRESULT GetCreatedItems(std::vector<CString>* items) = 0;
};

namespace lw {
// Undoes a record of creation inside `folder` (a full path; "/" takes every full
// path): removes the entries of `created` that lie inside it, newest first (a file or
// link is unlinked, never followed; a folder is removed only when empty). No link on
// the way below `folder` is followed, and an entry named with "." or ".." is skipped.
// `folder` itself, entries outside it, and everything not in `created` stay.
// Best effort: what cannot be removed is left in place, silently.
void RemoveCreatedItems(const std::vector<CString>& created, LPCWSTR folder);
} // namespace lw

// Any class other than CLSID_FileOperation: REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out);
// COM needs no set-up here: a per-thread counter (S_OK the first time, S_FALSE after).
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// The Documents folder: the XDG documents folder (XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs, "$HOME/..." or an absolute path; $HOME when
// none is configured). S_OK, S_FALSE when that folder does not exist (the path is
// still written), ERROR_FILENAME_EXCED_RANGE as an HRESULT when it does not fit in
// MAX_PATH characters, another failure otherwise. Only CSIDL_PERSONAL is known.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
struct HANDLE__;
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE__* token, DWORD flags, LPWSTR path);
