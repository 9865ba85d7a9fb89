/*
 * One string, built on first use, serves both the reader and the setter.
 */
#include "app/ArchiveUrl.h"

namespace {
CString& Url() {
    static CString url = lw::FromUtf8(LWSCRIPT_ARCHIVE_URL);
    return url;
}
} // namespace

const CString& ArchiveUrl() { return Url(); }

void SetArchiveUrlForTesting(const CString& url) { Url() = url; }
