#!/usr/bin/env bash
# The layering rules:
# - outside platform/, no code includes a system library's header (Qt, libcurl,
#   libzip, SQLite, POSIX or Windows) or tests which platform it is built for;
# - inside platform/, Windows headers appear only in the Win32 back end's files
#   (*-win32.*, *-wininet.*), and Qt, libcurl and SQLite never there.
set -u
root=$1
failed=0
report() {
  echo "$1"
  echo "$2"
  failed=1
}

posix_headers='Q[A-Za-z]*|qt[^>]*|curl/[^>]*|zip\.h|zipconf\.h|sqlite3\.h|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|pwd\.h|sys/[^>]*'
windows_headers='windows\.h|win[a-z0-9]*\.h|commctrl\.h|commdlg\.h|shellapi\.h|shlobj\.h|shobjidl\.h|shlwapi\.h|shtypes\.h|objbase\.h|ole2\.h|oleauto\.h|prsht\.h|knownfolders\.h|wininet\.h|process\.h|io\.h'
system_code=("$root/app" "$root/pages" "$root/dialogs")

bad=$(grep -rnE "^\s*#\s*include\s*<($posix_headers|$windows_headers)>" "${system_code[@]}" 2>/dev/null)
[ -z "$bad" ] || report "These files include a system library's header outside platform/:" "$bad"

bad=$(grep -rnE '^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|WIN32|__MINGW32__|__MINGW64__|_MSC_VER|__linux__|__unix__|__APPLE__)\b' \
        "${system_code[@]}" 2>/dev/null)
[ -z "$bad" ] || report "These lines choose code by platform outside platform/:" "$bad"

bad=$(grep -lE "^\s*#\s*include\s*<($windows_headers)>" "$root"/platform/* 2>/dev/null |
        grep -vE -- '-(win32|wininet)\.(cpp|h)$')
[ -z "$bad" ] || report "These platform files include Windows headers but are not the Win32 back end's:" "$bad"

bad=$(grep -lE '^\s*#\s*include\s*<(Q[A-Za-z]*|qt[^>]*|curl/[^>]*|sqlite3\.h)>' \
        "$root"/platform/*-win32.* "$root"/platform/*-wininet.* 2>/dev/null)
[ -z "$bad" ] || report "These Win32 back-end files include another back end's headers:" "$bad"

if [ "$failed" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
