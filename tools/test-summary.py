#!/usr/bin/env python3
"""Prints what ran, from ctest's JUnit reports: per stage, its suites (ctest's
tests), the test cases inside them, the failures, and the time.

    tools/test-summary.py <stage>=<report.xml>[:<seconds>] ...

A GoogleTest suite counts the cases it announces ("Running N tests"), a script
suite those it reports ("N passed, M failed"), any other suite one case."""
import re
import sys
import xml.etree.ElementTree as ET

GTEST = re.compile(r"^\[==========\] Running (\d+) tests? from", re.M)
SCRIPT = re.compile(r"^(\d+) passed, (\d+) failed$", re.M)


def cases(output: str) -> int:
    found = GTEST.findall(output)
    if found:
        return sum(int(n) for n in found)
    found = SCRIPT.findall(output)
    if found:
        return sum(int(p) + int(f) for p, f in found)
    return 1


def main() -> int:
    rows = []
    for arg in sys.argv[1:]:
        stage, _, rest = arg.partition("=")
        report, _, seconds = rest.rpartition(":") if rest.count(":") else (rest, "", "")
        if report == "-":  # a stage that is no ctest run (the fuzz targets): its time only
            rows.append((stage, 0, 0, 0, seconds, ""))
            continue
        try:
            root = ET.parse(report).getroot()
        except (OSError, ET.ParseError):
            rows.append((stage, 0, 0, 0, seconds, "no report"))
            continue
        suites = root.findall(".//testcase")
        failed = [s.get("name") for s in suites if s.get("status") not in ("run", None)
                  or s.find("failure") is not None]
        total = sum(cases(s.findtext("system-out") or "") for s in suites)
        rows.append((stage, len(suites), total, len(failed), seconds, " ".join(failed)))
    print(f"{'stage':<8} {'suites':>6} {'tests':>6} {'failed':>6} {'time':>7}")
    for stage, suites, total, failed, seconds, names in rows:
        time = f"{seconds} s" if seconds else "-"
        print(f"{stage:<8} {suites:>6} {total:>6} {failed:>6} {time:>7}  {names}".rstrip())
    print(f"{'total':<8} {sum(r[1] for r in rows):>6} {sum(r[2] for r in rows):>6} "
          f"{sum(r[3] for r in rows):>6}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
