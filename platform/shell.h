// Shell folders, items and the file operation, over directories (POSIX) and
// zip archives (libzip). Reference counting as in COM: every object handed out
// carries one reference that the receiver releases; identifier lists are freed
// with CoTaskMemFree (or ILFree).
#pragma once

#include "cstring.h"
#include "wintypes.h"

// Interface identifiers: compared by address.
struct GUID {
    const char* name;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
extern const IID IID_IShellFolder;
extern const IID IID_IShellItem;
extern const IID IID_IShellItemArray;
extern const IID IID_IFileOperation;
extern const CLSID CLSID_FileOperation;
constexpr DWORD CLSCTX_ALL = 0x17;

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
// Moves the text out of the STRRET into a new CoTaskMemAlloc string (*out); frees the STRRET's.
HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD pidl, wchar_t** out);

struct IEnumIDList : IUnknown {
    // S_OK with `celt` items, S_FALSE when fewer (none at the end).
    virtual HRESULT Next(ULONG celt, PITEMID_CHILD* items, ULONG* fetched) = 0;
};

struct IShellFolder : IUnknown {
    virtual HRESULT ParseDisplayName(HWND owner, IBindCtx* bc, LPWSTR name, ULONG* eaten,
                                     PIDLIST_RELATIVE* pidl, ULONG* attributes) = 0;
    // Lists the folder's entries: folders, non-folders, hidden ones only with
    // SHCONTF_INCLUDEHIDDEN (a name starting with '.', in a zip made on Windows
    // also the MS-DOS hidden attribute).
    virtual HRESULT EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** out) = 0;
    virtual HRESULT BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx* bc, REFIID riid,
                                 void** out) = 0;
    // SHGDN_FORPARSING | SHGDN_INFOLDER: the entry's own name with its extension.
    virtual HRESULT GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags, STRRET* name) = 0;
};

HRESULT SHGetDesktopFolder(IShellFolder** out);

struct IShellItem : IUnknown {};
struct IShellItemArray : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
};

HRESULT SHCreateShellItemArray(PCIDLIST_ABSOLUTE parent, IShellFolder* folder, UINT count,
                               PCUITEMID_CHILD_ARRAY items, IShellItemArray** out);
// Fails (ERROR_FILE_NOT_FOUND as an HRESULT) when nothing exists at the path.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* bc, REFIID riid, void** out);

constexpr DWORD FOF_SILENT = 0x0004;
constexpr DWORD FOF_NOCONFIRMATION = 0x0010;
constexpr DWORD FOF_NOCONFIRMMKDIR = 0x0200;
constexpr DWORD FOF_NOERRORUI = 0x0400;

struct IFileOperation : IUnknown {
    virtual HRESULT SetOperationFlags(DWORD flags) = 0;
    // Queues a copy of every item (with its whole subtree) into the destination folder.
    virtual HRESULT CopyItems(IUnknown* items, IShellItem* destination) = 0;
    // Carries out what was queued; returns when all of it is done. The first failure counts.
    virtual HRESULT PerformOperations() = 0;
};

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out);
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// The Documents folder: the XDG documents folder (XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs, $HOME when none is configured).
// S_OK, S_FALSE when that folder does not exist, a failure otherwise.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
struct HANDLE__;
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE__* token, DWORD flags, LPWSTR path);
