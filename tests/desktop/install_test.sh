#!/usr/bin/env bash
# Installs the build into a temporary root and checks what a desktop finds there:
# the program (still carrying its version block), the store inspector and the
# substitute host working on the user's store, and no test tool; a valid desktop
# entry that names that program and an installed icon, and every icon size at its
# size. Then builds the .deb and checks its file list and its control fields.
# Usage: install_test.sh <build dir> [--no-deb]
set -euo pipefail
build=$1
deb=${2:-}
app_id=example.lumenwright.LWScriptInstaller
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

for tool in desktop-file-validate readelf dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (run tools/setup-deps.sh)" >&2; exit 1; }
done
for target in LWScriptInstaller tools/reg/lwreg tools/host/lwhost; do
  [ -x "$build/$target" ] || { echo "FAIL: build $(basename "$target") first" >&2; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root/dest cmake --install "$build" --prefix /usr >"$root/install.log"
usr=$root/dest/usr

# The program, with the section GetFileVersionInfoW reads.
program=$usr/bin/LWScriptInstaller
[ -x "$program" ] || fail "no executable $program"
readelf -S "$program" 2>/dev/null | grep -q '\.lwversion' || fail "the installed program lost its version block"

# bin/ holds the program and the two user tools, nothing built for tests or demos.
installed_bin=$(cd "$usr/bin" && LC_ALL=C ls | tr '\n' ' ')
[ "$installed_bin" = "LWScriptInstaller lwhost lwreg " ] || fail "bin/ holds '$installed_bin'"
[ -z "$(find "$root/dest" -name 'lwarchived*')" ] || fail "the archive server was installed"

# The installed tools work on one user's store: what lwreg adds, lwhost shows, and
# lwreg delete takes it away again (the README's removal by hand).
mkdir -p "$root/home"
user() { HOME=$root/home XDG_CONFIG_HOME=$root/home/.config "$@" 2>&1; }
scripts='HKCU\Software\Velmora\Lumenwright\Scripts'
empty='(no entries: the key does not exist)'
out=$(user "$usr/bin/lwhost") || fail "lwhost on an empty store: status $?"
[[ $out == *"$empty"* ]] || fail "lwhost on an empty store printed: $out"
status=0
out=$(user "$usr/bin/lwreg" query "$scripts") || status=$?
[ "$status" -eq 1 ] && [[ $out == *"unable to find"* ]] ||
  fail "lwreg query of a missing key: status $status, printed: $out"
user "$usr/bin/lwreg" add "$scripts" /v Script1 /d '"Summary","/nowhere/Summary.js"' >/dev/null ||
  fail "lwreg add failed"
out=$(user "$usr/bin/lwhost") || true
[[ $out == *"1. Summary -> /nowhere/Summary.js [file missing]"* ]] || fail "lwhost after lwreg add printed: $out"
user "$usr/bin/lwreg" delete "$scripts" /f >/dev/null || fail "lwreg delete /f failed"
out=$(user "$usr/bin/lwhost") || true
[[ $out == *"$empty"* ]] || fail "lwhost after lwreg delete printed: $out"

# The desktop entry.
entry=$usr/share/applications/$app_id.desktop
if [ -f "$entry" ]; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  key() { sed -n "s/^$1=//p" "$entry" | head -n1; }
  [ "$(key Name)" = "Lumenwright Scripts Installer" ] || fail "Name is '$(key Name)'"
  [ "$(key Terminal)" = false ] || fail "Terminal is '$(key Terminal)'"
  [ -n "$(key Categories)" ] || fail "no Categories"
  exec_program=$(key Exec | cut -d' ' -f1)
  [ -x "$usr/bin/$exec_program" ] || fail "Exec names '$exec_program', which is not installed in bin/"
  [ "$(key Icon)" = "$app_id" ] || fail "Icon is '$(key Icon)', not the installed icon's name"
else
  fail "no desktop entry $entry"
fi

# The icons: each PNG's header says the size its folder promises.
png_size() { # prints "<width>x<height>" from the IHDR chunk, or nothing if not a PNG
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
  local w h
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  echo "${w}x${h}"
}
for size in 16 24 32 48 64 128 256; do
  icon=$usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  if [ -f "$icon" ]; then
    [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "$icon is '$(png_size "$icon")', not ${size}x${size}"
  else
    fail "no icon $icon"
  fi
done
svg=$usr/share/icons/hicolor/scalable/apps/$app_id.svg
grep -q '<svg' "$svg" 2>/dev/null || fail "no scalable icon $svg"

if [ "$deb" != --no-deb ]; then
  cpack --config "$build/CPackConfig.cmake" -B "$root/pkg" >"$root/cpack.log" 2>&1 ||
    { cat "$root/cpack.log" >&2; fail "cpack failed"; }
  package=$(ls "$root"/pkg/*.deb 2>/dev/null | head -n1)
  if [ -n "$package" ]; then
    dpkg-deb -c "$package" >"$root/contents"
    for f in ./usr/bin/LWScriptInstaller ./usr/bin/lwreg ./usr/bin/lwhost ./usr/share/applications/$app_id.desktop \
      ./usr/share/icons/hicolor/48x48/apps/$app_id.png ./usr/share/icons/hicolor/scalable/apps/$app_id.svg; do
      grep -q " $f\$" "$root/contents" || fail "the .deb lacks $f"
    done
    ! grep -q lwarchived "$root/contents" || fail "the .deb holds the archive server"
    depends=$(dpkg-deb -f "$package" Depends)
    for p in libqt6widgets6 libcurl4 libzip4 libsqlite3-0; do
      [[ ",$depends," =~ [,\ ]$p[\ ,\(] ]] || fail "the .deb does not depend on $p (Depends: $depends)"
    done
    for field in Maintainer Description Version Architecture; do
      [ -n "$(dpkg-deb -f "$package" "$field")" ] || fail "the .deb has no $field"
    done
    echo "$(basename "$package"): Depends: $depends"
  else
    fail "cpack made no .deb"
  fi
fi

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed" >&2; exit 1; }
echo "installed tree and package as expected"
