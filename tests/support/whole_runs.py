"""What the Python whole runs share (tests/links/link_runs.py,
tests/wine/runs/wine_runs.py): a case's failure, the expectations it collects, the
tree of files it compares and the proxy it goes through. Standard library only.

A script finds this module through its own path, e.g. from tests/links/:
  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import os
import re
import subprocess
import threading

SQUID = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "peers",
                     "squid.sh")


class CaseFailed(Exception):
    pass


class Checks:
    """Collects failed expectations, so that one run reports all it got wrong."""

    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append("%s:\n  got:  %r\n  want: %r" % (what, got, want))

    def true(self, what, cond, detail=""):
        if not cond:
            self.failures.append("%s%s" % (what, ("\n  " + detail) if detail else ""))


def tree_of(folder):
    """Every entry below `folder`: relative path -> bytes for a file, "<dir>" for a folder."""
    tree = {}
    for base, dirs, files in os.walk(folder):
        for d in dirs:
            tree[os.path.relpath(os.path.join(base, d), folder).replace(os.sep, "/")] = "<dir>"
        for f in files:
            path = os.path.join(base, f)
            with open(path, "rb") as fh:
                tree[os.path.relpath(path, folder).replace(os.sep, "/")] = fh.read()
    return tree


class Squid:
    """The real squid (tools/peers/squid.sh) on a free port of 127.0.0.1, letting
    through only the user "lw" with `password`; `address` is "127.0.0.1:PORT".
    `hosts`: names squid resolves itself, {name: address}."""

    def __init__(self, password, hosts=None):
        if not os.path.isfile(SQUID):
            raise CaseFailed("no tools/peers/squid.sh")
        names = [a for name, address in (hosts or {}).items()
                 for a in ("--host", "%s=%s" % (name, address))]
        self.process = subprocess.Popen(["bash", SQUID, "--user", "lw", "--password", password,
                                         *names],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        m = re.match(r"^listening on (127\.0\.0\.1:\d+)", line)
        if not m:
            self.stop()
            raise CaseFailed("squid.sh did not start: %r" % line)
        # The rest of its output, read so that it never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.address = m.group(1)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
