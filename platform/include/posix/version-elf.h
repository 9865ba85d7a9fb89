// A file's version information: the standard version block (VS_VERSIONINFO)
// that a program carries in its ELF section ".lwversion".
//
// GetFileVersionInfoW lays out the caller's buffer as the block's bytes,
// followed by wide (wchar_t) copies of its texts: the block stores UTF-16 but a
// wide character here is 32 bits, so VerQueryValueW hands out those copies.
// A block is only ever queried in a buffer filled by GetFileVersionInfoW.
#pragma once

#include "wintypes.h"

#include <cstddef>
#include <vector>

// Windows has these of its own (<windows.h>, version.dll).
struct VS_FIXEDFILEINFO {
    DWORD dwSignature; // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FF_DEBUG = 0x00000001;

// The file is readable but carries no version block.
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The number of bytes GetFileVersionInfoW needs for the file's version information,
// or 0 with the last error set: the file's own error when it cannot be read,
// ERROR_BAD_FORMAT when it is not a sound ELF file, ERROR_RESOURCE_TYPE_NOT_FOUND
// when it has no .lwversion section, ERROR_INVALID_DATA when the section does not
// start with a whole VS_VERSION_INFO structure. *handle (if given) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle);

// Reads the file's version information into data (size bytes, at least what
// GetFileVersionInfoSizeW gave; else FALSE with ERROR_INSUFFICIENT_BUFFER).
// handle is ignored. FALSE with the last error set on failure.
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);

// Looks up a value in a block filled by GetFileVersionInfoW. subBlock is a path of
// keys separated by backslashes, compared without regard to case:
//   "\\"                               *buffer = the VS_FIXEDFILEINFO, *length = its size
//   "\\VarFileInfo\\Translation"       the raw language/code-page pairs, length in bytes
//   "\\StringFileInfo\\040904b0\\Name" a wide string, length in characters with the
//                                      terminator (0 and an empty string for no value)
// Pointers point into block and live as long as it does. FALSE when the path is
// not there or the structures on the way are malformed; nothing outside the block
// is read then.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

namespace lw {
// The buffer GetFileVersionInfoW would fill, made from raw version-block bytes
// (what a .lwversion section holds). Empty with ERROR_INVALID_DATA when the bytes
// do not start with a whole VS_VERSION_INFO structure.
std::vector<BYTE> LayOutVersionInfo(const BYTE* raw, std::size_t size);
} // namespace lw
