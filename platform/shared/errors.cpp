#include "sysmsg.h"
#include "wintypes.h"

#include <cerrno>

namespace {
thread_local DWORD t_detailCode = ERROR_SUCCESS;
thread_local std::wstring t_detail;
} // namespace

namespace lw {
void SetErrorDetail(DWORD code, const std::wstring& line) {
    t_detailCode = code;
    t_detail = line;
}
void ClearErrorDetail() {
    t_detailCode = ERROR_SUCCESS;
    t_detail.clear();
}
std::wstring ErrorDetail(DWORD code) {
    // A Win32 error and its HRESULT (0x8007xxxx) are one failure.
    auto win32 = [](DWORD c) { return (c & 0xFFFF0000u) == 0x80070000u ? c & 0xFFFFu : c; };
    return code != ERROR_SUCCESS && win32(code) == win32(t_detailCode) ? t_detail : std::wstring();
}
} // namespace lw
