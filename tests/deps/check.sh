#!/usr/bin/env bash
# The layering rules:
# - outside platform/, no code includes a system library's header (Qt, libcurl,
#   libzip, SQLite, POSIX or Windows) or tests which platform it is built for;
# - app/, pages/ and dialogs/ include their own headers and the layer's API
#   (platform/include/) only;
# - inside platform/, Windows headers appear only in the Win32 back end's folders
#   (win32/, include/win32/), and Qt, libcurl and SQLite never there; a file in one
#   back end's folder never includes a header of the other back end's folders;
# - every source in platform/shared, posix and win32 is named in CMakeLists.txt:
#   the folder decides what builds where.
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

# What app/, pages/ and dialogs/ include by name: their own files or the API.
bad=$(grep -rnoE '^\s*#\s*include\s*"[^"]+"' "${system_code[@]}" 2>/dev/null |
  while IFS= read -r hit; do
    file=${hit%%:*}
    name=${hit#*\"}; name=${name%\"}
    # res/templateids.h is generated from res/templates.json at build time.
    [ "$name" = res/templateids.h ] || [ -e "$(dirname "$file")/$name" ] ||
      { [[ $name =~ ^(app|pages|dialogs)/ ]] && [ -e "$root/$name" ]; } ||
      [ -e "$root/platform/include/$name" ] ||
      echo "$hit"
  done)
[ -z "$bad" ] || report "These files include something other than the program's own headers and platform/include/:" "$bad"

win32_dirs=("$root/platform/win32" "$root/platform/include/win32")
posix_dirs=("$root/platform/posix" "$root/platform/include/posix")
bad=$(grep -rlE "^\s*#\s*include\s*<($windows_headers)>" "$root/platform" 2>/dev/null |
        grep -vE -- '/platform/(include/)?win32/')
[ -z "$bad" ] || report "These platform files include Windows headers but are not in the Win32 back end's folders:" "$bad"

bad=$(grep -rlE '^\s*#\s*include\s*<(Q[A-Za-z]*|qt[^>]*|curl/[^>]*|sqlite3\.h)>' "${win32_dirs[@]}" 2>/dev/null)
[ -z "$bad" ] || report "These Win32 back-end files include another back end's headers:" "$bad"

# A back end's folder names neither a header that lives only in the other's folders.
own_headers() { find "$@" -name '*.h' -printf '%f\n' 2>/dev/null | sort -u; }
for side in posix win32; do
  if [ $side = posix ]; then mine=("${posix_dirs[@]}"); theirs=("${win32_dirs[@]}"); else mine=("${win32_dirs[@]}"); theirs=("${posix_dirs[@]}"); fi
  for h in $(own_headers "${theirs[@]}"); do
    bad=$(grep -rlE "^\s*#\s*include\s*\"$h\"" "${mine[@]}" 2>/dev/null)
    [ -z "$bad" ] || report "These $side files include $h, a header of the other back end:" "$bad"
  done
done

bad=$(cd "$root" && for f in platform/shared/*.cpp platform/posix/*.cpp platform/win32/*.cpp; do
        grep -qE "^\s*$f\s*\)?\s*$" CMakeLists.txt || echo "$f"
      done)
[ -z "$bad" ] || report "These platform sources are not named in CMakeLists.txt:" "$bad"

if [ "$failed" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
