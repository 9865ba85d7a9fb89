// Where the archive comes from: a setting of the build (LWSCRIPT_ARCHIVE_URL).
#pragma once

#include "cstring.h"

const CString& ArchiveUrl();

// Tests and the test driver point the wizard at their own server on 127.0.0.1.
// The shipped program never calls this: its URL is the one it was built with.
void SetArchiveUrlForTesting(const CString& url);
