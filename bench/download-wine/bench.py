#!/usr/bin/env python3
"""64 MiB download: the Windows build under Wine against the Linux build, in one run.

  bench/download-wine/run.sh [--win-build build-win] [--linux-build build-release]
                             [--runs 5] [--bytes 67108864]

run.sh gives this script a display and a throwaway Wine prefix (through
tools/run-wine-tests.sh --command). Each round, interleaved:
- Windows: LWScriptInstaller.exe under Wine, driven by lwdrive (the Wine runs'
  driver): Next on the Start page, timed until the Folder page shows (the archive
  complete and closed, the wizard moved on by itself), then Cancel. The body comes
  from a Python server on the build's archive URL. The figure ends when lwdrive
  sees the Folder page ("arrived|109"), not after the 150 ms it then lets the page
  settle; lwdrive looks every 50 ms, so each figure carries up to 50 ms of that.
- Linux: bench_download of the Linux build (the page's own worker in a real
  wizard, Next to the Folder page), one run per round.
Also prints what one cross-thread SendMessageW costs under Wine (bench_sendmessage),
the cost the worker paid once per 1 KiB chunk before the bar took its position
without a round trip, and the transfer without the wizard (bench_transfer): WinINet
alone against the layer's read path. Prints the medians and the ratio Windows / Linux.
Standard library only.
"""

import argparse
import http.server
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.strip())
            if m:
                return m.group(1)
    return None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, path, body):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if urllib.parse.urlsplit(self.path).path != path:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            view = memoryview(body)
            for at in range(0, len(body), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

        def log_message(self, *args):
            pass

    # The port is the build's; another run on this machine (the Wine runs use it
    # too) may hold it for a while.
    deadline = time.monotonic() + 600
    while True:
        try:
            server = Server(("127.0.0.1", port), Handler)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def windows_run(args):
    """Seconds from Next on the Start page to the Folder page, or raises."""
    program = subprocess.Popen([args.wine, args.program], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    steps = ["page:107", "click:next", "page:109", "sleep:0", "click:cancel", "waitexit"]
    driver = subprocess.Popen([args.wine, args.driver, "--timeout", "600"] + steps,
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
        driver.wait(timeout=120)
        program.wait(timeout=120)
    finally:
        for p in (driver, program):
            if p.poll() is None:
                p.kill()
    if "step|click:next" not in marks or "arrived|109" not in marks:
        raise RuntimeError("the Windows run did not reach the Folder page:\n  " + "\n  ".join(seen))
    return marks["arrived|109"] - marks["step|click:next"]


def linux_run(args):
    out = subprocess.run([args.bench_download, "1", str(args.bytes)], capture_output=True,
                         text=True, timeout=600)
    m = re.search(r"run 1: worker ([0-9.]+) s, curl ([0-9.]+) s", out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError("bench_download failed:\n" + out.stdout + out.stderr)
    return float(m.group(1)), float(m.group(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--win-build", default="build-win")
    ap.add_argument("--linux-build", default="build-release")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--bytes", type=int, default=64 << 20)
    ap.add_argument("--wine", default="wine")
    args = ap.parse_args()
    args.program = os.path.join(args.win_build, "LWScriptInstaller.exe")
    args.driver = os.path.join(args.win_build, "tests", "wine", "runs", "lwdrive.exe")
    args.sendmessage = os.path.join(args.win_build, "bench", "download-wine",
                                    "bench_sendmessage.exe")
    args.bench_download = os.path.join(args.linux_build, "bench", "download", "bench_download")
    for f in (args.program, args.driver, args.bench_download):
        if not os.path.isfile(f):
            sys.exit("missing %s: build it first (see run.sh)" % f)

    url = urllib.parse.urlsplit(cache_value(args.win_build, "LWSCRIPT_ARCHIVE_URL"))
    if url.hostname not in ("127.0.0.1", "localhost"):
        sys.exit("the Windows build's archive URL is not on this machine: %s" % url.geturl())
    server = serve(url.port or 80, url.path, os.urandom(args.bytes))

    if os.path.isfile(args.sendmessage):
        print(subprocess.run([args.wine, args.sendmessage, "5000"], capture_output=True,
                             text=True, timeout=600).stdout.rstrip())
    # The transfer without the wizard: WinINet alone, then the layer's read path.
    transfer = os.path.join(os.path.dirname(args.sendmessage), "bench_transfer.exe")
    if os.path.isfile(transfer):
        print(subprocess.run([args.wine, transfer, url.geturl(), "C:\\users\\Public\\bench.zip"],
                             capture_output=True, text=True, timeout=600).stdout.rstrip())

    win, lin, curl = [], [], []
    for i in range(args.runs):
        win.append(windows_run(args))
        w, c = linux_run(args)
        lin.append(w)
        curl.append(c)
        print("round %d: Windows build under Wine %.3f s, Linux build %.3f s (curl %.3f s)"
              % (i + 1, win[-1], lin[-1], curl[-1]), flush=True)
    server.shutdown()
    mib = args.bytes / (1 << 20)
    w, l, c = statistics.median(win), statistics.median(lin), statistics.median(curl)
    print("download of %.0f MiB, Next to the Folder page, median of %d interleaved rounds"
          % (mib, args.runs))
    print("  Windows build under Wine:  %7.3f s (%.1f MiB/s)" % (w, mib / w))
    print("  Linux build:               %7.3f s (%.1f MiB/s)" % (l, mib / l))
    print("  curl (Linux):              %7.3f s" % c)
    print("  ratio Windows / Linux:     %7.2f" % (w / l))


if __name__ == "__main__":
    main()
