#!/usr/bin/env python3
"""Runs a build's ctest suites the way ctest would (command, environment,
timeout), but each from a working folder of the caller's choosing instead of
its own build folder: a suite that finds its files through the working folder
fails here. Takes ctest's arguments (ctest lists the suites); reads the folder
from LW_ELSEWHERE.

    LW_ELSEWHERE=/tmp/x tools/ctest-elsewhere.py --test-dir build [-R regex] ..."""
import json
import os
import subprocess
import sys
import time


def main() -> int:
    where = os.environ["LW_ELSEWHERE"]
    # Options that only shape ctest's own runs are not for the listing.
    listing_args, skip = [], 0
    for arg in sys.argv[1:]:
        if skip:
            skip -= 1
            continue
        if arg in ("--output-junit", "--timeout", "--test-output-size-passed",
                   "--test-output-size-failed", "-j", "--parallel"):
            skip = 1
            continue
        if arg == "--output-on-failure":
            continue
        listing_args.append(arg)
    listing = subprocess.run(["ctest", "--show-only=json-v1", *listing_args],
                             check=True, capture_output=True, text=True)
    tests = json.loads(listing.stdout)["tests"]
    failed = []
    for i, test in enumerate(tests, 1):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            name, _, value = item.partition("=")
            env[name] = value
        timeout = float(props.get("TIMEOUT", 1500))
        t0 = time.monotonic()
        try:
            run = subprocess.run(test["command"], cwd=where, env=env, timeout=timeout,
                                 stdin=subprocess.DEVNULL, capture_output=True)
            ok, output = run.returncode == 0, run.stdout + run.stderr
        except subprocess.TimeoutExpired as e:
            ok, output = False, (e.stdout or b"") + (e.stderr or b"") + b"\n*** timeout\n"
        took = time.monotonic() - t0
        print(f"{i:3}/{len(tests)} {test['name']:<40} {'Passed' if ok else '***Failed'} {took:7.2f} sec",
              flush=True)
        if not ok:
            failed.append(test["name"])
            sys.stdout.write(output.decode(errors="replace"))
    print(f"{len(tests) - len(failed)} of {len(tests)} suites passed from {where}"
          + (": failed " + " ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
