// The COM base and the Shell's plain functions on Windows (included by shell.h):
// the system's own COM (IUnknown, GUIDs, CoTaskMemAlloc, CoCreateInstance),
// identifier lists, STRRET and SHGetFolderPathW; the identifiers of the Shell's
// interfaces are the system's values (libuuid). The interfaces themselves, the
// desktop folder and the file operation are the layer's (shell.h), on the same
// zip reader as elsewhere, since the system's zip folder neither refuses hostile
// entry names nor keeps a record for undoing the copy.
#pragma once

#include "wintypes.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shtypes.h>

// The system's values, defined in libuuid.
extern "C" const IID IID_IShellFolder;
extern "C" const IID IID_IShellItem;
extern "C" const IID IID_IShellItemArray;
extern "C" const IID IID_IFileOperation;
// The layer's own interface: a value of its own.
extern "C" const IID IID_IFileOperationRecord;
extern "C" const IID IID_IArchiveInfo;

// The Documents folder: the system's own (shell32), declared here because
// <shlobj.h> would bring the system's Shell interfaces along.
#ifndef CSIDL_PERSONAL
#define CSIDL_PERSONAL 0x0005
#endif
#ifndef CSIDL_FLAG_DONT_VERIFY
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#endif
extern "C" __declspec(dllimport) HRESULT WINAPI
    SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

namespace lw::shellapi {

// SHGetFolderPathW's flag for the folder's current place (an enumerator in <shlobj.h>).
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Frees an identifier list, as shell32's ILFree does.
inline void ILFree(ITEMIDLIST* pidl) {
    CoTaskMemFree(pidl);
}

// The class of the file operation. The system's code creates it with
// CoCreateInstance(CLSID_FileOperation, ...); the constant has a type of its own,
// so that this call resolves at compile time to the overload below, which makes
// the layer's object directly. The alternative, registering a class object for the
// system's CLSID with CoRegisterClassObject, would hold only in the apartment
// that registered it, only once COM is set up there, and where it did not hold,
// CoCreateInstance would hand out the system's own object, whose methods are laid
// out differently from the layer's interface.
struct FileOperationClass : CLSID {};
// {3AD05575-8857-4850-9277-11B85BDB8E09}: the system's value.
inline constexpr FileOperationClass CLSID_FileOperation{
    {0x3ad05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xb8, 0x5b, 0xdb, 0x8e, 0x09}}};
// The layer's file operation; no aggregation (CLASS_E_NOAGGREGATION), E_NOINTERFACE
// for an interface it does not have. COM need not be set up.
HRESULT CoCreateInstance(const FileOperationClass& clsid, IUnknown* outer, DWORD context,
                         REFIID riid, void** out);

} // namespace lw::shellapi
