// Files, folders and the private temporary folder of kernel.h, on POSIX.
#include "kernel.h"

#include "appname.h"
#include "file.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Carries out Win32-style calls for folders, files, the temporary path, free space and size text
// through POSIX ones. Wide paths become UTF-8 on the way in, and text results are copied into the
// caller's buffer with their terminator. Errno values are translated into Win32 codes for
// SetLastError, while the size formatter signals failure by a null return alone. The functions
// keep no state between calls, so they need no order.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(lw::ToUtf8(path).c_str(), 0777) == 0)
        return TRUE;
    // mkdir gives ENOENT when a parent folder is missing, hence the path error.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    return FALSE;
}

BOOL DeleteFileW(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A file another process holds (file.h) is not ours to delete.
    return lw::DeleteFileHonouringHolds(lw::ToUtf8(path));
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    std::string base = "/tmp";
    // A relative TMPDIR is ignored, since its meaning would change with the working directory.
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/')
        base = t;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // The effective user id in the name gives each user a separate folder under a shared base.
    std::string dir = base + (base == "/" ? "" : "/") + lw::ToUtf8(lw::AppName().str()) + "-" +
                      std::to_string(::geteuid()) + "/";
    std::wstring wide = lw::FromUtf8(dir);
    // Too small a buffer returns the needed size, terminator included, before any folder is made;
    // success returns the length without it.
    if (!buffer || wide.size() + 1 > size)
        return static_cast<DWORD>(wide.size() + 1);

    // Another user must not be able to choose where the archive goes: the folder
    // is ours alone, or it is not used at all.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
        return 0;
    }
    struct stat st {};
    // The final slash is cut off because with it lstat would follow a symbolic link instead of
    // reporting the link itself.
    if (::lstat(dir.substr(0, dir.size() - 1).c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return 0;
    }
    // EEXIST was let through above, so an existing entry must prove itself here. Mode 0755, for
    // instance, is refused because 0755 & 077 is 055.
    DWORD refusal = ERROR_SUCCESS;
    if (S_ISLNK(st.st_mode))
        refusal = ERROR_STOPPED_ON_SYMLINK;
    else if (!S_ISDIR(st.st_mode))
        refusal = ERROR_DIRECTORY;
    else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        refusal = ERROR_ACCESS_DENIED;
    if (refusal != ERROR_SUCCESS) {
        SetLastError(refusal);
        return 0;
    }
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER available, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct statvfs st {};
    if (::statvfs(lw::ToUtf8(path).c_str(), &st) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero.
    const ULONGLONG unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, which f_bfree below includes.
    if (available)
        available->QuadPart = static_cast<ULONGLONG>(st.f_bavail) * unit;
    if (total)
        total->QuadPart = static_cast<ULONGLONG>(st.f_blocks) * unit;
    if (totalFree)
        totalFree->QuadPart = static_cast<ULONGLONG>(st.f_bfree) * unit;
    return TRUE;
}

LPWSTR StrFormatByteSizeW(long long bytes, LPWSTR buffer, UINT size) {
    if (!buffer)
        return nullptr;
    static constexpr const wchar_t* kUnits[] = {L"KB", L"MB", L"GB", L"TB", L"PB", L"EB"};
    std::wstring text;
    // Negative counts also end here, so the cast to unsigned below sees only positive values.
    if (bytes < 1024) {
        text = std::to_wstring(bytes) + L" bytes";
    } else {
        // Hundredths of the unit, cut: 1.999 MB is "1.99 MB", never "2.00 MB".
        const auto value = static_cast<unsigned long long>(bytes);
        int unit = 0;
        unsigned long long divisor = 1024;
        // At 1000 of a unit the next one takes over ("0.97 MB"), so three digits always do.
        while (unit + 1 < 6 && value / divisor >= 1000) {
            divisor *= 1024;
            ++unit;
        }
        const unsigned long long whole = value / divisor;
        // Dividing the divisor by 100 avoids multiplying the remainder, which could overflow at
        // EB. 1047552 bytes (1023 KB) gives whole 0 and 99 hundredths: "0.99 MB".
        const unsigned long long hundredths = static_cast<unsigned long long>(
            (value % divisor) / (static_cast<long double>(divisor) / 100));
        wchar_t number[32];
        // Digits are cut here too: 12345 bytes has whole 12 and hundredths 5, so it prints "12.0
        // KB".
        if (whole >= 100)
            std::swprintf(number, 32, L"%llu", whole);
        else if (whole >= 10)
            std::swprintf(number, 32, L"%llu.%llu", whole, hundredths / 10);
        else
            std::swprintf(number, 32, L"%llu.%02llu", whole, hundredths);
        text = std::wstring(number) + L" " + kUnits[unit];
    }
    // The size counts the terminator; text that does not fit leaves the buffer untouched.
    if (text.size() + 1 > size)
        return nullptr;
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}
