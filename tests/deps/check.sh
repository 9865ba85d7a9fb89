#!/usr/bin/env bash
# Fails when code outside platform/ includes a system library's header directly.
set -u
root=$1
bad=$(grep -rnE '^\s*#\s*include\s*<(Q[A-Za-z]*|qt[^>]*|curl/[^>]*|zip\.h|zipconf\.h|sqlite3\.h|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|sys/[^>]*)>' \
        "$root/app" "$root/pages" "$root/dialogs" 2>/dev/null)
if [ -n "$bad" ]; then
  echo "These files include a system library's header outside platform/:"
  echo "$bad"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
