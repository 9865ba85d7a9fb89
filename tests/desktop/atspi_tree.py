"""The accessible tree as AT-SPI gives it, for the scripts that read the wizard
through it (screen_reader_test.py, bench/feel/feel.py). Debian's python3-pyatspi,
with the system's Python."""

import pyatspi
from gi.repository import GLib


def drain():
    """Runs the listeners for the events that have come in."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def application(pid):
    """The accessible application of process `pid` once it has a window, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid and app.childCount:
            return app
    return None


def states(acc):
    return {pyatspi.stateToString(s) for s in acc.getState().getStates()}


def walk(acc):
    """`acc` and every object below it, depth first."""
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)
