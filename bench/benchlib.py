"""What the Python benchmarks share: the archive they serve, the server on the
build's archive URL and what they read from a build. Standard library only (the
Wine stage's Python runs it too).

A script in a folder below bench/ finds this one through its own path:
  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
"""

import http.server
import io
import os
import re
import threading
import time
import zipfile

# Long enough for any run on a loaded machine; only turns a hang into a failure.
DEADLINE = 120


class Failure(Exception):
    """A run that failed or hung: the script ends with status 1 and says why."""


def make_archive(total):
    """A zip archive of exactly `total` bytes: one stored entry of random bytes (it
    does not shrink), which the wizard's check accepts."""
    info = zipfile.ZipInfo("LWScript/body.bin", date_time=(2026, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_STORED
    info.external_attr = 0o644 << 16

    def build(size):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            z.writestr(info, os.urandom(size))
        return out.getvalue()

    overhead = len(build(0))
    if total <= overhead:
        raise Failure("an archive must be more than %d bytes" % overhead)
    body = build(total - overhead)
    if len(body) != total:
        raise Failure("the archive came out %d bytes, not %d" % (len(body), total))
    return body


def cache_value(build, name):
    """The value of `name` in the build's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.strip())
            if m:
                return m.group(1)
    raise Failure("%s has no %s" % (build, name))


class ZipHandler(http.server.BaseHTTPRequestHandler):
    """A handler that logs nothing and starts a 200 answer of a zip archive."""
    protocol_version = "HTTP/1.1"

    def start_zip(self, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, handler):
    """`handler` serving on 127.0.0.1:`port` from a thread of its own. The port is
    the build's; another run on this machine (the Wine runs use it too) may hold it
    for a while."""
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            server = _Server(("127.0.0.1", port), handler)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise Failure("port %d stayed taken for %d s" % (port, DEADLINE))
            time.sleep(0.2)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
