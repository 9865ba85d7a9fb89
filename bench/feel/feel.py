#!/usr/bin/python3
"""What the user feels of the download, for both builds, at 8 KiB/s, 64 KiB/s,
1 MiB/s and loopback speed:

  bench/feel/run.sh [--linux-build build-release] [--win-build build-win] [--runs 3]
                    [--rates 8k,64k,1m,max] [--linux-only | --windows-only] [--short]

run.sh gives this script a desktop session of its own (a D-Bus session with the
accessibility bus, tests/desktop/own_session.sh) and, inside it, a display and a
throwaway Wine prefix (tools/run-wine-tests.sh --command). Build first:
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-release
  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && ninja -C build-win

For each link speed the archive is a zip made by Python's zipfile from random bytes
(stored: it does not shrink), sized so that the whole transfer takes about 8 s
(loopback: 256 MiB). A Python server of this script's own, on the build's archive
URL, sends it in pieces (512 B, 4 KiB, 64 KiB every 62.5 ms; at loopback speed 256
KiB pieces back to back) and notes when each piece has gone into the socket.
Per build and speed:
- Cancel to exit, --runs times (median): Enter on the Start page by xdotool (real
  keys through XTEST), Escape 3 s after the first byte went out (at most 40% of the
  whole transfer's time; at loopback speed
  once the bar shows 5%), timed from the start of `xdotool key Escape` (its own few
  milliseconds included) until the process has ended; then whether the temporary archive is gone.
- Bar lag, from the same runs: for each whole percent k of the archive, the time
  between the server sending byte ceil(k/100 * size) and the bar first holding a
  position at or past it. The bar is looked at every 2 ms (Windows: lwdrive sends
  PBM_GETPOS to control 1001 and prints each new position, timed here on arrival)
  or every 5 ms (Linux: the bar's value through AT-SPI, whole percents: the
  sample points are the percent boundaries so that the figure is exact to the
  polling). What this measures is the position the bar holds; it is painted on the
  next frame (30 ms on Linux, 16 ms on Windows), which the figure leaves out.
- The baseline: Escape on the Start page, no transfer, to the process's end.
- One whole transfer: Enter to the Folder page, and whether the temporary archive
  is then byte-identical to the served one; then Escape.
- curl's own time for the same transfer from the same server.
Prints a table. A run that fails or does not end within its deadline ends the
script with status 1 and says why. --short: one run, 64 KiB/s and loopback only,
smaller archives (for the test command).
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from benchlib import DEADLINE, Failure, ZipHandler, cache_value, make_archive, serve  # noqa: E402

TITLE = "Lumenwright Scripts Installer"
PIECE_INTERVAL = 1 / 16


# ---- The archive and the server ----


class Link:
    """What one link speed serves, and the log of the transfer in progress."""

    def __init__(self, name, rate, size):
        self.name, self.rate, self.size = name, rate, size
        self.body = make_archive(size)
        self.piece = max(512, rate // 16) if rate else 256 * 1024
        self.reset()

    def reset(self):
        self.log = []  # (monotonic time the piece was in the socket, bytes sent by then)
        self.first = threading.Event()


def serve_links(port, path, state):
    """The server of state["link"]'s archive at `path`, in pieces at its rate."""
    class Handler(ZipHandler):
        def do_GET(self):
            link = state["link"]
            if urllib.parse.urlsplit(self.path).path != path or link is None:
                self.send_error(404)
                return
            self.start_zip(link.size)
            self.wfile.flush()
            # This request's own log and signal: a later run resets the link's.
            log, first = link.log, link.first
            view = memoryview(link.body)
            start = time.monotonic()
            try:
                for n, at in enumerate(range(0, link.size, link.piece)):
                    if link.rate:
                        wait = start + n * PIECE_INTERVAL - time.monotonic()
                        if wait > 0:
                            time.sleep(wait)
                    self.wfile.write(view[at:at + link.piece])
                    log.append((time.monotonic(), min(at + link.piece, link.size)))
                    first.set()
            except OSError:
                pass  # the program went away

    return serve(port, Handler)


def lags(link, shown):
    """Seconds from each percent boundary's byte going out to the bar holding it;
    `shown` is [(time, bytes the bar holds at least)]. Only boundaries that went out."""
    out = []
    for k in range(1, 101):
        n = -(-k * link.size // 100)
        sent = next((t for t, end in link.log if end >= n), None)
        seen = next((t for t, b in shown if b >= n), None)
        if sent is not None and seen is not None:
            out.append(max(0.0, seen - sent))
    return out


def curl_time(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-w",
                          "%{time_total}", url], capture_output=True, text=True,
                         timeout=DEADLINE)
    if out.returncode != 0:
        raise Failure("curl failed (%d): %s" % (out.returncode, out.stderr))
    return float(out.stdout)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True, timeout=30)


def wizard_window():
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                           capture_output=True, text=True, timeout=30)
        if r.stdout.split():
            return r.stdout.split()[-1]
        time.sleep(0.05)
    raise Failure("no window of the wizard on the screen")


def focus_and_enter():
    subprocess.run(["xdotool", "windowfocus", "--sync", wizard_window()], check=True,
                   timeout=30)
    key("Return")


def wait_until(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.01)


def escape_to_exit(result, hang, *processes):
    """Escape, timed from the start of the key until each of `processes` (the
    program first) has ended; `hang` is the failure if they do not."""
    pressed = result.pressed = time.monotonic()
    key("Escape")
    try:
        for p in processes:
            p.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired as e:
        raise Failure(hang) from e
    result.exit_after = time.monotonic() - pressed
    result.status = processes[0].returncode


def escape_on_start_page(program, result):
    """The baseline: Escape with no transfer, to the process's end."""
    subprocess.run(["xdotool", "windowfocus", "--sync", wizard_window()], check=True,
                   timeout=30)
    escape_to_exit(result, "the program did not end after Escape on the Start page", program)


class Result:
    def __init__(self):
        self.exit_after = None  # seconds from Escape to the process's end
        self.status = None
        self.gone = None  # the temporary archive after exit
        self.lags = []
        self.full = None  # seconds from Enter to the Folder page
        self.identical = None
        self.note = ""
        self.sent = 0
        # Windows: from Escape until the process had ended as Windows programs see it
        # (lwdrive's wait on its handle), before the Unix process's own end.
        self.windows_exit = None


def escape_when(link, bar_at, cancel):
    """True once it is time for Escape: 3 s after the first byte (loopback: 5%)."""
    if not link.first.is_set() or not link.log:
        return False
    if link.rate:
        # A short archive (--short) is cancelled at 40% of its time instead.
        return time.monotonic() - link.log[0][0] >= min(3.0, 0.4 * link.size / link.rate)
    return bar_at() >= link.size // 20


# ---- Linux: the build's program on the display, its bar read through AT-SPI ----

class LinuxSide:
    name = "Linux"

    def __init__(self, build, scratch):
        # The screen reader test's reading of the tree; it needs Debian's
        # python3-pyatspi (the system's Python), which only this side does.
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "desktop"))
        import atspi_tree
        self.tree = atspi_tree
        self.program = os.path.join(build, "LWScriptInstaller")
        if not os.path.isfile(self.program):
            raise Failure("missing %s: build it first" % self.program)
        self.url = cache_value(build, "LWSCRIPT_ARCHIVE_URL")
        self.scratch = scratch

    def first(self, app, role):
        return next((acc for acc in self.tree.walk(app) if acc.getRoleName() == role), None)

    def run(self, link, full):
        home = self.home = tempfile.mkdtemp(dir=self.scratch)
        for d in (".config", "tmp", "Documents"):
            os.makedirs(os.path.join(home, d))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   TMPDIR=os.path.join(home, "tmp"), QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", no_proxy="127.0.0.1,localhost")
        env.pop("XDG_DOCUMENTS_DIR", None)
        program = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = Result()
        try:
            self.drive(program, link, full, result)
            archives = glob.glob(os.path.join(home, "tmp", "*", "LWScript.zip"))
            result.gone = not archives
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            shutil.rmtree(home, ignore_errors=True)
        return result

    def drive(self, program, link, full, result):
        deadline = time.monotonic() + DEADLINE
        app = None
        while app is None:
            if time.monotonic() > deadline or program.poll() is not None:
                raise Failure("the Linux program did not show on the accessibility bus")
            self.tree.drain()
            app = self.tree.application(program.pid)
            time.sleep(0.05)
        if link is None:
            escape_on_start_page(program, result)
            return
        focus_and_enter()
        link.enter = time.monotonic()
        # The Download page is made when it is first shown.
        bar = None
        while bar is None:
            if time.monotonic() > deadline:
                raise Failure("the Linux program showed no progress bar")
            self.tree.drain()
            try:
                bar = self.first(app, "progress bar")
            except Exception:  # the tree changes while the page comes
                bar = None
        value = bar.queryValue()
        found = time.monotonic()
        shown = []

        def bar_at():
            return shown[-1][1] if shown else 0

        folder = None
        while True:
            if time.monotonic() > deadline:
                raise Failure("the Linux run did not end (%d bytes sent)" %
                              (link.log[-1][1] if link.log else 0))
            try:
                percent = int(value.currentValue)
            except Exception:
                break  # the bar is gone: the page changed
            now = time.monotonic()
            at = percent * link.size // 100
            if percent and (not shown or at > shown[-1][1]):
                shown.append((now, at))
            if full:
                if percent >= 100:
                    folder = self.wait_folder(app, deadline)
                    break
            elif escape_when(link, bar_at, result):
                break
            time.sleep(0.005)
        result.lags = lags(link, shown)
        result.note = "bar found %.3f s after Enter" % (found - link.enter)
        if full:
            result.full = folder - link.enter
            archives = glob.glob(os.path.join(self.home, "tmp", "*", "LWScript.zip"))
            if archives:
                with open(archives[0], "rb") as f:
                    result.identical = f.read() == link.body
        result.sent = link.log[-1][1] if link.log else 0
        escape_to_exit(result, "the Linux program did not end after Escape", program)

    def wait_folder(self, app, deadline):
        """The moment the Folder page's folder field shows."""
        while time.monotonic() < deadline:
            self.tree.drain()
            try:
                for acc in self.tree.walk(app):
                    if acc.getRoleName() == "text" and acc.name == "Script folder" and \
                            "showing" in self.tree.states(acc):
                        return time.monotonic()
            except Exception:
                pass
            time.sleep(0.01)
        raise Failure("the Linux program did not reach the Folder page")


# ---- Windows: the build's program under Wine, its bar read by lwdrive ----

class WindowsSide:
    name = "Windows"

    def __init__(self, build, wine, scratch):
        self.wine = wine
        self.program = os.path.join(build, "LWScriptInstaller.exe")
        self.driver = os.path.join(build, "tests", "wine", "runs", "lwdrive.exe")
        for f in (self.program, self.driver):
            if not os.path.isfile(f):
                raise Failure("missing %s: build it first" % f)
        self.url = cache_value(build, "LWSCRIPT_ARCHIVE_URL")
        prefix = os.environ.get("WINEPREFIX")
        if not prefix or not os.path.isdir(os.path.join(prefix, "drive_c")):
            raise Failure("WINEPREFIX must name a throwaway prefix (run through run.sh)")
        temp = subprocess.run([wine, "cmd", "/c", "echo %TEMP%"], capture_output=True,
                              text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
        m = re.match(r"^[Cc]:\\(.*)$", temp.stdout.strip())
        if not m:
            raise Failure("the prefix's TEMP is %r" % temp.stdout)
        self.temp_archive = os.path.join(prefix, "drive_c", *m.group(1).split("\\"),
                                         "LWScript.zip")
        self.scratch = scratch

    def lwdrive(self, *steps):
        return subprocess.Popen([self.wine, self.driver, "--timeout", str(DEADLINE)] +
                                list(steps), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def run(self, link, full):
        if os.path.lexists(self.temp_archive):
            os.remove(self.temp_archive)
        program = subprocess.Popen([self.wine, self.program], cwd=self.scratch,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        result = Result()
        drivers = []
        try:
            first = self.lwdrive("page:107", "focus:next")
            drivers.append(first)
            out, _ = first.communicate(timeout=DEADLINE)
            if first.returncode != 0:
                raise Failure("lwdrive did not see the Start page:\n" + out.decode())
            if link is None:
                watcher = self.lwdrive("pid", "waitexit")
                drivers.append(watcher)
                seen = {}

                def read():
                    for raw in watcher.stdout:
                        seen.setdefault(raw.decode("utf-8", "replace").split("|")[0],
                                        time.monotonic())
                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                # lwdrive has found the wizard once it has said its process.
                wait_until(lambda: "pid" in seen, "lwdrive's start")
                escape_on_start_page(program, result)
                reader.join(DEADLINE)
                if "exit" in seen:
                    result.windows_exit = seen["exit"] - result.pressed
                result.gone = True
                return result
            focus_and_enter()
            link.enter = time.monotonic()
            # The bar step ends at the Folder page, or with "barpage|0" as the wizard
            # closes; the process's end comes from waitexit then.
            watcher = self.lwdrive("page:108", "bar", "waitexit")
            drivers.append(watcher)
            self.drive(program, watcher, link, full, result)
            result.gone = not os.path.lexists(self.temp_archive)
        finally:
            for p in [program] + drivers:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        return result

    def drive(self, program, watcher, link, full, result):
        shown, lines, events = [], [], {}
        done = threading.Event()

        def read():
            for raw in watcher.stdout:
                line = raw.decode("utf-8", "replace").strip()
                now = time.monotonic()
                lines.append(line)
                if line.startswith("bar|"):
                    pos = int(line.split("|")[1])
                    if pos and (not shown or pos > shown[-1][1]):
                        shown.append((now, pos))
                else:
                    events.setdefault(line.split("|")[0], (now, line))
            done.set()

        threading.Thread(target=read, daemon=True).start()

        def bar_at():
            return shown[-1][1] if shown else 0

        deadline = time.monotonic() + DEADLINE
        while True:
            if time.monotonic() > deadline or done.is_set() and "arrived" not in events:
                raise Failure("the Windows run did not go as planned:\n  " +
                              "\n  ".join(lines))
            if full:
                if "barpage" in events:
                    break
            elif escape_when(link, bar_at, result):
                break
            time.sleep(0.002)
        result.lags = lags(link, shown)
        if full:
            if events["barpage"][1] != "barpage|109":
                raise Failure("the Windows run left the Download page for %r" %
                              events["barpage"][1])
            result.full = events["barpage"][0] - link.enter
            if os.path.isfile(self.temp_archive):
                with open(self.temp_archive, "rb") as f:
                    result.identical = f.read() == link.body
        result.sent = link.log[-1][1] if link.log else 0
        escape_to_exit(result, "the Windows program did not end after Escape", program, watcher)
        done.wait(DEADLINE)
        if "exit" in events:
            result.windows_exit = events["exit"][0] - result.pressed
            result.note = "(the Windows process ended %.3f s after Escape)" % result.windows_exit
        exits = [l for l in lines if l.startswith("exit|")]
        result.status = int(exits[-1].split("|")[1]) if exits else program.returncode


LINKS = {  # name: (bytes per second, archive size)
    "8k": ("8 KiB/s", 8 << 10, 64 << 10),
    "64k": ("64 KiB/s", 64 << 10, 512 << 10),
    "1m": ("1 MiB/s", 1 << 20, 8 << 20),
    "max": ("loopback", 0, 256 << 20),
}


def fmt(v, unit=" s"):
    return "-" if v is None else "%.3f%s" % (v, unit)


def measure(side, links, runs):
    parts = urllib.parse.urlsplit(side.url)
    if parts.hostname not in ("127.0.0.1", "localhost"):
        raise Failure("the build's archive URL is not on this machine: %s" % side.url)
    state = {"link": None}
    server = serve_links(parts.port or 80, parts.path, state)
    rows = []
    try:
        idle = [side.run(None, full=False) for _ in range(runs)]
        print("%s no transfer: Escape on the Start page to exit %s" % (
            side.name, " ".join("%.3f s (status %s%s)" % (
                r.exit_after, r.status, "" if r.windows_exit is None else
                ", the Windows process ended at %.3f s" % r.windows_exit) for r in idle)),
            flush=True)
        rows.append((None, idle, None, None))
        for link in links:
            state["link"] = link
            cancels = []
            for i in range(runs):
                link.reset()
                link.enter = time.monotonic()
                r = side.run(link, full=False)
                cancels.append(r)
                print("%s %s cancel run %d: exit %.3f s after Escape (status %s, archive %s),"
                      " %d bar samples, %d of %d bytes sent %s" % (
                          side.name, link.name, i + 1, r.exit_after, r.status,
                          "gone" if r.gone else "LEFT", len(r.lags), r.sent, link.size, r.note),
                      flush=True)
            link.reset()
            link.enter = time.monotonic()
            whole = side.run(link, full=True)
            print("%s %s whole transfer: %.3f s, archive %s" % (
                side.name, link.name, whole.full,
                "identical" if whole.identical else "NOT identical"), flush=True)
            link.reset()
            curl = curl_time(side.url)
            rows.append((link, cancels, whole, curl))
    finally:
        server.shutdown()
        server.server_close()
    return rows


def table(side, rows):
    print()
    print("%s build: link condition x what the user feels" % side.name)
    head = ("link", "archive", "Cancel to exit (median)", "bar lag median / max",
            "whole transfer", "curl", "result", "archive identical")
    widths = (9, 10, 24, 22, 15, 8, 30, 17)
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    failed = False
    for link, cancels, whole, curl in rows:
        exits = [c.exit_after for c in cancels]
        if link is None:
            ok = all(c.status == 0 for c in cancels)
            failed |= not ok
            print("  ".join(str(c).ljust(w) for c, w in zip(
                ("none", "-", "%s [%s]" % (fmt(statistics.median(exits)),
                                           " ".join("%.2f" % e for e in exits)),
                 "(Escape on the Start page)", "-", "-", "status 0" if ok else "status %s" % (
                     [c.status for c in cancels]), "-"), widths)))
            continue
        all_lags = [x for c in cancels + [whole] for x in c.lags]
        ok = all(c.status == 0 and c.gone for c in cancels) and whole.status == 0 and whole.gone
        failed |= not ok or not whole.identical or not all_lags
        cells = (link.name, "%d KiB" % (link.size >> 10),
                 "%s [%s]" % (fmt(statistics.median(exits)),
                              " ".join("%.2f" % e for e in exits)),
                 "%s / %s (%d)" % (fmt(statistics.median(all_lags) if all_lags else None),
                                   fmt(max(all_lags) if all_lags else None), len(all_lags)),
                 fmt(whole.full), fmt(curl),
                 ("status 0, archive gone" if ok else "status %s, archive %s" % (
                     [c.status for c in cancels], [c.gone for c in cancels])) +
                 ("; %d of %d over before Escape" % (
                     sum(c.sent >= link.size for c in cancels), len(cancels))
                  if any(c.sent >= link.size for c in cancels) else ""),
                 "yes" if whole.identical else "NO")
        print("  ".join(str(c).ljust(w) for c, w in zip(cells, widths)))
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linux-build", default="build-release")
    ap.add_argument("--win-build", default="build-win")
    ap.add_argument("--wine", default="wine")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rates", default="8k,64k,1m,max")
    ap.add_argument("--linux-only", action="store_true")
    ap.add_argument("--windows-only", action="store_true")
    ap.add_argument("--short", action="store_true")
    args = ap.parse_args()
    names = args.rates.split(",")
    if args.short:
        args.runs, names = 1, ["64k", "max"]
    links = []
    for n in names:
        if n not in LINKS:
            sys.exit("--rates: one of %s" % ",".join(LINKS))
        label, rate, size = LINKS[n]
        if args.short:
            size = (128 << 10) if rate else (256 << 20)
        links.append(Link(label, rate, size))
    scratch = tempfile.mkdtemp(prefix="lw-feel-")
    failed = False
    try:
        sides = []
        if not args.windows_only:
            sides.append(LinuxSide(os.path.abspath(args.linux_build), scratch))
        if not args.linux_only:
            sides.append(WindowsSide(os.path.abspath(args.win_build), args.wine, scratch))
        results = [(side, measure(side, links, args.runs)) for side in sides]
        for side, rows in results:
            failed |= table(side, rows)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failed:
        sys.exit("feel.py: a run did not end cleanly, left its archive, or showed no bar")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit("feel.py: %s" % e)
