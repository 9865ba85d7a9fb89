/*
 * Reads the version block of an executable and turns it into display text. GetVersionText asks for
 * the running program's path, has GetFileVersionString load and decode that file's block, and
 * builds its line from the fields it has just stored in theApp. Query results point into the
 * loaded buffer, so each string is copied out before the buffer goes.
 */
#include "app/Version.h"

#include "app/App.h"
#include "kernel.h"
#include "version.h"

#include <memory>
#include <vector>

CString GetModulePath() {
    DWORD room = MAX_PATH;
    for (;;) {
        std::vector<wchar_t> buffer(room);
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), room);
        // A cut path returns the full room, so only a smaller length is accepted: 260 characters
        // of room take a path of up to 259, and a longer one is tried again with 520. A failure
        // returns 0 and so gives an empty string.
        if (length < room)
            return CString(buffer.data(), static_cast<int>(length));
        room *= 2; // the path was cut
    }
}

namespace {

// The string `name` of the table `key`; untouched when the block has none.
void QueryString(const BYTE* info, DWORD key, const wchar_t* name, CString* out) {
    CString subBlock;
    subBlock.Format(L"\\StringFileInfo\\%08x\\%s", key, name);
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info, subBlock, &value, &length))
        return;
    *out = (value && length > 0) ? static_cast<const wchar_t*>(value) : L"";
}

} // namespace

CString GetFileVersionString(const CString& path, CString* productName, CString* copyright) {
    CString result;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0)
        return result;
    std::unique_ptr<BYTE[]> info(new BYTE[size]);
    if (!GetFileVersionInfoW(path, handle, size, info.get()))
        return result;

    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.get(), L"\\", &value, &length) || !value || length == 0)
        return result;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each DWORD packs two numbers, the high half first: 0x00020005 gives "2.5".
    result.Format(L"%u.%u", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF);
    const unsigned build = fixed->dwFileVersionLS >> 16;
    const unsigned revision = fixed->dwFileVersionLS & 0xFFFF;
    // A zero build is still written when revision is set, so that revision keeps its fourth place:
    // 2.5.0.3.
    if (build != 0 || revision != 0) {
        result.AppendFormat(L".%u", build);
        if (revision != 0)
            result.AppendFormat(L".%u", revision);
    }
    if (fixed->dwFileFlags & VS_FF_DEBUG)
        result += L"D";

    DWORD key = 0x040904E4; // US English, code page 1252, when the block names no translation
    // Four bytes are one whole pair, language then code page; later pairs are ignored.
    if (VerQueryValueW(info.get(), L"\\VarFileInfo\\Translation", &value, &length) && value &&
        length >= 4) {
        const auto* pair = static_cast<const WORD*>(value);
        key = (static_cast<DWORD>(pair[0]) << 16) | pair[1];
    }
    if (productName)
        QueryString(info.get(), key, L"ProductName", productName);
    if (copyright)
        QueryString(info.get(), key, L"LegalCopyright", copyright);
    return result;
}

CString GetVersionText(CString* copyright) {
    CString path = GetModulePath();
    // Without a path, theApp keeps the values of an earlier call.
    if (!path.IsEmpty())
        theApp.m_productVersion =
            GetFileVersionString(path, &theApp.m_productName, &theApp.m_copyright);
    CString text;
    text.Format(L"%s version %s", theApp.m_productName.GetString(),
                theApp.m_productVersion.GetString());
    if (copyright)
        *copyright = theApp.m_copyright;
    return text;
}
