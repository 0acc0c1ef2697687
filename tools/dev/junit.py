#!/usr/bin/env python3
"""Reads the GoogleTest XML report of one suite, as our test programs and script suites write it.

  junit.py counts FILE   "passed failed skipped"; a report that is missing or unreadable is one failure
  junit.py skips FILE    one line for each skipped case: "Suite.Case: reason"
  junit.py one FILE SUITE.CASE [LOG]
                         writes a report of one case: passed, or failed with the end of LOG as its message
"""
import sys
import xml.etree.ElementTree as ET


def cases(path):
    return ET.parse(path).getroot().iter("testcase")


def skipped(case):
    return case.get("result") == "skipped" or case.find("skipped") is not None


def failed(case):
    return case.find("failure") is not None or case.find("error") is not None


def counts(path):
    try:
        root = ET.parse(path).getroot()
        passed = failures = skips = 0
        for case in root.iter("testcase"):
            # A case that was filtered out or disabled did not run at all.
            if case.get("status") == "notrun" or case.get("result") == "suppressed":
                continue
            if failed(case):
                failures += 1
            elif skipped(case):
                skips += 1
            else:
                passed += 1
        # A failure outside every case (a suite's set-up, the program's own end) counts in the totals only.
        totals = int(root.get("failures", 0)) + int(root.get("errors", 0))
        if totals > failures:
            passed -= min(passed, totals - failures)
            failures = totals
        return f"{passed} {failures} {skips}"
    except (OSError, ET.ParseError, ValueError):
        return "0 1 0"


def reason(case):
    node = case.find("skipped")
    text = "" if node is None else (node.get("message") or node.text or "")
    # GoogleTest puts the file and line before the reason, on a line of its own.
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) > 1 and ":" in lines[0] and lines[0].rsplit(":", 1)[-1].isdigit():
        lines = lines[1:]
    return " ".join(lines) or "no reason given"


def skips(path):
    try:
        found = [c for c in cases(path) if skipped(c) and not failed(c)]
    except (OSError, ET.ParseError):
        return []
    return [f"{c.get('classname')}.{c.get('name')}: {reason(c)}" for c in found]


def one(path, name, log=None):
    """A report of one case, for a step of ./dev test that is no test program (the release's build and checks)."""
    suite, case = name.split(".", 1)
    root = ET.Element("testsuites", tests="1", failures="0" if log is None else "1")
    group = ET.SubElement(root, "testsuite", name=suite, tests="1", failures=root.get("failures"))
    node = ET.SubElement(group, "testcase", name=case, classname=suite, status="run", result="completed")
    if log is not None:
        with open(log, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-40:]
        ET.SubElement(node, "failure", message="\n".join(tail[-5:])).text = "\n".join(tail)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "one" and len(sys.argv) <= 5:
        one(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)
        return
    if len(sys.argv) != 3 or sys.argv[1] not in ("counts", "skips"):
        sys.exit(__doc__)
    if sys.argv[1] == "counts":
        print(counts(sys.argv[2]))
    else:
        for line in skips(sys.argv[2]):
            print(line)


if __name__ == "__main__":
    main()
