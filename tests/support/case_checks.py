"""What the Python whole runs share (tests/links/link_runs.py,
tests/wine/runs/wine_runs.py): a case's failure, the expectations it collects and
the tree of files it compares. Standard library only.

A script finds this module through its own path, e.g. from tests/links/:
  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import os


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
