#!/usr/bin/env bash
# Makes the Wine prefix $WINEPREFIX (if it does not exist yet) so that it stays
# to itself: Wine links the prefix's Documents, Desktop, Downloads and the rest to
# the home folder, so whatever a program saves there would land in the user's own
# folders and outlive the prefix. Those links become real folders inside it.
#   WINEPREFIX=<dir> tools/wine-prefix.sh <scratch home>
# The scratch home is the HOME Wine sees while it makes the prefix (created if
# missing); the real one is never touched. Safe to run again on an existing prefix:
# only links are replaced, never a real folder.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX}"
home=${1:?usage: WINEPREFIX=<dir> wine-prefix.sh <scratch home>}
mkdir -p "$home"
if [ ! -d "$WINEPREFIX/drive_c/users" ]; then
  HOME=$home wineboot -i >/dev/null 2>&1
  HOME=$home wineserver -w
fi
for user_dir in "$WINEPREFIX"/drive_c/users/*; do
  for link in "$user_dir"/*; do
    if [ -L "$link" ]; then
      rm "$link"
      mkdir "$link"
    fi
  done
done
