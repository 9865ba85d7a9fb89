// The COM base and the Shell's plain functions, as the layer provides them off
// Windows (included by shell.h).
#pragma once

#include "cstring.h"
#include "wintypes.h"

#include <cstddef>

#define STDMETHODCALLTYPE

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
extern const IID IID_IArchiveInfo;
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

// An item identifier list as the Shell lays it out: items of `cb` bytes (the
// count included), ended by a zero count. The bytes after the count belong to
// the folder that made the item.
struct SHITEMID {
    WORD cb;
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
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

// The result of GetDisplayNameOf: a string allocated with CoTaskMemAlloc.
struct STRRET {
    UINT uType;
    wchar_t* pOleStr;
};
constexpr UINT STRRET_WSTR = 0;
// Hands the STRRET's text over to *out (the caller frees it with CoTaskMemFree);
// the STRRET no longer owns it afterwards.
HRESULT StrRetToStrW(STRRET* strret, PCUITEMID_CHILD pidl, wchar_t** out);

constexpr DWORD FOF_SILENT = 0x0004;
constexpr DWORD FOF_NOCONFIRMATION = 0x0010;
constexpr DWORD FOF_NOCONFIRMMKDIR = 0x0200;
constexpr DWORD FOF_NOERRORUI = 0x0400;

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
// MAX_PATH characters, another failure otherwise. Only CSIDL_PERSONAL is known,
// alone or with CSIDL_FLAG_DONT_VERIFY (S_OK whether the folder exists or not).
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
struct HANDLE__;
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE__* token, DWORD flags, LPWSTR path);
