#!/usr/bin/env python3
"""Whole runs of LWScriptInstaller.exe under Wine, driven as a user would drive it.

  wine_runs.py --case <name> --program LWScriptInstaller.exe --driver lwdrive.exe
               --url http://127.0.0.1:8642/LWScript.zip [--wine wine]
               [--link-server lwarchived]

Needs WINEPREFIX (a throwaway prefix whose Documents folder lies inside it) and
DISPLAY: tools/run-wine-tests.sh gives both. Each case serves an archive made
with the real `zip` tool from a real HTTP server on the port of the build's
archive URL, starts the program and lwdrive (which works the wizard from another
process in the same prefix), and afterwards checks the exit status, the files in
the prefix's Documents folder byte for byte, the host's key in the Wine registry
as `wine reg query` shows it, and that the temporary archive is gone. The keys-*
cases press real keys as well (xdotool on the display, through XTEST), so that the
dialog manager's Enter, Escape, Tab and focus rules are part of the run. The
keys-*-at-* and keys-range-* cases serve with lwarchived built for this machine
(--link-server) instead: at a rate, unevenly, cut part way, answering ranges.
Standard library only; the keys need xdotool.
"""

import argparse
import errno
import gzip
import http.server
import os
import random
import re
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from whole_runs import CaseFailed, Checks, Squid, tree_of  # noqa: E402

KEY = r"HKCU\Software\Velmora\Lumenwright\Scripts"
RELATIVE_PATH_TEXT = r"Please provide a full path (starting with the drive letter [or \\])"
NOT_PERMITTED_TEXT = "operation not permitted"
NOT_FOUND_TEXT = "The server answered 404 Not Found."
CANNOT_CREATE_TEXT = "Could not create local file LWScript.zip"
NOT_AN_ARCHIVE_TEXT = "The server did not send a zip archive. "

# The library served: two scripts the Scripts page offers, a helper whose name
# keeps it off the list, and a folder, which is unpacked but not listed.
LIBRARY = {
    "Summary.js":
        b"// Summary\r\nfunction summary(doc) {\r\n  return doc.words.slice(0, 40);\r\n}\r\n",
    "WordCount.js":
        "// Wörter zählen\nvar n = 0;\nfor (var w in doc.words) n++;\n".encode("utf-8"),
    "LWTools.js": b"// shared helpers\nfunction lwTrim(s) { return s.trim(); }\n",
    "Examples/Outline.js": b"\x00\x01binary-ish\xff\xfe payload\n" * 50,
}
OFFERED = ["Summary.js", "WordCount.js"]

# What the user had in the host's key before the run: text at Script1 and Script3
# (so new values fill Script2, then Script4 onwards) and a value that is no menu entry.
THEIRS = {
    "Script1": ("REG_SZ", r'"Mine","C:\Mine\Mine.js"'),
    "Script3": ("REG_SZ", r'"Theirs","D:\Theirs\Theirs.js"'),
    "Other": ("REG_DWORD", "0x7"),
}


# ---- The prefix ----

def run_wine(argv, env, timeout=120):
    """Runs a Wine program to its end: (status, stdout, stderr). The outputs go
    through files, not pipes: a Wine service started along the way inherits them
    and keeps a pipe open long after the program has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return (status, out.read().decode("utf-8", errors="replace"),
                err.read().decode("utf-8", errors="replace"))


class Prefix:
    def __init__(self, wine):
        self.wine = wine
        self.root = os.environ.get("WINEPREFIX")
        if not self.root or not os.path.isdir(os.path.join(self.root, "drive_c")):
            raise CaseFailed("WINEPREFIX must name an initialised Wine prefix "
                             "(run the tests through tools/run-wine-tests.sh)")
        users = [u for u in os.listdir(os.path.join(self.root, "drive_c", "users"))
                 if u != "Public"]
        if len(users) != 1:
            raise CaseFailed("expected one user in the prefix, found %r" % users)
        self.user = users[0]
        self.documents = os.path.join(self.root, "drive_c", "users", self.user, "Documents")
        self.win_documents = "C:\\users\\%s\\Documents" % self.user
        # The tests create and delete below Documents: never in a real home folder.
        real = os.path.realpath(self.documents)
        if not real.startswith(os.path.realpath(self.root) + os.sep):
            raise CaseFailed("the prefix's Documents folder leads outside the prefix (%s); "
                             "use a throwaway prefix made by tools/run-wine-tests.sh" % real)
        temp = self.cmd_output(["cmd", "/c", "echo %TEMP%"]).strip()
        self.temp_archive = os.path.join(self.unix_path(temp), "LWScript.zip")

    def env(self):
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        # WinINet reads http_proxy; the server is on 127.0.0.1 and must be reached directly.
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY"):
            env.pop(name, None)
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
        return env

    def cmd_output(self, args, check=True):
        status, out, err = run_wine([self.wine] + args, self.env())
        if check and status != 0:
            raise CaseFailed("wine %s failed (%d): %s" % (" ".join(args), status, err))
        return out

    def unix_path(self, win):
        if re.match(r"^[Cc]:\\", win):
            return os.path.join(self.root, "drive_c", *win[3:].split("\\"))
        if re.match(r"^[Zz]:\\", win):
            return "/" + "/".join(win[3:].split("\\"))
        raise CaseFailed("cannot map %r" % win)

    @staticmethod
    def win_path(unix):
        return "Z:" + os.path.abspath(unix).replace("/", "\\")

    def read_key(self):
        """The key's values as reg.exe shows them: name -> (type, data); None without the key."""
        status, out, _ = run_wine([self.wine, "reg", "query", KEY], self.env())
        if status != 0:
            return None
        values = {}
        for line in out.splitlines():
            m = re.match(r"^    (.+?)    (REG_[A-Z_]+)    ?(.*)$", line.rstrip("\r"))
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def reset_key(self, values, scratch):
        """Deletes the key, then writes `values` through a .reg file imported by reg.exe."""
        run_wine([self.wine, "reg", "delete", KEY, "/f"], self.env())
        if not values:
            return
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[%s]" % KEY.replace("HKCU", "HKEY_CURRENT_USER")]
        for name, (kind, data) in values.items():
            if kind == "REG_SZ":
                quoted = data.replace("\\", "\\\\").replace('"', '\\"')
                lines.append('"%s"="%s"' % (name, quoted))
            elif kind == "REG_DWORD":
                lines.append('"%s"=dword:%08x' % (name, int(data, 0)))
            else:
                raise CaseFailed("cannot seed a %s" % kind)
        reg = os.path.join(scratch, "seed.reg")
        with open(reg, "w", encoding="utf-16", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        self.cmd_output(["reg", "import", self.win_path(reg)])

    def clean(self):
        """Documents emptied and no temporary archive: each case starts from the same state."""
        for entry in os.listdir(self.documents):
            path = os.path.join(self.documents, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        if os.path.lexists(self.temp_archive):
            os.remove(self.temp_archive)

    def data(self, folder_win, file):
        """The value data the installer writes for `file` in `folder_win`."""
        return ("REG_SZ", '"%s","%s\\%s"' % (os.path.splitext(file)[0], folder_win, file))


# ---- The archive and its server ----

def entries(folder):
    """The names in `folder`, sorted; None when there is no such folder."""
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else None


def make_archive(scratch, extra=None):
    """LIBRARY (and `extra`) written to a folder and zipped by Info-ZIP's zip;
    (folder, archive bytes)."""
    src = os.path.join(scratch, "library")
    for rel, body in dict(LIBRARY, **(extra or {})).items():
        path = os.path.join(src, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
    archive = os.path.join(scratch, "LWScript.zip")
    subprocess.run(["zip", "-q", "-r", "-X", archive] + sorted(os.listdir(src)), cwd=src,
                   check=True)
    with open(archive, "rb") as f:
        return src, f.read()


class ArchiveServer:
    """A real HTTP server on 127.0.0.1: GET of the archive's path answers with `body`
    (sent with `content_type` and, when set, `content_encoding`), or, when a case sets
    `status` to another code, with a short page of that status; both with their
    Content-Length. Anything else is a 404. Requests are logged."""

    ERROR_PAGE = b"<html><body>Not Found</body></html>\n"

    def __init__(self, url, body):
        parts = urllib.parse.urlsplit(url)
        if parts.hostname not in ("127.0.0.1", "localhost"):
            raise CaseFailed("the build's archive URL %s is not on this machine" % url)
        self.path = parts.path
        self.body = body
        self.status = 200
        self.content_type = "application/zip"
        self.content_encoding = None
        # When set (an Event), the body stops at 40% until the event is set.
        self.hold = None
        self.requests = []
        self.headers = []  # each request's headers, as text
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                server.headers.append(str(self.headers))
                if self.path == server.path:
                    code = server.status
                    payload = server.body if code == 200 else server.ERROR_PAGE
                else:
                    code, payload = 404, b"no such file\n"
                self.send_response(code)
                self.send_header("Content-Type",
                                 server.content_type if code == 200 else "text/plain")
                if code == 200 and server.content_encoding:
                    self.send_header("Content-Encoding", server.content_encoding)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if server.hold is not None and code == 200:
                    cut = len(payload) * 2 // 5
                    self.wfile.write(payload[:cut])
                    self.wfile.flush()
                    server.hold.wait(120)
                    payload = payload[cut:]
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.httpd = self.bind(Server, parts.port or 80, Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @staticmethod
    def bind(server, port, handler, timeout=180):
        """The server on the build's port once it is free. The program knows no other
        port, so the runs of another build folder take turns with this one: while one
        holds the port only its own program runs. Whatever still holds it after
        `timeout` seconds (a demo, say) fails the case."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return server(("127.0.0.1", port), handler)
            except OSError as e:
                if e.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    raise CaseFailed("cannot serve on 127.0.0.1:%d: %s" % (port, e))
            time.sleep(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        if self.hold is not None:
            self.hold.set()
        self.httpd.shutdown()
        self.httpd.server_close()


# ---- One run of the program ----

class Run:
    def __init__(self, status, lines):
        self.status = status
        self.lines = lines

    def line(self, prefix):
        return next((l for l in self.lines if l.startswith(prefix)), "")

    def state(self, page):
        """The fields of the first dump of `page`: {"page": ..., "items": ..., ...}."""
        line = self.line("state|page=%d|" % page)
        return dict(f.split("=", 1) for f in line.split("|")[1:] if "=" in f)

    def items(self):
        """The Scripts page's list at its first dump, in list order, check marks dropped."""
        listed = self.state(110).get("items", "")
        return [i.rstrip("*") for i in listed.split(",")] if listed else []

    def transcript(self):
        return "\n".join("  " + l for l in self.lines)


def run_wizard(ctx, *segments, between=(), arguments=(), env_changes=None, output=None):
    """Starts the program (with `arguments` on its command line and `env_changes` in
    its environment, None for a name to unset; its output to the file `output`) and
    runs lwdrive once per segment of steps; after segment i (while the program still
    runs) calls between[i]. A segment may also be a callable (keys pressed, say),
    called in its turn. Returns the program's Run."""
    env = ctx.prefix.env()
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    sink = open(output, "wb") if output else subprocess.DEVNULL
    program = subprocess.Popen([ctx.args.wine, ctx.args.program, *arguments], cwd=ctx.cwd,
                               env=env, stdin=subprocess.DEVNULL, stdout=sink,
                               stderr=sink)
    if output:
        sink.close()
    lines = []
    # What the driver printed so far, for the steps between segments.
    ctx.lines = lines
    try:
        for i, steps in enumerate(segments):
            if callable(steps):
                steps()
                continue
            path = os.path.join(ctx.scratch, "steps%d.txt" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(steps) + "\n")
            status, out, err = run_wine(
                [ctx.args.wine, ctx.args.driver, "--timeout", str(ctx.args.step_timeout),
                 "--steps", Prefix.win_path(path)],
                env, timeout=ctx.args.step_timeout * len(steps) + 60)
            lines += out.splitlines()
            if status != 0:
                ended = program.poll()
                raise CaseFailed("lwdrive failed (status %d)%s:\n%s%s"
                                 % (status, "" if ended is None else
                                    "; the program had ended with status %d" % ended,
                                    "\n".join("  " + l for l in lines), err))
            if i < len(between) and between[i]:
                between[i]()
        status = program.wait(timeout=60)
        # What the driver did and saw, for the test's log.
        print("\n".join(lines + ["exit status %d" % status]))
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    return Run(status, lines)


# ---- Real keys ----

WIZARD_TITLE = "^Lumenwright Scripts Installer$"


def wizard_window(timeout=60):
    """The wizard's X window once it is mapped. Wine maps it some time after the
    Win32 window is visible, which is all the driver can see."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", WIZARD_TITLE],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        windows = r.stdout.decode().split()
        if windows:
            return windows[-1]
        if time.monotonic() >= deadline:
            raise CaseFailed("no window of the wizard on the screen")
        time.sleep(0.05)


def xdotool_to_wizard(*args):
    """The wizard's X window gets the input focus, then xdotool sends the keys through
    XTEST, as a keyboard does: keys sent with --window are synthetic events, whose
    Shift Wine ignores."""
    def act():
        print("keys|" + " ".join(args))
        subprocess.run(["xdotool", "windowfocus", "--sync", wizard_window()], check=True,
                       timeout=30)
        subprocess.run(["xdotool"] + list(args), check=True, timeout=60)
    return act


def press(*keys):
    return xdotool_to_wizard("key", "--delay", "100", *keys)


def type_text(text):
    return xdotool_to_wizard("type", "--delay", "30", text)


# ---- Cases ----

FULL_RUN_TO_SCRIPTS = ["page:107", "click:next", "page:109", "dump", "click:next", "page:110",
                       "dump", "items:" + ",".join(OFFERED)]


def expect_unpacked(ctx, checks, folder, what):
    checks.eq(what + ": the files unpacked", tree_of(folder), tree_of(ctx.library))


def expect_clean_exit(ctx, checks, run, status=0):
    checks.eq("exit status", run.status, status)
    titles = {l.split("|")[1] for l in run.lines if l.startswith("box|")}
    checks.true("every message box is titled with the program's name",
                titles <= {"LWScriptInstaller"}, repr(titles))
    checks.true("the temporary archive is gone after exit",
                not os.path.lexists(ctx.prefix.temp_archive), ctx.prefix.temp_archive)
    checks.eq("requests to the server", ctx.server.requests, [ctx.server.path])


def case_start_to_finish(ctx, checks, arguments=()):
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    run = run_wizard(ctx, FULL_RUN_TO_SCRIPTS + [
        "check:" + OFFERED[1], "check:" + OFFERED[0], "click:next", "page:112", "click:finish",
        "waitexit"], arguments=arguments)
    expect_clean_exit(ctx, checks, run)

    date = time.strftime("%Y-%m-%d")
    proposal = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, date)
    checks.eq("the Folder page's proposal", run.state(109).get("text1002"), proposal)
    checks.eq("what Documents holds", entries(ctx.prefix.documents), ["LWScript"])
    checks.eq("what LWScript holds", entries(os.path.join(ctx.prefix.documents, "LWScript")),
              [date])
    expect_unpacked(ctx, checks, os.path.join(ctx.prefix.documents, "LWScript", date), "Finish")

    # Numbered in list order at the free numbers; the user's values untouched.
    items = run.items()
    checks.eq("the offered scripts, in name order", items, OFFERED)
    want = dict(THEIRS)
    for name, item in zip(["Script2", "Script4"], items):
        want[name] = ctx.prefix.data(proposal, item)
    checks.eq("the host's key", ctx.prefix.read_key(), want)
    return run


def case_cancel_on_scripts_page(ctx, checks):
    # A finished run first, so that the key holds values of an earlier install.
    first = case_start_to_finish(ctx, checks)
    if checks.failures:
        raise CaseFailed("the run before the cancel went wrong:\n" + "\n".join(checks.failures)
                         + "\n" + first.transcript())
    before = ctx.prefix.read_key()
    date = time.strftime("%Y-%m-%d")
    earlier = tree_of(ctx.prefix.documents)
    ctx.server.requests.clear()

    # Register one script, come back from the Finish page, cancel on the Scripts page.
    midway = {}
    second = run_wizard(
        ctx,
        FULL_RUN_TO_SCRIPTS + ["check:" + OFFERED[1], "click:next", "page:112"],
        ["click:back", "page:110", "buttons:next,cancel", "click:cancel", "waitexit"],
        between=[lambda: midway.update(ctx.prefix.read_key() or {})])
    expect_clean_exit(ctx, checks, second)

    folder = "%s\\LWScript\\%s (2)" % (ctx.prefix.win_documents, date)
    checks.eq("the proposal next to the earlier install", second.state(109).get("text1002"),
              folder)
    written = dict(before)
    written["Script5"] = ctx.prefix.data(folder, OFFERED[1])
    checks.eq("the key while on the Finish page", midway, written)
    checks.eq("the key after the cancel", ctx.prefix.read_key(), before)
    # The run's folder went with what was unpacked into it; the earlier install stays.
    checks.eq("Documents after the cancel", tree_of(ctx.prefix.documents), earlier)


def case_two_registrations_cancel_on_finish(ctx, checks):
    """Next, Back from the Finish page, Next again, then Cancel: every value of both
    registrations goes, the rest of the key stays, and so do the folders the run made."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    midway = {}
    run = run_wizard(
        ctx,
        FULL_RUN_TO_SCRIPTS + ["check:" + OFFERED[0], "click:next", "page:112", "click:back",
                               "page:110", "items:" + OFFERED[1], "check:" + OFFERED[1],
                               "click:next", "page:112"],
        ["click:cancel", "waitexit"],
        between=[lambda: midway.update(ctx.prefix.read_key() or {})])
    expect_clean_exit(ctx, checks, run)
    folder = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, time.strftime("%Y-%m-%d"))
    written = dict(THEIRS)
    written["Script2"] = ctx.prefix.data(folder, OFFERED[0])
    written["Script4"] = ctx.prefix.data(folder, OFFERED[1])
    checks.eq("the key on the Finish page", midway, written)
    checks.eq("the key after the cancel", ctx.prefix.read_key(), THEIRS)
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])


def archive_size(ctx):
    """The temporary archive's size now; 0 while there is none."""
    path = ctx.prefix.temp_archive
    return os.path.getsize(path) if os.path.exists(path) else 0


def held_archive_size(ctx, timeout=30):
    """The temporary archive's size once bytes have come in, while the server holds the
    transfer part way; 0 if none came within `timeout` seconds (a fixed wait alone could
    end first on a busy machine)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        size = archive_size(ctx)
        if size:
            return size
        time.sleep(0.05)
    return 0


def case_cancel_during_download(ctx, checks):
    """The transfer holds at 40% of a 200 kB body; Cancel stops it, the program ends
    normally and the partial archive is gone."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    ctx.server.body = os.urandom(200000)
    ctx.server.hold = threading.Event()
    partial = []
    run = run_wizard(ctx, ["page:107", "click:next", "page:108", "sleep:1000"],
                     ["page:108", "buttons:cancel", "click:cancel", "waitexit"],
                     between=[lambda: partial.append(held_archive_size(ctx))])
    expect_clean_exit(ctx, checks, run)
    checks.true("a partial archive was written before the cancel",
                0 < partial[0] < len(ctx.server.body), repr(partial))
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_download_404(ctx, checks):
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    ctx.server.status = 404
    run = run_wizard(ctx, ["page:107", "click:next", "page:108", "box:" + NOT_FOUND_TEXT,
                           "page:108", "buttons:cancel", "sleep:500", "page:108",
                           "buttons:cancel", "click:cancel", "waitexit"])
    expect_clean_exit(ctx, checks, run)
    checks.true("the error box was shown", run.line("box|") != "", run.transcript())
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_cancel_on_start_page(ctx, checks):
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    run = run_wizard(ctx, ["page:107", "buttons:next,cancel", "click:cancel", "waitexit"])
    checks.eq("exit status", run.status, 0)
    checks.eq("requests to the server", ctx.server.requests, [])
    checks.true("no temporary archive", not os.path.lexists(ctx.prefix.temp_archive))
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def damaged_archive(scratch):
    """An archive made by zip whose deflated entry is damaged in the middle of its
    data: it opens as an archive (the download passes), the copy of the entry fails."""
    src = os.path.join(scratch, "damaged")
    os.mkdir(src)
    with open(os.path.join(src, "Big.js"), "w") as f:
        f.write("".join("function step%d() { return %d; }\n" % (i * 7919 % 100003, i)
                        for i in range(8000)))
    archive = os.path.join(scratch, "damaged.zip")
    subprocess.run(["zip", "-q", archive, "Big.js"], cwd=src, check=True)
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    for i in range(200, 260):
        data[i] ^= 0x5A
    return bytes(data)


def case_fatal_after_download(ctx, checks):
    """An archive whose entry cannot be inflated: unpacking fails, the fatal-error box
    names the place, the process ends at once with status 1 and cleans nothing up."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    bytes_served = damaged_archive(ctx.scratch)
    ctx.server.body = bytes_served
    run = run_wizard(ctx, ["page:107", "click:next", "page:109", "click:next",
                           "box:Fatal Error", "waitexit:1"])
    checks.eq("exit status", run.status, 1)
    box = run.line("box|")
    checks.true("the box names the failing source file", "PageScripts" in box, box)
    with open(ctx.prefix.temp_archive, "rb") as f:
        checks.eq("the temporary archive, kept", f.read(), bytes_served)
    date = time.strftime("%Y-%m-%d")
    checks.eq("the destination, made and kept",
              entries(os.path.join(ctx.prefix.documents, "LWScript")), [date])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_relative_folder(ctx, checks):
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    steps = ["page:107", "click:next", "page:109"]
    # On the current drive's root, below drive C's current folder: PathIsRelativeW
    # takes both for full paths.
    for text in ["Scripts\\New", "LWScript", "", "C:Scripts", "\\Scripts"]:
        steps += ["settext:1002=" + text, "click:next", "box:" + RELATIVE_PATH_TEXT, "page:109",
                  "text:1002=" + text, "buttons:back,next,cancel"]
    run = run_wizard(ctx, steps + ["click:cancel", "waitexit"])
    expect_clean_exit(ctx, checks, run)
    boxes = [l for l in run.lines if l.startswith("box|")]
    checks.eq("the boxes' texts", [b.split("|", 2)[2] for b in boxes], [RELATIVE_PATH_TEXT] * 5)
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("what the program's working folder holds", entries(ctx.cwd), [])
    # Drive C's current folder is its root; the current drive (Z:) shows "/".
    for made in [os.path.join(ctx.prefix.root, "drive_c", "Scripts"), "/Scripts"]:
        checks.true("no folder made at " + made, not os.path.lexists(made))
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def existing_folder_case(accepted):
    def case(ctx, checks):
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        mine = os.path.join(ctx.prefix.documents, "Mine")
        os.mkdir(mine)
        win_mine = ctx.prefix.win_documents + "\\Mine"
        steps = ["page:107", "click:next", "page:109"]
        if accepted:
            steps += ["settext:1002=" + win_mine, "click:next", "page:110",
                      "items:" + ",".join(OFFERED)]
        else:
            # "sub" is made, then the name that no Windows folder can have is refused,
            # and "sub" taken away again before the box.
            steps += ["settext:1002=" + win_mine + "\\sub\\bad|name", "click:next",
                      "box:" + NOT_PERMITTED_TEXT, "page:109"]
        # What the folder held between the Next and the cancel.
        seen = {}
        run = run_wizard(ctx, steps, ["click:cancel", "waitexit"],
                         between=[lambda: seen.update(tree_of(mine))])
        expect_clean_exit(ctx, checks, run)
        if accepted:
            checks.true("the archive was unpacked into the folder before the cancel",
                        "Examples/Outline.js" in seen, repr(sorted(seen)))
        else:
            checks.eq("what the refused Next left in the folder", seen, {})
        checks.eq("what Documents holds", entries(ctx.prefix.documents), ["Mine"])
        checks.eq("what the folder the user had holds", entries(mine), [])
        checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)
    return case


def long_path(base, length, levels):
    """`base` and `levels` new folders below it, `length` characters in all."""
    share = (length - len(base)) // levels
    names = [chr(ord("a") + i) * (share - 1) for i in range(levels - 1)]
    path = base + "".join("\\" + n for n in names) + "\\"
    return path + "f" * (length - len(path))


def case_folder_too_long(ctx, checks):
    """Folders longer than the system makes are refused before anything is made: six
    new levels that end at 264 characters (past MAX_PATH), and 250 characters (below
    MAX_PATH, past what CreateDirectoryW takes: its parents could be made, it could
    not). Documents stays empty through the boxes, Back proposes afresh, and the run
    then finishes with only the proposal in Documents."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    base = ctx.prefix.win_documents
    texts = [long_path(base, 264, 6), long_path(base, 250, 3)]
    segments, between, seen = [], [], []
    first = ["page:107", "click:next", "page:109", "dump"]
    for text in texts:
        segments.append(first + ["settext:1002=" + text, "click:next", "box:too long",
                                 "page:109", "text:1002=" + text])
        between.append(lambda: seen.append(tree_of(ctx.prefix.documents)))
        first = []
    date = time.strftime("%Y-%m-%d")
    proposal = "%s\\LWScript\\%s" % (base, date)
    segments.append(["click:back", "text:1002=" + proposal, "click:next", "page:110",
                     "items:" + ",".join(OFFERED), "check:" + OFFERED[0], "click:next",
                     "page:112", "click:finish", "waitexit"])
    run = run_wizard(ctx, *segments, between=between)
    expect_clean_exit(ctx, checks, run)
    checks.eq("the lengths typed", [len(t) for t in texts], [264, 250])
    checks.eq("the boxes", len([l for l in run.lines if l.startswith("box|")]), 2)
    checks.eq("what Documents held after each refusal", seen, [{}, {}])
    checks.eq("what Documents holds", entries(ctx.prefix.documents), ["LWScript"])
    checks.eq("what LWScript holds", entries(os.path.join(ctx.prefix.documents, "LWScript")),
              [date])


def case_folder_on_a_small_drive(ctx, checks):
    """Drive X: is a 2 MiB tmpfs; the archive (made by zip) declares 64 MiB. Next on
    X:\\Scripts is refused before anything is made, with the disk-full text and both
    sizes, the page stays, and a folder in Documents is then taken. Needs the right to
    mount (root)."""
    drive = os.path.join(ctx.scratch, "drive-x")
    os.mkdir(drive)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", drive],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        print("skipped: no tmpfs can be mounted here: " + mounted.stdout.decode().strip())
        return
    letter = os.path.join(ctx.prefix.root, "dosdevices", "x:")
    try:
        os.symlink(drive, letter)
        big = os.path.join(ctx.scratch, "big")
        os.mkdir(big)
        with open(os.path.join(big, "Big.js"), "wb") as f:
            for _ in range(64):
                f.write(b"// text\n" * (128 << 10))
        with open(os.path.join(big, "Summary.js"), "wb") as f:
            f.write(LIBRARY["Summary.js"])
        archive = os.path.join(ctx.scratch, "big.zip")
        subprocess.run(["zip", "-q", "-X", archive, "Big.js", "Summary.js"], cwd=big,
                       check=True)
        with open(archive, "rb") as f:
            ctx.server.body = f.read()
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        mine = ctx.prefix.win_documents + "\\Mine"
        seen = {}
        run = run_wizard(ctx, ["page:107", "click:next", "page:109",
                               "settext:1002=X:\\Scripts", "click:next",
                               "box:The scripts need 64.0 MB; the drive has 2.00 MB free.",
                               "page:109", "text:1002=X:\\Scripts"],
                         ["settext:1002=" + mine, "click:next", "page:110", "click:cancel",
                          "waitexit"],
                         between=[lambda: seen.update(tree_of(drive))])
        expect_clean_exit(ctx, checks, run)
        boxes = [l for l in run.lines if l.startswith("box|")]
        checks.eq("the boxes", len(boxes), 1)
        checks.true("the box names the folder first",
                    boxes and boxes[0].startswith("box|LWScriptInstaller|X:\\Scripts"),
                    repr(boxes))
        checks.eq("what the drive held after the refusal", seen, {})
        checks.eq("what the drive holds", tree_of(drive), {})
        checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
        checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)
    finally:
        if os.path.lexists(letter):
            os.remove(letter)
        subprocess.run(["umount", "-l", drive])


def case_second_instance_refused(ctx, checks):
    """A second instance, started while the first waits on the Folder page after its
    download, cannot create the archive: its box, status 1, and the first's archive
    untouched; the first then installs and removes its archive at exit."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    second = {}

    def start_second():
        pid = next((l.split("|")[1] for l in ctx.lines if l.startswith("pid|")), "")
        with open(ctx.prefix.temp_archive, "rb") as f:
            second["archive before"] = f.read()
        env = ctx.prefix.env()
        program = subprocess.Popen([ctx.args.wine, ctx.args.program], cwd=ctx.cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        path = os.path.join(ctx.scratch, "second.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(["page:107", "click:next", "box:" + CANNOT_CREATE_TEXT,
                               "waitexit:1"]) + "\n")
        try:
            status, out, _ = run_wine(
                [ctx.args.wine, ctx.args.driver, "--timeout", str(ctx.args.step_timeout),
                 "--not-pid", pid, "--steps", Prefix.win_path(path)],
                env, timeout=ctx.args.step_timeout * 4 + 60)
            second["driver"] = status
            second["lines"] = out.splitlines()
            second["status"] = program.wait(timeout=60)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        with open(ctx.prefix.temp_archive, "rb") as f:
            second["archive after"] = f.read()

    run = run_wizard(ctx, ["page:107", "click:next", "page:109", "pid"],
                     ["page:109", "click:next", "page:110", "items:" + ",".join(OFFERED),
                      "check:" + OFFERED[0], "click:next", "page:112", "click:finish",
                      "waitexit"],
                     between=[start_second])
    print("\n".join(["second: " + l for l in second.get("lines", [])]))
    checks.eq("the second's driver", second.get("driver"), 0)
    checks.eq("the second's exit status", second.get("status"), 1)
    checks.eq("the second's box", [l for l in second.get("lines", []) if l.startswith("box|")],
              ["box|LWScriptInstaller|" + CANNOT_CREATE_TEXT + "\\r\\nAnother copy of LWScriptInstaller is already running."])
    checks.true("the first's archive, whole after its download",
                second.get("archive before") == ctx.server.body)
    checks.true("the first's archive, untouched by the second",
                second.get("archive after") == ctx.server.body)
    expect_clean_exit(ctx, checks, run)
    folder = os.path.join(ctx.prefix.documents, "LWScript", time.strftime("%Y-%m-%d"))
    expect_unpacked(ctx, checks, folder, "the first's install")
    want = dict(THEIRS)
    want["Script2"] = ctx.prefix.data(
        "%s\\LWScript\\%s" % (ctx.prefix.win_documents, time.strftime("%Y-%m-%d")), OFFERED[0])
    checks.eq("the host's key", ctx.prefix.read_key(), want)


# The first script in the list: names come in the order NTFS keeps them.
FIRST_OFFERED = sorted(OFFERED, key=str.lower)[0]


def case_keys_start_to_finish(ctx, checks):
    """Start to Finish by keys alone: Enter on each page, a folder typed over the
    proposal (the field gets the focus with its text selected), Space on the first
    script, which the list's focus is on when the page opens."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    typed = ctx.prefix.win_documents + "\\Typed Scripts"
    run = run_wizard(ctx,
                     ["page:107", "focus:next"], press("Return"),
                     ["page:109", "focus:1002", "dump"], type_text(typed),
                     ["text:1002=" + typed], press("Return"),
                     ["page:110", "focus:1004", "items:" + ",".join(OFFERED), "checked:"],
                     press("space"),
                     ["checked:" + FIRST_OFFERED, "buttons:next,cancel"], press("Return"),
                     ["page:112", "focus:finish"], press("Return"))
    expect_clean_exit(ctx, checks, run)
    proposal = run.state(109).get("text1002", "")
    checks.eq("the proposal's selection when the page opened", run.state(109).get("sel1002"),
              "0,%d" % len(proposal))
    checks.eq("what Documents holds", entries(ctx.prefix.documents), ["Typed Scripts"])
    expect_unpacked(ctx, checks, os.path.join(ctx.prefix.documents, "Typed Scripts"), "Finish")
    want = dict(THEIRS)
    want["Script2"] = ctx.prefix.data(typed, FIRST_OFFERED)
    checks.eq("the host's key", ctx.prefix.read_key(), want)


def case_keys_enter_nothing_checked(ctx, checks):
    """Enter on the Scripts page with nothing checked (Next disabled) does nothing: the
    page and the unpacked folder stay, and a later Cancel still undoes the run."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    folder = os.path.join(ctx.prefix.documents, "LWScript", time.strftime("%Y-%m-%d"))
    seen = {}
    # Tab after Enter: once the focus has moved on to Check All, Enter has been handled,
    # and so has whatever it posted (posted messages come before the next key).
    run = run_wizard(ctx,
                     ["page:107", "click:next", "page:109", "click:next", "page:110",
                      "items:" + ",".join(OFFERED), "buttons:cancel", "focus:1004"],
                     press("Return", "Tab"),
                     ["focus:1003", "page:110", "checked:", "buttons:cancel", "dump"],
                     lambda: seen.update(tree_of(folder)),
                     ["click:cancel", "waitexit"])
    expect_clean_exit(ctx, checks, run)
    checks.eq("the unpacked folder after Enter", seen, tree_of(ctx.library))
    checks.eq("what Documents holds after the cancel", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_keys_escape_during_download(ctx, checks):
    """Escape while the transfer holds at 40%: the run is cancelled, the program ends
    normally and the partial archive is gone."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    ctx.server.body = os.urandom(200000)
    ctx.server.hold = threading.Event()
    partial = []
    run = run_wizard(ctx,
                     ["page:107", "focus:next"], press("Return"),
                     ["page:108", "sleep:1000", "page:108", "buttons:cancel"],
                     lambda: partial.append(held_archive_size(ctx)),
                     press("Escape"))
    expect_clean_exit(ctx, checks, run)
    checks.true("a partial archive was written before Escape",
                0 < partial[0] < len(ctx.server.body), repr(partial))
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_keys_escape_during_slow_download(ctx, checks):
    """On a slow link (4 KiB every 62 ms: 64 KiB/s) the archive grows as the bytes come,
    and Escape part way ends the run promptly, not once the rest has come: the program
    ends normally and the partial archive is gone."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    body = os.urandom(2 * 1024 * 1024)
    ctx.server.body = body
    outer, sent, stop = ctx.server, [0], threading.Event()

    class Trickle(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            outer.requests.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for at in range(0, len(body), 4096):
                    if stop.wait(0.062):
                        return
                    self.wfile.write(body[at:at + 4096])
                    self.wfile.flush()
                    sent[0] = min(at + 4096, len(body))
            except OSError:
                pass  # the program closed the connection

        def log_message(self, *args):
            pass

    seen = {}

    def follows():
        # Once 256 KiB have gone out: how long until the archive has what had gone
        # out by then, less what the file's write buffer may gather (64 KiB).
        deadline = time.monotonic() + 60
        while sent[0] < 256 * 1024 and time.monotonic() < deadline:
            time.sleep(0.01)
        mark, since = sent[0], time.monotonic()
        while archive_size(ctx) < mark - 64 * 1024 and time.monotonic() < deadline:
            time.sleep(0.01)
        seen["lag"] = time.monotonic() - since
        seen["sent"], seen["archive"] = mark, archive_size(ctx)

    def escape():
        seen["escape"] = time.monotonic()
        press("Escape")()
        seen["pressed"] = time.monotonic() - seen["escape"]
        # The archive goes once the worker has stopped and the run is undone: the rest
        # of the time to the exit is the process's own end.
        deadline = time.monotonic() + 60
        while os.path.lexists(ctx.prefix.temp_archive) and time.monotonic() < deadline:
            time.sleep(0.01)
        seen["gone"] = time.monotonic() - seen["escape"]

    original = ctx.server.httpd.RequestHandlerClass
    ctx.server.httpd.RequestHandlerClass = Trickle
    try:
        run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                         ["page:108", "buttons:cancel"], follows, escape)
        exited = time.monotonic() - seen["escape"]
    finally:
        stop.set()
        ctx.server.httpd.RequestHandlerClass = original
    print("slow link: the archive had %d of the first %d bytes sent %.3f s later; "
          "Escape (%.2f s to press) to the archive gone %.2f s, to exit %.2f s, with %d of "
          "%d bytes sent" % (seen["archive"], seen["sent"], seen["lag"], seen["pressed"],
                             seen["gone"], exited, sent[0], len(body)))
    expect_clean_exit(ctx, checks, run)
    checks.true("the archive followed the bytes sent",
                seen["archive"] >= seen["sent"] - 64 * 1024, repr(seen))
    # Loose: the rest of the body would take 20 s or more.
    checks.true("Escape ended the run before the rest could come", exited < 10, repr(exited))
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def case_keys_escape_on_each_page(ctx, checks):
    """Escape on each page cancels as Cancel does: the program ends with status 0,
    nothing of the run stays (folders, registrations, archive)."""
    to_scripts = ["page:107", "click:next", "page:109", "click:next", "page:110",
                  "items:" + ",".join(OFFERED)]
    table = [
        ("Start", ["page:107", "focus:next"]),
        ("Folder", ["page:107", "click:next", "page:109", "focus:1002"]),
        ("Scripts", to_scripts + ["focus:1004"]),
        ("Finish", to_scripts + ["check:" + OFFERED[1], "click:next", "page:112",
                                 "focus:finish"]),
    ]
    for name, steps in table:
        ctx.prefix.clean()
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        ctx.server.requests.clear()
        run = run_wizard(ctx, steps, press("Escape"))
        checks.eq(name + ": exit status", run.status, 0)
        checks.true(name + ": no temporary archive after exit",
                    not os.path.lexists(ctx.prefix.temp_archive))
        checks.eq(name + ": what Documents holds", entries(ctx.prefix.documents), [])
        checks.eq(name + ": the host's key", ctx.prefix.read_key(), THEIRS)


def case_name_order(ctx, checks):
    """Three hundred files packed by zip in a shuffled order, named so that byte order,
    number order and order without regard to case all differ: the list and the
    Script<n> numbers Check All gives follow the names as NTFS lists them, whatever
    order the archive and the Linux folder under the prefix keep."""
    scripts = sorted("Script%d.js" % i for i in range(1, 297))
    # '_' sorts after the letters once they are upper case, before them as bytes.
    expected = ["alpha.js", "Beta.js"] + scripts + ["ZETA.js", "_notes.txt"]
    src = os.path.join(ctx.scratch, "many")
    os.mkdir(src)
    packed = list(expected)
    random.Random(18).shuffle(packed)
    for name in packed:
        with open(os.path.join(src, name), "w") as f:
            f.write("// %s\n" % name)
    archive = os.path.join(ctx.scratch, "many.zip")
    subprocess.run(["zip", "-q", archive] + packed, cwd=src, check=True)
    with open(archive, "rb") as f:
        ctx.server.body = f.read()
    ctx.prefix.reset_key({}, ctx.scratch)
    # The press is posted: the dump waits for its checks.
    run = run_wizard(ctx, ["page:107", "click:next", "page:109", "click:next", "page:110",
                           "press:1003", "checked:" + ",".join(expected), "dump",
                           "click:next", "page:112", "click:finish", "waitexit"])
    expect_clean_exit(ctx, checks, run)
    listed = run.state(110).get("items", "").split(",")
    checks.eq("the list, every item checked", listed, [n + "*" for n in expected])
    folder = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, time.strftime("%Y-%m-%d"))
    want = {"Script%d" % (i + 1): ctx.prefix.data(folder, name)
            for i, name in enumerate(expected)}
    checks.eq("the host's key", ctx.prefix.read_key(), want)


def non_archive_responses(scratch):
    """What servers send in place of the archive, each with status 200 and its whole
    body: (name, body, Content-Type, Content-Encoding). Made with zip and gzip."""
    src = os.path.join(scratch, "responses")
    os.mkdir(src)
    with open(os.path.join(src, "Summary.js"), "wb") as f:
        f.write(random.Random(18).randbytes(200000))
    subprocess.run(["zip", "-q", "-0", "whole.zip", "Summary.js"], cwd=src, check=True)
    # zip -s: the first part (.z01) is what a server holding only that part sends.
    subprocess.run(["zip", "-q", "-0", "-s", "64k", "split.zip", "Summary.js"], cwd=src,
                   check=True)

    def read(name):
        with open(os.path.join(src, name), "rb") as f:
            return f.read()
    whole = read("whole.zip")
    page = b"<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>\n"
    return [
        ("an HTML page", page, "text/html; charset=utf-8", None),
        ("the archive gzip-encoded", gzip.compress(whole, mtime=0), "application/zip", "gzip"),
        ("an empty body", b"", "application/zip", None),
        ("the first part of a split archive", read("split.z01"), "application/zip", None),
        # A self-extractor's stub put in front without `zip -A`: every offset is off.
        ("an archive behind an unadjusted stub", b"\x7f" * 4096 + whole, "application/zip",
         None),
    ]


def case_non_archive_responses(ctx, checks):
    """Each response in place of the archive is a failed transfer: the box on the
    Download page says what came, the page stays with Cancel only, nothing is made
    in Documents, and Cancel ends the program with status 0, the archive removed."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    for name, body, content_type, encoding in non_archive_responses(ctx.scratch):
        ctx.server.body, ctx.server.content_type = body, content_type
        ctx.server.content_encoding = encoding
        ctx.server.requests.clear()
        came = "(What came: %d bytes, Content-Type: %s%s)" % (
            len(body), content_type, ", Content-Encoding: " + encoding if encoding else "")
        run = run_wizard(ctx, ["page:107", "click:next", "page:108", "box:" + came,
                               "page:108", "buttons:cancel", "dump", "click:cancel",
                               "waitexit"])
        sub = Checks()
        expect_clean_exit(ctx, sub, run)
        sub.eq("the box", [l for l in run.lines if l.startswith("box|")],
               ["box|LWScriptInstaller|" + NOT_AN_ARCHIVE_TEXT + came])
        sub.eq("the page after the box", run.state(108).get("buttons"), "cancel")
        sub.eq("what Documents holds", entries(ctx.prefix.documents), [])
        sub.eq("the host's key", ctx.prefix.read_key(), THEIRS)
        checks.failures += ["%s: %s" % (name, f) for f in sub.failures]


def unholdable_name_archives(scratch):
    """The library with an entry named aux.js, which Windows cannot hold, beside it:
    (producer, archive bytes), from Info-ZIP zip (a real file of that name here) and
    from Python's zipfile."""
    import io
    import zipfile
    _, zipped = make_archive(os.path.join(scratch, "unholdable"), {"aux.js": b"// aux\n"})
    made = io.BytesIO()
    with zipfile.ZipFile(made, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, body in sorted(dict(LIBRARY, **{"aux.js": b"// aux\n"}).items()):
            z.writestr(rel, body)
    return [("Info-ZIP zip", zipped), ("Python's zipfile", made.getvalue())]


def case_unholdable_name_refused(ctx, checks):
    """An archive holding aux.js is a failed transfer on the Download page whose box
    names the entry and why; the page stays with Cancel only, nothing is made in
    Documents, and Cancel ends with status 0, the archive removed."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    for producer, body in unholdable_name_archives(ctx.scratch):
        ctx.server.body = body
        ctx.server.requests.clear()
        run = run_wizard(ctx, ["page:107", "click:next", "page:108",
                               "box:Archive entry: aux.js", "page:108", "buttons:cancel", "dump",
                               "click:cancel", "waitexit"])
        sub = Checks()
        expect_clean_exit(ctx, sub, run)
        sub.eq("the box", [l for l in run.lines if l.startswith("box|")],
               ["box|LWScriptInstaller|The archive holds a name this system cannot hold."
                "\\r\\nArchive entry: aux.js (a reserved device name)"])
        sub.eq("the page after the box", run.state(108).get("buttons"), "cancel")
        sub.eq("what Documents holds", entries(ctx.prefix.documents), [])
        sub.eq("the host's key", ctx.prefix.read_key(), THEIRS)
        checks.failures += ["%s: %s" % (producer, f) for f in sub.failures]


def case_documents_absent(ctx, checks):
    """The prefix's Documents folder deleted: proposed all the same, made by Next, taken
    away with the rest by Cancel."""
    os.rmdir(ctx.prefix.documents)
    try:
        run = run_wizard(ctx, ["page:107", "click:next", "page:109", "dump", "click:next",
                               "page:110", "dump", "click:cancel", "waitexit"])
        expect_clean_exit(ctx, checks, run)
        checks.eq("message boxes", [l for l in run.lines if l.startswith("box|")], [])
        proposal = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, time.strftime("%Y-%m-%d"))
        checks.eq("the Folder page's proposal", run.state(109).get("text1002"), proposal)
        checks.true("the archive was unpacked and listed", run.items() != [], run.transcript())
        checks.true("Documents is gone again after the cancel",
                    not os.path.lexists(ctx.prefix.documents), ctx.prefix.documents)
    finally:
        os.makedirs(ctx.prefix.documents, exist_ok=True)


def case_arguments_change_nothing(ctx, checks):
    """The program takes no command-line arguments: a run given some, another
    program's options and a file among them, installs as a run without any."""
    return case_start_to_finish(ctx, checks, arguments=[
        "-platform", "bogus", "/S", "/D=C:\\elsewhere", "--help", "C:\\LWScript.zip"])


# ---- The session's end, the display lost, the focus after a box ----

BOX_TITLE = "^LWScriptInstaller$"


def press_in(title, *keys):
    """Keys as press() sends them, into the window titled `title` (a message box)."""
    def act():
        print("keys|%s|%s" % (title, " ".join(keys)))
        deadline = time.monotonic() + 60
        while True:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
            windows = r.stdout.decode().split()
            if windows:
                break
            if time.monotonic() >= deadline:
                raise CaseFailed("no window titled %s on the screen" % title)
            time.sleep(0.05)
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[-1]], check=True,
                       timeout=30)
        subprocess.run(["xdotool", "key", "--delay", "100"] + list(keys), check=True,
                       timeout=60)
    return act


def end_session(ctx):
    """Logs the session off as Windows does, by Wine's own means: WM_QUERYENDSESSION and
    WM_ENDSESSION to every top-level window, then the processes are ended."""
    started = time.monotonic()
    try:
        status, _, err = run_wine([ctx.args.wine, "wineboot", "--end-session"],
                                  ctx.prefix.env(), timeout=60)
        print("the session ended in %.2f s" % (time.monotonic() - started))
    except subprocess.TimeoutExpired:
        ps = subprocess.run(["ps", "-eo", "pid,stat,args"], stdout=subprocess.PIPE).stdout
        raise CaseFailed("wineboot --end-session did not end; Wine's processes:\n" + "\n".join(
            l for l in ps.decode(errors="replace").splitlines() if ".exe" in l.lower()))
    if status != 0:
        raise CaseFailed("wineboot --end-session failed (%d): %s" % (status, err))


TO_FINISH = FULL_RUN_TO_SCRIPTS + ["check:" + OFFERED[1], "click:next", "page:112"]
# On the Scripts page with a script registered: Back from the Finish page.
TO_SCRIPTS_REGISTERED = TO_FINISH + ["click:back", "page:110", "buttons:next,cancel"]


def installed(ctx):
    """The folder and the key a finished run leaves: (Documents' tree, key)."""
    date = time.strftime("%Y-%m-%d")
    folder = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, date)
    tree = {"LWScript": "<dir>", "LWScript/" + date: "<dir>"}
    tree.update({"LWScript/%s/%s" % (date, k): v for k, v in tree_of(ctx.library).items()})
    key = dict(THEIRS)
    key["Script2"] = ctx.prefix.data(folder, OFFERED[1])
    return tree, key


def case_session_end(ctx, checks):
    """The session ends (log off) on each page after Start: the system ends the process
    right after WM_ENDSESSION, so all of the program's end happens inside it. The run is
    undone as by Cancel, also with a transfer in progress and with values registered,
    and the temporary archive is gone; on the Finish page the installation stays."""
    archive = ctx.server.body
    to_download = ["page:107", "click:next", "page:108"]
    table = [
        # name, steps, what the server does ("held": the transfer stops part way),
        # installed afterwards
        ("Download, during the transfer", to_download, "held", False),
        # The worker waits for its box, which the session's end cannot wait for.
        ("Download, a failed transfer's box open", to_download + ["seebox:" + NOT_FOUND_TEXT],
         404, False),
        ("Folder", ["page:107", "click:next", "page:109", "focus:1002"], 200, False),
        ("Scripts, a script registered", TO_SCRIPTS_REGISTERED, 200, False),
        ("Finish", TO_FINISH + ["focus:finish"], 200, True),
    ]
    for name, steps, serve, stays in table:
        held = serve == "held"
        ctx.prefix.clean()
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        ctx.server.requests.clear()
        ctx.server.body = os.urandom(200000) if held else archive
        ctx.server.hold = threading.Event() if held else None
        ctx.server.status = 404 if serve == 404 else 200
        partial = []

        def then():
            if held:
                partial.append(held_archive_size(ctx))
            end_session(ctx)
        try:
            run = run_wizard(ctx, steps, between=[then])
        finally:
            if ctx.server.hold is not None:
                ctx.server.hold.set()
            ctx.server.hold = None
        sub = Checks()
        expect_clean_exit(ctx, sub, run)
        if held:
            sub.true("a partial archive was written before the session ended",
                     0 < partial[0] < len(ctx.server.body), repr(partial))
        tree, key = installed(ctx) if stays else ({}, THEIRS)
        sub.eq("what Documents holds", tree_of(ctx.prefix.documents), tree)
        sub.eq("the host's key", ctx.prefix.read_key(), key)
        checks.failures += ["%s: %s" % (name, f) for f in sub.failures]
    ctx.server.body, ctx.server.status = archive, 200


def case_keys_focus_after_failed_transfer(ctx, checks):
    """A 404: the worker's box, answered by Enter, gives the focus back to the page
    (its progress bar), and Escape then cancels the run."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    ctx.server.status = 404
    run = run_wizard(ctx,
                     ["page:107", "focus:next"], press("Return"),
                     ["page:108", "seebox:" + NOT_FOUND_TEXT], press_in(BOX_TITLE, "Return"),
                     ["nobox", "page:108", "buttons:cancel", "focus:1001"], press("Escape"))
    expect_clean_exit(ctx, checks, run)
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


class OwnDisplay:
    """An Xvfb of the case's own, for the program and the driver, so that the case can
    end it under the program while the suites' display goes on."""

    def __enter__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp", "-screen", "0",
             "1024x768x24"], pass_fds=(write,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # written once it accepts clients
        if not number:
            self.server.kill()
            raise CaseFailed("Xvfb did not start")
        self.saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = ":" + number
        return self

    def end(self):
        self.server.kill()
        self.server.wait()

    def __exit__(self, *exc):
        if self.server.poll() is None:
            self.end()
        if self.saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.saved


def case_display_lost(ctx, checks):
    """The X server ends under the program on the Scripts page (a script registered)
    and on the Finish page: the process ends at once with status 1, never hanging.
    Wine's X driver leaves it to Xlib's own I/O error handler, which ends the process
    with the C library's exit(1) on the Unix side: no Windows code of the process runs
    any more (no exit routine, no DLL or TLS detach, no window message), so the
    archive, the folder and the values of an unfinished run stay, and only another
    process could undo them. On the Finish page the installation stays, as it should."""
    for name, steps, finished in [("Scripts", TO_SCRIPTS_REGISTERED, False),
                                  ("Finish", TO_FINISH + ["focus:finish"], True)]:
        ctx.prefix.clean()
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        ctx.server.requests.clear()
        ended = []
        with OwnDisplay() as display:
            def lose():
                ended.append(time.monotonic())
                display.end()
            run = run_wizard(ctx, steps, between=[lose])
        print("%s: the process ended %.2f s after the display" %
              (name, time.monotonic() - ended[0]))
        checks.eq(name + ": exit status", run.status, 1)
        print("%s: left behind: the archive %s, Documents %r, the key %r" % (
            name, "stays" if os.path.lexists(ctx.prefix.temp_archive) else "gone",
            entries(ctx.prefix.documents), ctx.prefix.read_key()))
        if finished:
            tree, key = installed(ctx)
            checks.eq(name + ": what Documents holds", tree_of(ctx.prefix.documents), tree)
            checks.eq(name + ": the host's key", ctx.prefix.read_key(), key)


# ---- Links as users meet them: lwarchived with its link options ----

class LinkServer:
    """lwarchived, the tests' archive server built for this machine, serving
    `archive` with `options` (--rate, --jitter, --reset-after, --cuts, --ranges,
    --range-answer) on a port of its own; the case's server on the build's port
    relays each connection to it byte for byte as the bytes come, and a reset as a
    reset. (Not lwarchived on the build's port itself: after the cases before, the
    port's closed connections keep it from binding there for a minute.) Its log
    holds each request's line and headers."""

    def __init__(self, ctx, archive, *options):
        if not ctx.args.link_server or not os.path.isfile(ctx.args.link_server):
            raise CaseFailed("the link cases need --link-server (lwarchived for this machine)")
        self.log = os.path.join(ctx.scratch, "link-requests.log")
        self.process = subprocess.Popen(
            [ctx.args.link_server, "--file", archive, "--port", "0", "--log", self.log] +
            [str(o) for o in options], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        m = re.match(r"^listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.process.kill()
            raise CaseFailed("lwarchived did not start: %r" % line)
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.httpd = ctx.server.httpd
        self.original = self.httpd.RequestHandlerClass
        self.httpd.RequestHandlerClass = relay_to(int(m.group(1)))

    def requests(self):
        if not os.path.isfile(self.log):
            return ""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.httpd.RequestHandlerClass = self.original
        self.process.terminate()
        self.process.wait(timeout=60)


def copy_to_end(source, sink):
    """What `source` sends, into `sink`, then the end of `sink`'s sending side."""
    while True:
        data = source.recv(65536)
        if not data:
            break
        sink.sendall(data)
    sink.shutdown(socket.SHUT_WR)


def relay_to(port):
    class Relay(socketserver.BaseRequestHandler):
        def handle(self):
            client = self.request
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=60)
            except OSError:
                return
            upstream.settimeout(None)

            def requests():
                try:
                    copy_to_end(client, upstream)
                except OSError:
                    pass

            threading.Thread(target=requests, daemon=True).start()
            try:
                copy_to_end(upstream, client)
            except ConnectionResetError:
                # The server's reset reaches the program as one: closed with no linger.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            finally:
                upstream.close()
    return Relay


def link_archive(ctx, data_bytes):
    """The library with a data file of random bytes that gives the transfer its
    length, zipped by Info-ZIP; the path of the archive."""
    ctx.library, _ = make_archive(os.path.join(ctx.scratch, "link"),
                                  {"Examples/Data.bin": os.urandom(data_bytes)})
    return os.path.join(ctx.scratch, "link", "LWScript.zip")


def expect_nothing_left(ctx, checks, run):
    checks.eq("exit status", run.status, 0)
    checks.true("the temporary archive is gone after exit",
                not os.path.lexists(ctx.prefix.temp_archive), ctx.prefix.temp_archive)
    checks.eq("what Documents holds", entries(ctx.prefix.documents), [])
    checks.eq("the host's key", ctx.prefix.read_key(), THEIRS)


def escape_at_rate_case(rate, data_bytes, escape_at):
    """At `rate` bytes a second (sent unevenly), Escape once `escape_at` bytes are in
    the temporary archive: the process ends promptly with status 0 and nothing of
    the run stays."""
    def case(ctx, checks):
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        archive = link_archive(ctx, data_bytes)
        seen = {}

        def escape():
            deadline = time.monotonic() + 60
            while archive_size(ctx) < escape_at and time.monotonic() < deadline:
                time.sleep(0.01)
            seen["had"] = archive_size(ctx)
            seen["escape"] = time.monotonic()
            seen["waited"] = seen["escape"] - (deadline - 60)
            press("Escape")()
            # What the wizard shows when it has not ended well after Escape.
            program_gone = time.monotonic() + 30
            while os.path.lexists(ctx.prefix.temp_archive) and time.monotonic() < program_gone:
                time.sleep(0.05)
            if os.path.lexists(ctx.prefix.temp_archive):
                _, out, _ = run_wine([ctx.args.wine, ctx.args.driver, "--timeout", "5", "dump"],
                                     ctx.prefix.env())
                seen["after"] = out.strip()

        with LinkServer(ctx, archive, "--rate", rate, "--jitter", 20):
            run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                             ["page:108", "buttons:cancel"], escape)
            exited = time.monotonic() - seen["escape"]
        if "after" in seen:
            print("30 s after Escape the archive was still there; the wizard:\n" +
                  seen["after"])
        print("Escape at %d of %d bytes in the archive (%.1f s after the Download page): "
              "the process ended %.3f s later"
              % (seen["had"], os.path.getsize(archive), seen["waited"], exited))
        expect_nothing_left(ctx, checks, run)
        checks.true("Escape came part way", 0 < seen["had"] < os.path.getsize(archive),
                    repr(seen))
        # Loose: a bound that only a wait for the rest of the body would break.
        checks.true("the process ended within 5 s of Escape", exited < 5, "%.3f s" % exited)
    return case


def reset_resumed_case(fraction):
    """The connection is reset after `fraction` of the archive: the rest is asked for
    with a range under the first response's validator, and the run goes on by keys
    to Finish with the files installed byte for byte."""
    def case(ctx, checks):
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        archive = link_archive(ctx, 1 << 20)
        with open(archive, "rb") as f:
            served = f.read()
        cut = int(len(served) * fraction)
        got = {}

        def at_folder_page():
            with open(ctx.prefix.temp_archive, "rb") as f:
                got["archive"] = f.read()

        with LinkServer(ctx, archive, "--ranges", "--reset-after", cut, "--cuts", 1,
                        "--rate", 1 << 20, "--jitter", 20) as server:
            run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                             ["page:109", "focus:1002"], at_folder_page, press("Return"),
                             ["page:110", "focus:1004", "items:" + ",".join(OFFERED)],
                             press("space"), ["checked:" + FIRST_OFFERED], press("Return"),
                             ["page:112", "focus:finish"], press("Return"))
            log = server.requests()
        checks.eq("exit status", run.status, 0)
        checks.true("the temporary archive at the Folder page is the served one",
                    got.get("archive") == served,
                    "%d of %d bytes" % (len(got.get("archive", b"")), len(served)))
        checks.eq("message boxes", [l for l in run.lines if l.startswith("box|")], [])
        ranges = re.findall(r"(?im)^range: *bytes=(\d+)-", log)
        checks.true("the rest was asked for once, from the bytes received",
                    len(ranges) == 1 and 0 < int(ranges[0]) <= cut, log)
        checks.true("under the first response's validator",
                    re.search(r"(?im)^if-range: *\S", log) is not None, log)
        folder_win = "%s\\LWScript\\%s" % (ctx.prefix.win_documents, time.strftime("%Y-%m-%d"))
        expect_unpacked(ctx, checks, ctx.prefix.unix_path(folder_win), "Finish")
        want = dict(THEIRS)
        want["Script2"] = ctx.prefix.data(folder_win, FIRST_OFFERED)
        checks.eq("the host's key", ctx.prefix.read_key(), want)
        checks.true("the temporary archive is gone after exit",
                    not os.path.lexists(ctx.prefix.temp_archive), ctx.prefix.temp_archive)
    return case


def case_keys_range_answered_with_200(ctx, checks):
    """The connection is reset half way and the server answers the range with 200 and
    the whole file: the transfer fails with the reset's own text in the page's box,
    Enter answers it, Escape cancels, and nothing stays."""
    ctx.prefix.reset_key(THEIRS, ctx.scratch)
    archive = link_archive(ctx, 1 << 20)
    with LinkServer(ctx, archive, "--ranges", "--reset-after", os.path.getsize(archive) // 2,
                    "--cuts", 1, "--range-answer", 200) as server:
        run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                         ["page:108", "seebox:"], press_in(BOX_TITLE, "Return"),
                         ["nobox", "page:108", "buttons:cancel"], press("Escape"))
        log = server.requests()
    text = run.line("box|").split("|", 2)[-1]
    checks.true("the box says the connection broke, as without a range",
                re.search(r"connection|reset|closed", text, re.I) is not None, text)
    checks.true("the box says nothing of the range's answer", "200" not in text, text)
    checks.eq("requests with a range", len(re.findall(r"(?im)^range:", log)), 1)
    expect_nothing_left(ctx, checks, run)


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
PROXY_TEXT = ("The proxy server asks for a user name and password, and none was given or "
              "it refused them (407 Proxy Authentication Required).")
PROXY_SECRET = "s3cr3t-Pa55"


def proxy_case(credential):
    """Through the real squid with basic authentication, named in the system's proxy
    settings (loopback proxied too: the test's server is on it; Wine reads the
    environment's no_proxy in place of the bypass list, so it is unset). With the
    credential saved for the proxy in this user's Credential Manager the archive
    comes through squid and the run reaches the Folder page; without one the page's
    box says in words that the proxy wants a password. Either way Escape then ends the
    run with nothing left, and the password is in none of the program's output or
    files."""
    def case(ctx, checks):
        ctx.prefix.reset_key(THEIRS, ctx.scratch)
        squid = Squid(PROXY_SECRET)
        address = squid.address
        saved = []
        try:
            for name, kind, data in [("ProxyEnable", "REG_DWORD", "1"),
                                     ("ProxyServer", "REG_SZ", address),
                                     ("ProxyOverride", "REG_SZ", "<-loopback>")]:
                ctx.prefix.cmd_output(["reg", "add", INTERNET_SETTINGS, "/v", name, "/t", kind,
                                       "/d", data, "/f"])
                saved.append(name)
            if credential:
                # Its own lwdrive, whose output (the step echoed) is not the run's.
                status, _, err = run_wine([ctx.args.wine, ctx.args.driver, "credential:%s=lw:%s"
                                           % (address, PROXY_SECRET)], ctx.prefix.env())
                if status != 0:
                    raise CaseFailed("the credential was not saved: " + err)
            output = os.path.join(ctx.scratch, "program-output")
            unset = {"no_proxy": None, "NO_PROXY": None}
            if credential:
                run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                                 ["page:109", "focus:1002"], press("Escape"),
                                 env_changes=unset, output=output)
                checks.true("the archive came through squid",
                            any(re.search(r"(?im)^via: .*squid", h) for h in ctx.server.headers),
                            repr(ctx.server.headers))
            else:
                run = run_wizard(ctx, ["page:107", "focus:next"], press("Return"),
                                 ["page:108", "seebox:" + PROXY_TEXT],
                                 press_in(BOX_TITLE, "Return"),
                                 ["nobox", "page:108", "buttons:cancel"], press("Escape"),
                                 env_changes=unset, output=output)
                checks.eq("requests that reached the server", ctx.server.requests, [])
            expect_nothing_left(ctx, checks, run)
            with open(output, "rb") as f:
                checks.true("the password is not in the program's output",
                            PROXY_SECRET.encode() not in f.read())
            for folder in (ctx.prefix.documents, os.path.dirname(ctx.prefix.temp_archive),
                           ctx.cwd):
                for base, _, files in os.walk(folder):
                    for name in files:
                        path = os.path.join(base, name)
                        with open(path, "rb") as f:
                            checks.true("the password is not in " + path,
                                        PROXY_SECRET.encode() not in f.read())
        finally:
            if credential and saved:
                run_wine([ctx.args.wine, ctx.args.driver, "nocredential:" + address],
                         ctx.prefix.env())
            for name in saved:
                ctx.prefix.cmd_output(["reg", "delete", INTERNET_SETTINGS, "/v", name, "/f"],
                                      check=False)
            squid.stop()
    return case


CASES = {
    "arguments-change-nothing": case_arguments_change_nothing,
    "keys-start-to-finish": case_keys_start_to_finish,
    "keys-enter-nothing-checked": case_keys_enter_nothing_checked,
    "keys-escape-during-download": case_keys_escape_during_download,
    "keys-escape-during-slow-download": case_keys_escape_during_slow_download,
    "keys-escape-on-each-page": case_keys_escape_on_each_page,
    "start-to-finish": case_start_to_finish,
    "cancel-on-scripts-page": case_cancel_on_scripts_page,
    "cancel-on-start-page": case_cancel_on_start_page,
    "fatal-after-download": case_fatal_after_download,
    "cancel-during-download": case_cancel_during_download,
    "two-registrations-cancel-on-finish": case_two_registrations_cancel_on_finish,
    "download-404": case_download_404,
    "relative-folder": case_relative_folder,
    "second-instance-refused": case_second_instance_refused,
    "existing-folder-refused-next": existing_folder_case(False),
    "folder-too-long": case_folder_too_long,
    "folder-on-a-small-drive": case_folder_on_a_small_drive,
    "existing-folder-accepted-next": existing_folder_case(True),
    "name-order": case_name_order,
    "non-archive-responses": case_non_archive_responses,
    "unholdable-name-refused": case_unholdable_name_refused,
    "documents-absent": case_documents_absent,
    "session-end": case_session_end,
    "keys-focus-after-failed-transfer": case_keys_focus_after_failed_transfer,
    "display-lost": case_display_lost,
    "keys-escape-at-8k": escape_at_rate_case(8 << 10, 512 << 10, 16 << 10),
    "keys-escape-at-64k": escape_at_rate_case(64 << 10, 2 << 20, 256 << 10),
    "keys-escape-at-10m": escape_at_rate_case(10 << 20, 64 << 20, 16 << 20),
    "keys-reset-at-30-resumed": reset_resumed_case(0.3),
    "keys-reset-at-90-resumed": reset_resumed_case(0.9),
    "keys-range-answered-with-200": case_keys_range_answered_with_200,
    "keys-proxy-with-password": proxy_case(True),
    "keys-proxy-without-password": proxy_case(False),
}


# ---- Screenshots ----

PAGE_NAMES = {107: "start", 108: "download", 109: "folder", 110: "scripts", 112: "finish"}


def shoot(path):
    """The wizard's window as the screen shows it (with the window manager's frame, if any)."""
    subprocess.run(["import", "-frame", "-window", wizard_window(), path], check=True,
                   timeout=60)


def screenshots(ctx, out, scale):
    """Walks the five pages at `scale` percent and saves each as <out>/<page>-<name>.png."""
    os.makedirs(out, exist_ok=True)
    dpi = 96 * scale // 100
    ctx.prefix.cmd_output(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                           "/t", "REG_DWORD", "/d", str(dpi), "/f"])
    # A folder entry of 300 kB that does not compress, so that the bar is seen part filled.
    _, ctx.server.body = make_archive(os.path.join(ctx.scratch, "large"),
                                      {"Examples/Data.bin": os.urandom(300000)})
    ctx.server.hold = threading.Event()

    def at(page, then=None):
        def step():
            shoot(os.path.join(out, "%d-%s.png" % (page, PAGE_NAMES[page])))
            if then:
                then()
        return step
    try:
        run_wizard(ctx,
                   ["page:107"],
                   ["click:next", "page:108", "sleep:700"],
                   ["page:109"],
                   ["click:next", "page:110", "check:" + OFFERED[0]],
                   ["click:next", "page:112"],
                   ["click:finish", "waitexit"],
                   between=[at(107), at(108, ctx.server.hold.set), at(109), at(110), at(112)])
    finally:
        ctx.server.hold.set()
        ctx.prefix.cmd_output(["reg", "add", r"HKCU\Control Panel\Desktop", "/v",
                               "LogPixels", "/t", "REG_DWORD", "/d", "96", "/f"])
    print("screenshots at %d%% in %s" % (scale, out))


class Context:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--screenshots", metavar="FOLDER",
                        help="instead of a case: save each page as PNG into FOLDER")
    parser.add_argument("--scale", type=int, default=100, help="with --screenshots: 100 or 200")
    parser.add_argument("--program", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--step-timeout", type=int, default=60)
    parser.add_argument("--link-server",
                        help="lwarchived built for this machine, for the link cases")
    args = parser.parse_args()
    if not args.case and not args.screenshots:
        parser.error("give --case or --screenshots")
    # The program runs in a scratch folder of its own.
    args.program, args.driver = os.path.abspath(args.program), os.path.abspath(args.driver)
    name = args.case or "screenshots"

    started = time.monotonic()
    ctx = Context()
    ctx.args = args
    ctx.scratch = tempfile.mkdtemp(prefix="lw-wine-run-")
    ctx.cwd = os.path.join(ctx.scratch, "cwd")
    os.mkdir(ctx.cwd)
    checks = Checks()
    try:
        ctx.prefix = Prefix(args.wine)
        ctx.prefix.clean()
        ctx.library, archive = make_archive(ctx.scratch)
        ctx.server = ArchiveServer(args.url, archive)
        with ctx.server:
            if args.screenshots:
                screenshots(ctx, os.path.abspath(args.screenshots), args.scale)
            else:
                CASES[args.case](ctx, checks)
    except CaseFailed as e:
        checks.failures.append(str(e))
    except Exception:
        checks.failures.append(traceback.format_exc())
    finally:
        shutil.rmtree(ctx.scratch, ignore_errors=True)
        # Nothing left in the shared prefix for the suites after this one (a finished
        # run's installation would be a Documents folder they did not expect).
        if getattr(ctx, "prefix", None):
            try:
                ctx.prefix.clean()
            except OSError as e:
                checks.failures.append("cleaning the prefix: %s" % e)
    elapsed = time.monotonic() - started
    if checks.failures:
        print("FAILED %s (%.1f s)" % (name, elapsed))
        for f in checks.failures:
            print("- " + f)
        return 1
    print("passed %s (%.1f s)" % (name, elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
