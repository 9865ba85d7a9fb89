#!/usr/bin/env python3
"""Whole runs of the wizard on links as users meet them, by real keys on a real X
display: Escape during a trickle, a slow and a fast link; a body cut by a reset
part way and resumed; a server that answers the range with the whole file; a proxy
that asks for a password.

    tests/desktop/on_xvfb.sh python3 link_runs.py --driver lwdriver --server lwarchived \\
        --reg lwreg [--case NAME]...

The program's code is the test driver's (it fetches from LWTEST_ARCHIVE_URL and runs
no steps of its own but waiting for pages and printing them; its message boxes are
real ones). The server is lwarchived with its link options (--rate, --jitter,
--reset-after, --cuts, --ranges, --range-answer); the proxy is squid from
tools/peers/squid.sh when that is there. Keys go in through XTEST (xdotool). Each
case checks the exit status, the temporary archive, Documents byte for byte and the
host's key as lwreg shows it. Standard library only, and Info-ZIP's zip.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from whole_runs import CaseFailed, Checks, Squid, tree_of  # noqa: E402

# Long enough for a loaded machine; it only turns a hang into a failure.
DEADLINE = 90
TITLE = "^Lumenwright Scripts Installer$"
BOX_TITLE = "^LWScriptInstaller$"
KEY = r"HKCU\Software\Velmora\Lumenwright\Scripts"
THEIRS = '"Mine","/home/mine/Mine.js"'
PROXY_TEXT = ("The proxy server asks for a user name and password, and none was given or "
              "it refused them (407 Proxy Authentication Required).")
SECRET = "s3cr3t-Pa55"


def wait_for(what, predicate, seconds=DEADLINE):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CaseFailed("timed out waiting for " + what)
        time.sleep(0.02)


def xdotool(*args):
    subprocess.run(["xdotool"] + list(args), check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window(title):
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                           capture_output=True, text=True, timeout=60)
        return r.stdout.split()[-1] if r.stdout.split() else None
    return wait_for("a window named " + title, find)


def press(title, *keys):
    """The window gets the input focus, then the keys go in through XTEST as a
    keyboard's do."""
    xdotool("windowfocus", "--sync", window(title))
    xdotool("key", "--delay", "80", *keys)


class World:
    """One case's home (Documents, the store, the temporary folder), archive and
    server."""

    def __init__(self, args, scratch, name, archive_bytes):
        self.args = args
        self.root = os.path.join(scratch, name)
        self.home = os.path.join(self.root, "home")
        self.documents = os.path.join(self.home, "Documents")
        for d in (self.documents, os.path.join(self.home, ".config"),
                  os.path.join(self.home, "tmp")):
            os.makedirs(d)
        self.env = dict(os.environ, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        TMPDIR=os.path.join(self.home, "tmp"), QT_QPA_PLATFORM="xcb",
                        LWTEST_REAL_BOXES="1", no_proxy="127.0.0.1,localhost",
                        NO_PROXY="127.0.0.1,localhost")
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        for name_ in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                      "ALL_PROXY", "XDG_DOCUMENTS_DIR"):
            self.env.pop(name_, None)
        # A library zipped by Info-ZIP: scripts, and a data file of random bytes that
        # gives the transfer its length.
        self.library = os.path.join(self.root, "library")
        files = {"Summary.js": b"// Summary\nfunction summary(d) { return d; }\n",
                 "WordCount.js": "// Wörter zählen\nvar n = 0;\n".encode(),
                 "LWTools.js": b"// helpers\n",
                 "Examples/Data.bin": os.urandom(archive_bytes)}
        for rel, body in files.items():
            path = os.path.join(self.library, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
        self.archive = os.path.join(self.root, "LWScript.zip")
        subprocess.run(["zip", "-q", "-r", "-X", "-0", self.archive] +
                       sorted(os.listdir(self.library)), cwd=self.library, check=True)
        self.size = os.path.getsize(self.archive)
        self.server = None
        self.log = os.path.join(self.root, "requests.log")
        self.reg("add", KEY, "/v", "Script1", "/d", THEIRS, "/f")
        self.key_before = self.reg("query", KEY)

    def reg(self, *args):
        r = subprocess.run([self.args.reg] + list(args), env=self.env, capture_output=True,
                           text=True, timeout=60)
        return r.stdout if r.returncode == 0 else None

    def serve(self, *options):
        self.server = subprocess.Popen(
            [self.args.server, "--file", self.archive, "--port", "0", "--log", self.log] +
            [str(o) for o in options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        line = self.server.stdout.readline()
        m = re.match(r"^listening on (\S+)", line)
        if not m:
            raise CaseFailed("lwarchived did not start: %r" % line)
        self.url = "http://%s/LWScript.zip" % m.group(1)
        threading.Thread(target=self.server.stdout.read, daemon=True).start()

    def requests(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def temp_archive(self):
        found = glob.glob(os.path.join(self.home, "tmp", "*", "LWScript.zip"))
        return found[0] if found else None

    def archive_size(self):
        path = self.temp_archive()
        try:
            return os.path.getsize(path) if path else 0
        except OSError:
            return 0

    def start(self, steps, extra_env=None):
        env = dict(self.env, LWTEST_ARCHIVE_URL=self.url, **(extra_env or {}))
        self.out = []
        self.program = subprocess.Popen([self.args.driver] + steps, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)

        def read():
            for line in self.program.stdout:
                self.out.append(line.rstrip("\n"))
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def line(self, prefix):
        def printed():
            found = next((l for l in self.out if l.startswith(prefix)), None)
            if found is None and self.program.poll() is not None:
                self.reader.join(10)
                found = next((l for l in self.out if l.startswith(prefix)), None)
                if found is None:
                    raise CaseFailed("the program ended (status %d) before printing %s"
                                     % (self.program.returncode, prefix))
            return found
        return wait_for("the program to print " + prefix, printed)

    def finish(self):
        """The exit status, once the process has ended."""
        try:
            status = self.program.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise CaseFailed("the program did not end")
        self.reader.join(10)
        return status

    def stop(self):
        for p in (getattr(self, "program", None), self.server):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


def expect_nothing_left(w, checks, status):
    checks.eq("exit status", status, 0)
    checks.eq("the temporary archive after exit", w.temp_archive(), None)
    checks.eq("what Documents holds", os.listdir(w.documents), [])
    checks.eq("the host's key", w.reg("query", KEY), w.key_before)


# ---- Escape while the bytes come ----

def escape_case(rate, escape_at):
    """Escape once `escape_at` bytes are in the temporary archive: the process ends
    promptly, with status 0, and nothing of the run stays."""
    def case(w, checks):
        w.serve("--rate", rate, "--jitter", 20)
        w.start(["page:107", "dump", "page:108", "dump"])
        w.line("state|page=107")
        press(TITLE, "Return")
        w.line("state|page=108")
        wait_for("%d bytes in the archive" % escape_at, lambda: w.archive_size() >= escape_at)
        had = w.archive_size()
        pressed = time.monotonic()
        press(TITLE, "Escape")
        status = w.finish()
        took = time.monotonic() - pressed
        print("Escape at %d of %d bytes: the process ended %.3f s later" % (had, w.size, took))
        expect_nothing_left(w, checks, status)
        # Loose: the rest of the body would take far longer at these rates.
        checks.true("the process ended within 5 s of Escape", took < 5, "%.3f s" % took)
        checks.true("Escape came before the whole body", had < w.size)
    return case


# ---- A body cut part way ----

def installed_folder(w):
    folders = glob.glob(os.path.join(w.documents, "LWScript", "*"))
    return folders[0] if len(folders) == 1 else None


def resume_case(fraction):
    """The connection is reset after `fraction` of the archive; the program asks for
    the rest with a range under the first response's ETag, and the run goes on by
    keys to Finish with the files installed byte for byte."""
    def case(w, checks):
        cut = int(w.size * fraction)
        w.serve("--ranges", "--reset-after", cut, "--cuts", 1, "--rate", 1 << 20,
                "--jitter", 20)
        w.start(["page:107", "dump", "page:109", "dump", "page:110", "dump", "page:112",
                 "dump"])
        w.line("state|page=107")
        press(TITLE, "Return")
        w.line("state|page=109")
        with open(w.temp_archive(), "rb") as f, open(w.archive, "rb") as g:
            checks.true("the temporary archive is the served one, byte for byte",
                        f.read() == g.read())
        press(TITLE, "Return")
        w.line("state|page=110")
        press(TITLE, "space", "Return")
        w.line("state|page=112")
        press(TITLE, "Return")
        status = w.finish()
        checks.eq("exit status", status, 0)
        boxes = [l for l in w.out if l.startswith("box")]
        checks.eq("message boxes", boxes, [])
        folder = installed_folder(w)
        checks.true("one folder installed", folder is not None, repr(os.listdir(w.documents)))
        if folder:
            checks.eq("the files installed", tree_of(folder), tree_of(w.library))
            checks.true("the checked script registered",
                        os.path.join(folder, "Summary.js") in (w.reg("query", KEY) or ""),
                        w.reg("query", KEY))
        log = w.requests()
        ranges = re.findall(r"(?im)^range: *bytes=(\d+)-", log)
        checks.true("the rest was asked for with a range at the bytes received",
                    len(ranges) == 1 and 0 < int(ranges[0]) <= cut, log)
        checks.true("under the first response's validator", re.search(r"(?im)^if-range: *\S",
                                                                      log) is not None, log)
        checks.eq("the temporary archive after exit", w.temp_archive(), None)
    return case


def range_refused_case(w, checks):
    """The server answers the range with 200 and the whole file: the transfer fails
    with the reset's own text in the page's box; Enter answers it, Escape cancels,
    and nothing stays."""
    w.serve("--ranges", "--reset-after", w.size // 2, "--cuts", 1, "--range-answer", 200)
    w.start(["page:107", "dump", "page:108", "boxopen"])
    w.line("state|page=107")
    press(TITLE, "Return")
    text = w.line("boxopen|")[len("boxopen|"):]
    print("the box: " + text)
    checks.true("the box says the connection broke, as without a range",
                re.search(r"connection|reset|closed", text, re.I) is not None, text)
    checks.true("the box says nothing of the range", "206" not in text and "200" not in text,
                text)
    press(BOX_TITLE, "Return")
    press(TITLE, "Escape")
    status = w.finish()
    checks.true("the rest was asked for once", len(re.findall(r"(?im)^range:", w.requests())) == 1,
                w.requests())
    expect_nothing_left(w, checks, status)


# ---- A proxy that asks for a password ----

# A name no resolver knows (.test is never delegated): only the proxy can reach it.
PROXIED_HOST = "archive.lwscript.test"


def proxy_case(credentials):
    """Through squid with basic authentication: with the user and password in
    http_proxy the run goes to the Folder page; without, the page's box says in words
    that the proxy wants a password. The password is in no output or file."""
    def case(w, checks):
        # The program never sends this machine's addresses or "localhost" to a proxy,
        # and squid passes requests only to this machine: the archive is asked for
        # by a name that only squid resolves, to the server's address.
        w.serve()
        address = "127.0.0.1"
        w.url = w.url.replace(address, PROXIED_HOST, 1)
        proxy = Squid(SECRET, {PROXIED_HOST: address})
        try:
            auth = "lw:%s@" % SECRET if credentials else ""
            env = {"http_proxy": "http://%s%s" % (auth, proxy.address),
                   "no_proxy": "", "NO_PROXY": ""}
            if credentials:
                w.start(["page:107", "dump", "page:109", "dump"], env)
                w.line("state|page=107")
                press(TITLE, "Return")
                w.line("state|page=109")
                checks.true("the archive came through squid",
                            re.search(r"(?im)^via: .*squid", w.requests()) is not None,
                            w.requests())
            else:
                w.start(["page:107", "dump", "page:108", "boxopen"], env)
                w.line("state|page=107")
                press(TITLE, "Return")
                text = w.line("boxopen|")[len("boxopen|"):]
                checks.true("the box says the proxy wants a password", PROXY_TEXT in text, text)
                press(BOX_TITLE, "Return")
            press(TITLE, "Escape")
            status = w.finish()
            expect_nothing_left(w, checks, status)
            out = "\n".join(w.out)
            checks.true("the password is not in the program's output", SECRET not in out)
            for base, _, files in os.walk(w.home):
                for f in files:
                    with open(os.path.join(base, f), "rb") as fh:
                        checks.true("the password is not in " + f,
                                    SECRET.encode() not in fh.read())
        finally:
            proxy.stop()
    return case


CASES = {
    # name: (archive's data file, case)
    "escape-at-8k": (512 << 10, escape_case(8 << 10, 16 << 10)),
    "escape-at-64k": (2 << 20, escape_case(64 << 10, 256 << 10)),
    "escape-at-10m": (64 << 20, escape_case(10 << 20, 16 << 20)),
    "reset-at-30-resumed": (1 << 20, resume_case(0.3)),
    "reset-at-90-resumed": (1 << 20, resume_case(0.9)),
    "range-answered-with-200": (1 << 20, range_refused_case),
    "proxy-with-password": (64 << 10, proxy_case(True)),
    "proxy-without-password": (64 << 10, proxy_case(False)),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--reg", required=True)
    ap.add_argument("--case", action="append", choices=sorted(CASES))
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="lw-link-runs-")
    failed = []
    try:
        for name in args.case or list(CASES):
            size, case = CASES[name]
            checks = Checks()
            started = time.monotonic()
            w = None
            try:
                w = World(args, scratch, name, size)
                case(w, checks)
            except CaseFailed as e:
                checks.failures.append(str(e))
            except Exception:
                checks.failures.append(traceback.format_exc())
            finally:
                if w is not None:
                    w.stop()
                    if checks.failures:
                        checks.failures.append("the program printed:\n  " +
                                               "\n  ".join(getattr(w, "out", [])))
            took = time.monotonic() - started
            if checks.failures:
                failed.append(name)
                print("FAILED %s (%.1f s)" % (name, took))
                for f in checks.failures:
                    print("- " + f)
            else:
                print("passed %s (%.1f s)" % (name, took), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
