#!/usr/bin/env python3
"""64 MiB download: the Windows build under Wine against the Linux build, in one run.

  bench/download-wine/run.sh [--win-build build-win] [--linux-build build-release]
                             [--runs 5] [--bytes 67108864] [--windows-only]
                             [--sends 5000]

run.sh gives this script a display and a throwaway Wine prefix (through
tools/run-wine-tests.sh --command). Each round, interleaved:
- Windows: LWScriptInstaller.exe under Wine, driven by lwdrive (the Wine runs'
  driver): Next on the Start page, timed until the Folder page shows (the archive
  complete and closed, the wizard moved on by itself), then Cancel. The body comes
  from a Python server on the build's archive URL: a zip archive of --bytes bytes
  in all, one stored entry of random bytes, so that the page's check accepts it. The figure ends when lwdrive
  sees the Folder page ("arrived|109"), not after the 150 ms it then lets the page
  settle; lwdrive looks every 50 ms, so each figure carries up to 50 ms of that.
- Linux: bench_download of the Linux build (the page's own worker in a real
  wizard, Next to the Folder page), one run per round.
Also prints what one cross-thread SendMessageW costs under Wine (bench_sendmessage),
the cost the worker paid once per 1 KiB chunk before the bar took its position
without a round trip, and the transfer without the wizard (bench_transfer): WinINet
alone against the layer's read path. Prints the medians and the ratio Windows / Linux.
--windows-only leaves the Linux side out (the test command runs it so, briefly,
in the Wine stage, where no Linux build is at hand). A run that fails or does not
end within two minutes ends with status 1 and says why. Standard library only.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import DEADLINE, Failure, ZipHandler, cache_value, make_archive, serve  # noqa: E402


def serve_archive(port, path, body):
    """The server of `body` at `path`, as fast as it goes."""
    class Handler(ZipHandler):
        def do_GET(self):
            if urllib.parse.urlsplit(self.path).path != path:
                self.send_error(404)
                return
            self.start_zip(len(body))
            view = memoryview(body)
            for at in range(0, len(body), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

    return serve(port, Handler)


def windows_run(args):
    """Seconds from Next on the Start page to the Folder page, or raises."""
    program = subprocess.Popen([args.wine, args.program], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    steps = ["page:107", "click:next", "page:109", "sleep:0", "click:cancel", "waitexit"]
    driver = subprocess.Popen([args.wine, args.driver, "--timeout", str(DEADLINE)] + steps,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    marks = {}
    seen = []
    try:
        for raw in driver.stdout:
            line = raw.decode("utf-8", "replace").strip()
            seen.append(line)
            marks.setdefault(line, time.monotonic())
            if line.startswith("fail|") or line == "step|waitexit":
                break
        if "arrived|109" in marks:
            driver.wait(timeout=DEADLINE)
            program.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired as e:
        raise Failure("the Windows run did not end within %d s: %s" % (DEADLINE, e.cmd)) from e
    finally:
        for p in (driver, program):
            if p.poll() is None:
                p.kill()
    if "step|click:next" not in marks or "arrived|109" not in marks:
        raise Failure("the Windows run did not reach the Folder page:\n  " + "\n  ".join(seen))
    return marks["arrived|109"] - marks["step|click:next"]


def linux_run(args):
    # bench_download bounds its own waits; this one is a last resort.
    out = run([args.bench_download, "1", str(args.bytes)], 4 * DEADLINE)
    m = re.search(r"run 1: worker ([0-9.]+) s, curl ([0-9.]+) s", out)
    if not m:
        raise Failure("bench_download printed no figure:\n" + out)
    return float(m.group(1)), float(m.group(2))


def run(command, timeout=DEADLINE):
    """The command's output; a failure or a hang raises Failure."""
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                             stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        raise Failure("%s did not end within %d s" % (" ".join(command), timeout)) from e
    if out.returncode != 0:
        raise Failure("%s failed (status %d):\n%s%s" % (" ".join(command), out.returncode,
                                                        out.stdout, out.stderr))
    return out.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--win-build", default="build-win")
    ap.add_argument("--linux-build", default="build-release")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--bytes", type=int, default=64 << 20)
    ap.add_argument("--wine", default="wine")
    ap.add_argument("--windows-only", action="store_true")
    ap.add_argument("--sends", type=int, default=5000, help="bench_sendmessage's count")
    args = ap.parse_args()
    args.program = os.path.join(args.win_build, "LWScriptInstaller.exe")
    args.driver = os.path.join(args.win_build, "tests", "wine", "runs", "lwdrive.exe")
    args.sendmessage = os.path.join(args.win_build, "bench", "download-wine",
                                    "bench_sendmessage.exe")
    args.bench_download = os.path.join(args.linux_build, "bench", "download", "bench_download")
    needed = [args.program, args.driver] + ([] if args.windows_only else [args.bench_download])
    for f in needed:
        if not os.path.isfile(f):
            sys.exit("missing %s: build it first (see run.sh)" % f)

    url = urllib.parse.urlsplit(cache_value(args.win_build, "LWSCRIPT_ARCHIVE_URL"))
    if url.hostname not in ("127.0.0.1", "localhost"):
        sys.exit("the Windows build's archive URL is not on this machine: %s" % url.geturl())
    server = serve_archive(url.port or 80, url.path, make_archive(args.bytes))
    try:
        measure(args, url)
    finally:
        server.shutdown()


def measure(args, url):
    if os.path.isfile(args.sendmessage):
        print(run([args.wine, args.sendmessage, str(args.sends)]).rstrip())
    # The transfer without the wizard: WinINet alone, then the layer's read path.
    transfer = os.path.join(os.path.dirname(args.sendmessage), "bench_transfer.exe")
    if os.path.isfile(transfer):
        print(run([args.wine, transfer, url.geturl(), "C:\\users\\Public\\bench.zip"]).rstrip())

    win, lin, curl = [], [], []
    for i in range(args.runs):
        win.append(windows_run(args))
        if args.windows_only:
            print("round %d: Windows build under Wine %.3f s" % (i + 1, win[-1]), flush=True)
            continue
        w, c = linux_run(args)
        lin.append(w)
        curl.append(c)
        print("round %d: Windows build under Wine %.3f s, Linux build %.3f s (curl %.3f s)"
              % (i + 1, win[-1], lin[-1], curl[-1]), flush=True)
    mib = args.bytes / (1 << 20)
    w = statistics.median(win)
    print("download of %.1f MiB (a zip archive), Next to the Folder page, median of %d %s"
          % (mib, args.runs, "rounds" if args.windows_only else "interleaved rounds"))
    print("  Windows build under Wine:  %7.3f s (%.1f MiB/s)" % (w, mib / w))
    if args.windows_only:
        return
    l, c = statistics.median(lin), statistics.median(curl)
    print("  Linux build:               %7.3f s (%.1f MiB/s)" % (l, mib / l))
    print("  curl (Linux):              %7.3f s" % c)
    print("  ratio Windows / Linux:     %7.2f" % (w / l))


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit("bench.py: %s" % e)
