/*
 * Keeps one detail line per thread, tied to the error code it was stored for.
 */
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
// Another code gets an empty string, so a stale line never describes it.
std::wstring ErrorDetail(DWORD code) {
    return code != ERROR_SUCCESS && code == t_detailCode ? t_detail : std::wstring();
}
} // namespace lw
