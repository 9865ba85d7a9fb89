// The per-user registry: keys, values and the calls the system's code makes on them,
// kept in one SQLite file per user, $XDG_CONFIG_HOME/registry/user.db ($HOME/.config
// when XDG_CONFIG_HOME is unset, empty or not a full path). The folder is created
// with mode 0700 and the file with mode 0600. The host reads and writes the same
// file, so the store runs in WAL mode: readers never wait for a writer, and a writer
// waits for another writer up to the busy timeout (below).
//
// Conventions shared by every call here:
// - The result is a Win32 error number (ERROR_SUCCESS on success); the calls do not
//   set the thread's last error.
// - Key paths are relative to the key handle passed, with '\' between the keys
//   ("Software\\Velmora\\Lumenwright\\Scripts"); a null or empty path names that key
//   itself. Key and value names compare without regard to case and keep the case in
//   which they were first written. A null value name is the key's unnamed value.
// - Every write is one transaction: a value is either written completely or not at
//   all, also when the process is killed meanwhile.
// - Data of the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is passed and
//   returned as wchar_t characters, and its size in bytes counts 2 bytes per
//   character, as on Windows: a REG_SZ with its terminator is (wcslen + 1) * 2 bytes,
//   and a buffer of that many "bytes" must hold wcslen + 1 wchar_t. The store keeps
//   the text as UTF-16LE. Data of every other type is raw bytes, sizes as they are.
// - Errors of the store itself: ERROR_LOCK_VIOLATION when another process keeps the
//   store locked past the busy timeout (nothing is written then); ERROR_BADDB when
//   the file is not a store or is damaged; ERROR_ACCESS_DENIED, ERROR_DISK_FULL and
//   the like for what the file system reports.
// - A store this process may not write (the user made the file, or its folder, where
//   SQLite keeps its -wal and -shm files, read-only) is read as it is: reads work,
//   writes fail with ERROR_ACCESS_DENIED, and no file is left beside it. Once the user
//   restores the mode, the next connection writes again, also when another program
//   left read-only -wal or -shm files of ours meanwhile (they get the store's mode).
// - A handle whose key was deleted by someone else meanwhile stays valid: reads
//   through it give ERROR_FILE_NOT_FOUND, writes ERROR_KEY_DELETED.
// - Handles may be used from any thread; one handle's calls are serialised.
#pragma once

#include "wintypes.h"

// Windows has these of its own (<windows.h>); the layer adds the names below.
// A key handle: opaque. A closed handle is never reused, so using one gives
// ERROR_INVALID_HANDLE rather than touching another key.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
struct SECURITY_ATTRIBUTES;
struct FILETIME;

// The current user's root key. The only root this layer has.
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001));

// ---- Value types ----
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// ---- Access rights (checked for the value calls) ----
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// ---- Options and dispositions ----
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens `subKey` below `key`, creating it and any missing keys above it. `*result`
// receives the new handle (close it with RegCloseKey), or null on failure;
// `*disposition` (may be null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// `keyClass` and `security` are not used; `options` other than
// REG_OPTION_NON_VOLATILE give ERROR_INVALID_PARAMETER. An empty element in the path
// ("a\\\\b", "\\a") gives ERROR_BAD_PATHNAME; one trailing '\' is allowed.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM access, SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);

// Opens an existing key: ERROR_FILE_NOT_FOUND when it (or the store) does not exist;
// a missing store is not created then.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Closes a handle. ERROR_INVALID_HANDLE for a handle that is not open.
LSTATUS RegCloseKey(HKEY key);

// Reads a value. `*type` (may be null) receives its type. With `data` null, only type
// and size are given: `*size` receives the size in bytes. With `data`, `*size` is the
// room in bytes on entry; when the value fits it is copied and `*size` set to its size,
// otherwise the result is ERROR_MORE_DATA and `*size` the size needed (the buffer's
// contents are then undefined). `data` without `size` is ERROR_INVALID_PARAMETER.
// ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);

// Writes a value, replacing any value of that name (its type too). For the string
// types an odd `size` is ERROR_INVALID_PARAMETER (it would split a character).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);

// Deletes a value: ERROR_FILE_NOT_FOUND when there is none of that name.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Deletes `subKey` with all keys and values below it; with a null or empty `subKey`,
// the values and keys below `key` go and `key` itself stays. The root cannot be deleted.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// The value at `index` (0, 1, ... in the order the values were first written), as the
// store is at the time of the call: ERROR_NO_MORE_ITEMS past the last one. Each handle
// remembers where its last call stopped, so a walk 0, 1, 2, ... (repeating an index
// after ERROR_MORE_DATA) costs the same per call at any size; any other index, or the
// first call after a change to the store, counts from the first value. `name` gets the name with a
// terminator;
// `*nameLength` is the room in characters on entry and the name's length without the
// terminator on return (ERROR_MORE_DATA when it does not fit). `type`, `data` and
// `size` work as in RegQueryValueExW and may be null.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD size);

// The name of the subkey at `index` (in the order the keys were created), as
// RegEnumValueW gives value names, with the same cost. The store keeps no class and no time:
// `keyClass` (if given) receives an empty text, and `lastWriteTime` must be null.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime);

namespace lw {
// How long a writer waits for another process's write lock, retrying, before giving
// up with ERROR_LOCK_VIOLATION (whose text then names the store's file): as long as a
// user would wait for another program to let go of it, far beyond any single write
// of the host's.
constexpr int kRegistryBusyTimeoutMs = 30000;

// Changes that wait for handles opened from now on (tests shorten it). Thread-safe.
void SetRegistryBusyTimeoutMs(int milliseconds);
} // namespace lw
