#!/usr/bin/python3
"""The wizard as a screen reader meets it: the program's code runs on an X display
with the desktop's accessibility bus (AT-SPI on a D-Bus session of its own), real
keys go in through XTEST, and everything is read back through AT-SPI, as a reader
reads it: what each page shows, which object holds the keyboard focus, the script
list's check boxes and the events a reader speaks from.

    dbus-run-session -- on_xvfb.sh /usr/bin/python3 screen_reader_test.py \
        --driver lwdriver --server lwarchived --version-json res/version.json

Debian's python3-pyatspi (the interpreter is the system's, where pyatspi lives),
at-spi2-core and xdotool.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

import pyatspi
from gi.repository import GLib

from atspi_tree import application, drain, states, walk

FAILURES = []
RUNNING = []  # runs to stop whatever happens
TITLE = "Lumenwright Scripts Installer"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


# ---- Events, as a reader receives them ----
class Events:
    KINDS = ("focus:", "object:state-changed:focused", "object:state-changed:checked",
             "object:property-change:accessible-name")

    def __init__(self, pid):
        self.pid = pid
        self.log = []
        for kind in self.KINDS:
            pyatspi.Registry.registerEventListener(self._on, kind)

    def _on(self, e):
        try:
            if e.source.get_process_id() != self.pid:
                return
            name, role = e.source.name, e.source.getRoleName()
        except Exception:  # the object went away meanwhile
            name, role = "?", "?"
        self.log.append((time.monotonic(), e.type, e.detail1, role, name))

    def mark(self):
        """Where the events of what comes next begin: those already delivered are
        taken first."""
        drain()
        return len(self.log)

    def quiet(self, seconds=0.5, limit=10):
        """Lets events come in until none has for `seconds`: once what a step waited
        for has come, this is how a second event of it would be seen."""
        end = time.monotonic() + limit
        count, since = len(self.log), time.monotonic()
        while time.monotonic() - since < seconds and time.monotonic() < end:
            pump(0.05)
            if len(self.log) != count:
                count, since = len(self.log), time.monotonic()

    def since(self, mark, kind=None):
        return [e for e in self.log[mark:] if kind is None or e[1] == kind]


def pump(seconds):
    """Lets the event listeners run for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)


# Long enough for a loaded machine; it only turns a hang into a failure.
DEADLINE = 60


def poll(predicate, seconds=DEADLINE):
    """Runs the listeners until `predicate` holds: its value, or None at the deadline
    (the checks after it then say what was there instead)."""
    end = time.monotonic() + seconds
    while True:
        try:
            value = predicate()
        except Exception:  # the tree changes under us while pages come and go
            value = None
        if value or time.monotonic() >= end:
            return value or None
        pump(0.05)


def wait_for(predicate, seconds=DEADLINE, what="condition"):
    value = poll(predicate, seconds)
    if not value:
        raise TimeoutError("timed out waiting for " + what)
    return value


# ---- The accessible tree ----
def shown(app):
    """Objects on screen now: the hidden pages and their controls are left out."""
    out = []

    def visit(acc):
        if "showing" not in states(acc):
            return
        out.append(acc)
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                visit(child)

    for i in range(app.childCount):
        visit(app.getChildAtIndex(i))
    return out


def describe(acc):
    return "%s %r" % (acc.getRoleName(), acc.name)


def focused(app):
    """The objects that say they hold the keyboard focus, outermost first."""
    return [describe(a) for a in shown(app) if "focused" in states(a)]


def find(app, role, name=None, showing=True):
    pool = shown(app) if showing else list(walk(app))
    for acc in pool:
        if acc.getRoleName() == role and (name is None or acc.name == name):
            return acc
    return None


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return None


# ---- The program ----
def make_archive(path):
    # Python's zipfile: a real producer. The blob in a subfolder is not listed; it
    # makes the body long enough to hold the transfer half-way.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "Read me.\n")
        z.writestr("Summary.js", "// summary\n")
        z.writestr("WordCount.js", "// word count\n")
        z.writestr("LWTools.js", "// helpers\n")
        z.writestr(zipfile.ZipInfo("Examples/blob.bin"), os.urandom(64 * 1024))


class Run:
    """One run of the program against a server holding the transfer until told, or
    (with `status`) answering with that HTTP status, the program's boxes real."""

    def __init__(self, args, work, name, status=None):
        self.program = None
        self.work = os.path.join(work, name)
        os.makedirs(self.work)
        archive = os.path.join(self.work, "LWScript.zip")
        make_archive(archive)
        self.resume = os.path.join(self.work, "resume")
        serve = ["--file", archive, "--pause-after", "4096", "--resume-file", self.resume]
        if status is not None:
            serve = ["--size", "5000", "--status", str(status)]
        self.server = subprocess.Popen(
            [args.server, "--port", "0"] + serve, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        RUNNING.append(self)
        line = self.server.stdout.readline()
        port = line.strip().rsplit(":", 1)[1]
        home = os.path.join(self.work, "home")
        for d in ("", ".config", "tmp", "Documents"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   TMPDIR=os.path.join(home, "tmp"), QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   LWTEST_ARCHIVE_URL="http://127.0.0.1:%s/LWScript.zip" % port)
        if status is not None:
            env["LWTEST_REAL_BOXES"] = "1"
        self.program = subprocess.Popen([args.driver], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.events = Events(self.program.pid)
        self.app = poll(self._app)
        if not self.app:
            ended = self.program.poll()
            raise TimeoutError("timed out waiting for the program on the accessibility bus; it %s"
                               % ("still runs" if ended is None else "ended with status %d: %r"
                                  % (ended, self.program.stdout.read())))
        self.window = wait_for(self._window, what="the wizard's X window")

    def _app(self):
        return application(self.program.pid)

    def _window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                           capture_output=True, text=True)
        return r.stdout.split()[0] if r.stdout.split() else None

    def keys(self, *keys, window=None):
        # The window (the wizard's unless told) gets the input focus, then the keys go
        # through XTEST as a keyboard's do (keys sent to a window are synthetic
        # events). What they do is for the caller to wait for.
        subprocess.run(["xdotool", "windowfocus", "--sync", window or self.window], check=True,
                       timeout=DEADLINE)
        if keys:
            subprocess.run(["xdotool", "key", "--delay", "80"] + list(keys), check=True,
                           timeout=DEADLINE)

    def holders(self):
        """What holds the focus, without the list's current item (which may hold it
        with the list: the reader's row)."""
        return [h for h in focused(self.app) if not h.startswith(("check box", "list item"))]

    def settle(self, ready):
        """Waits until `ready` holds, then until the events stop coming."""
        poll(ready)
        self.events.quiet()

    def focus_on(self, mark, holder):
        """Waits until `holder` holds the focus and a focus event since `mark` has
        named it; gives the focus events since `mark` once they stop."""
        def ready():
            named = ["%s %r" % (e[3], e[4]) for e in self.events.since(mark, "focus:")]
            return self.holders() == [holder] and holder in named
        self.settle(ready)
        return self.events.since(mark, "focus:")

    def page_text(self, start):
        """Waits for the label that starts with `start` to be shown."""
        def label():
            for acc in shown(self.app):
                if acc.getRoleName() == "label" and acc.name.startswith(start):
                    return acc
            return None
        return wait_for(label, what="the text %r" % start)

    def let_transfer_finish(self):
        open(self.resume, "w").close()

    def stop(self):
        for p in (self.program, self.server):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()

    def finish(self):
        try:
            out, _ = self.program.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.program.kill()
            out, _ = self.program.communicate()
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=10)
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--version-json", required=True)
    args = parser.parse_args()
    with open(args.version_json) as f:
        strings = dict(json.load(f)["stringTables"][0]["strings"])
    version = ".".join(strings["ProductVersion"].split(".")[:2])
    version_line = "%s version %s" % (strings["ProductName"], version)

    work = tempfile.mkdtemp(prefix="lw-reader-")
    arrivals = {}  # page: (focused objects, focus events on arrival)
    # What holds the focus when each page opens.
    expected = {
        "Start": "push button 'Next'",
        "Download": "progress bar 'Download progress'",
        "Folder": "text 'Script folder'",
        "Scripts": "list 'Scripts'",
        "Finish": "push button 'Finish'",
    }

    # ---- A whole run by keys: Enter, Space, Tab, Space, Alt+N, Enter ----
    run = Run(args, work, "whole")
    mark = run.events.mark()
    run.page_text("Press \"Next\" to begin download and install.")
    label = find(run.app, "label", version_line)
    check(label is not None, "Start page: the version line is read as shown: %r" % version_line)
    check(find(run.app, "label", "Version x.y") is None,
          "Start page: the template's placeholder is nowhere to be read")
    if label is not None:
        check(text_of(label) in (None, version_line), "Start page: its text is the one shown")
    run.keys()  # the window takes the keyboard focus
    # The window's own activation comes with the first page: its events are not counted.
    run.settle(lambda: run.holders() == [expected["Start"]])
    arrivals["Start"] = (focused(run.app), run.events.since(mark, "focus:"))

    mark = run.events.mark()
    run.keys("Return")
    run.page_text("Downloading LWScript.zip")
    arrivals["Download"] = (focused(run.app), run.focus_on(mark, expected["Download"]))
    # Enter where the focus is must not cancel the transfer. A Tab after them takes
    # the focus on to Cancel: once it is there, Enter and Space have been handled.
    sentinel = run.events.mark()
    run.keys("Return", "space", "Tab")
    run.focus_on(sentinel, "push button 'Cancel'")
    check(run.holders() == ["push button 'Cancel'"] and run.program.poll() is None
          and find(run.app, "label", "Downloading LWScript.zip"),
          "Download page: Enter and Space leave the transfer running (then Tab reaches "
          "Cancel): %s, focus events %s" % (run.holders(), [
              e[3:] for e in run.events.since(sentinel, "focus:")]))
    name_mark = run.events.mark()
    mark = run.events.mark()
    run.let_transfer_finish()
    run.page_text("Choose a folder to store the script files in.")
    arrivals["Folder"] = (focused(run.app), run.focus_on(mark, expected["Folder"]))
    complete = "Downloading LWScript.zip: Complete"

    def renamed():
        return [e for e in run.events.since(name_mark, "object:property-change:accessible-name")
                if e[4] == complete]
    check(len(poll(renamed) or []) >= 1, "Download page: the status line is renamed %r" % complete)
    status = find(run.app, "label", complete, showing=False)
    check(status is not None, "Download page: the status line reads %r after the transfer"
          % complete)

    mark = run.events.mark()
    run.keys("Return")
    run.page_text("Check the scripts you wish to add to the LW Script menu:")
    arrivals["Scripts"] = (focused(run.app), run.focus_on(mark, expected["Scripts"]))

    scripts = find(run.app, "list", "Scripts")
    check(scripts is not None, "Scripts page: the list is a list named Scripts: %s"
          % [describe(a) for a in shown(run.app)])
    # The rest reads the list whatever its role, so that each fault is told apart.
    scripts = scripts or find(run.app, "tree", "Scripts")

    def rows():
        out = []
        for i in range(scripts.childCount):
            item = scripts.getChildAtIndex(i)
            s = states(item)
            out.append((item.name, item.getRoleName(), "checkable" in s
                        or item.getRoleName() == "check box", "checked" in s))
        return out

    def checked_after(mark, marks, events):
        """Waits until the items' checks read `marks` and `events` checked events
        have come since `mark`; gives those events once they stop coming."""
        run.settle(lambda: [r[3] for r in rows()] == marks
                   and len(run.events.since(mark, "object:state-changed:checked")) >= events)
        return run.events.since(mark, "object:state-changed:checked")

    before = rows()
    check([r[0] for r in before] == ["readme.txt", "Summary.js", "WordCount.js"],
          "Scripts page: the items are read by their file names: %r" % [r[0] for r in before])
    check(all(r[2] and not r[3] for r in before),
          "Scripts page: each item is a check box, not checked: %r" % before)

    mark = run.events.mark()
    run.keys("space")
    checked_events = checked_after(mark, [True, False, False], 1)
    after_space = rows()
    check([r[3] for r in after_space] == [True, False, False],
          "Scripts page: Space checks the current item: %r" % after_space)
    check([(e[2], e[4]) for e in checked_events] == [(1, "readme.txt")],
          "Scripts page: Space sends checked=1 for readme.txt: %r" % checked_events)

    mark = run.events.mark()
    run.keys("Tab")
    run.settle(lambda: run.events.since(mark, "focus:") and run.holders() != [expected["Scripts"]])
    on_check_all = focused(run.app)
    check(on_check_all == ["push button 'Check All'"],
          "Scripts page: after Tab only Check All holds the focus: %r" % on_check_all)
    check(len(run.events.since(mark, "focus:")) == 1, "Scripts page: Tab sends one focus event")

    mark = run.events.mark()
    run.keys("space")
    checked_events = checked_after(mark, [True, True, True], 2)
    after_all = rows()
    check(all(r[3] for r in after_all), "Scripts page: Check All checks every item: %r"
          % after_all)
    check(sorted((e[2], e[4]) for e in checked_events) == [(1, "Summary.js"), (1, "WordCount.js")],
          "Scripts page: Check All sends checked=1 for the two it checked: %r" % checked_events)
    mark = run.events.mark()
    run.keys("space")
    checked_events = checked_after(mark, [False, False, False], 3)
    check(not any(r[3] for r in rows()) and sorted(e[2] for e in checked_events) == [0, 0, 0],
          "Scripts page: Check All again clears them all, with checked=0 each: %r"
          % checked_events)
    mark = run.events.mark()
    run.keys("space")
    checked_after(mark, [True, True, True], 3)

    mark = run.events.mark()
    run.keys("alt+n")
    run.page_text("Installation is complete.")
    arrivals["Finish"] = (focused(run.app), run.focus_on(mark, expected["Finish"]))
    run.keys("Return")
    out = run.finish()
    check("exit|0" in out, "the run ends with Finish: %r" % out.strip().splitlines()[-1:])

    for page, (holders, events) in arrivals.items():
        print("     %-8s focus: %s; focus events: %s" % (page, holders, [e[3:] for e in events]))
        # The list's current item may hold the focus with the list (the reader's row).
        outer = [h for h in holders if not h.startswith(("check box", "list item"))]
        check(outer == [expected[page]], "%s page: one object holds the focus: %s" % (page, holders))
        if page != "Start":  # the window's own activation comes with the first page
            check(len(events) == 1 and "%s %r" % (events[0][3], events[0][4]) == expected[page],
                  "%s page: one focus event, naming it: %s" % (page, [e[3:] for e in events]))

    # ---- Escape from the Download page during the transfer cancels the wizard ----
    run = Run(args, work, "escape")
    run.keys()
    run.settle(lambda: run.holders() == [expected["Start"]])
    mark = run.events.mark()
    run.keys("Return")
    run.page_text("Downloading LWScript.zip")
    # The page is as the user meets it (its focus given) while the server holds the transfer.
    run.focus_on(mark, expected["Download"])
    run.keys("Escape")
    out = run.finish()
    check("exit|0" in out and not os.listdir(os.path.join(run.work, "home", "Documents")),
          "Download page: Escape cancels the wizard during the transfer: %r"
          % out.strip().splitlines()[-1:])

    # ---- A failed transfer's box answered by Enter: the focus is back on the page ----
    run = Run(args, work, "failed", status=404)
    run.keys()
    run.settle(lambda: run.holders() == [expected["Start"]])
    run.keys("Return")
    run.page_text("The server answered 404")

    def box():
        # Titled with the program file's name; the wizard has its own title.
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^LWScriptInstaller$"],
                           capture_output=True, text=True)
        return r.stdout.split()[0] if r.stdout.split() else None
    box_window = wait_for(box, what="the failed transfer's box")
    mark = run.events.mark()
    run.keys("Return", window=box_window)
    run.focus_on(mark, expected["Download"])
    after_box = run.holders()
    check(after_box == [expected["Download"]],
          "Download page: after the failed transfer's box the progress bar holds the focus: %s"
          % after_box)
    run.keys("Escape")
    out = run.finish()
    check("exit|0" in out, "Download page: Escape after the box cancels the wizard: %r"
          % out.strip().splitlines()[-1:])

    if FAILURES:
        print("%d failed" % len(FAILURES))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    try:
        status = main()
    finally:
        for r in RUNNING:
            r.stop()
    sys.exit(status)
