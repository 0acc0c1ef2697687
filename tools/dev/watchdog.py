#!/usr/bin/env python3
"""Runs one suite with a time limit, and says where it hung when the limit ends it.

    watchdog.py SECONDS -- COMMAND [ARG...]

The command's output passes through line by line. The watchdog follows GoogleTest's "[ RUN      ]" lines (our script
suites write the same), so that it knows which case runs and since when. When the limit passes it prints that case
(or that none was running), a backtrace of every thread of each of our programs still running below it where the
platform allows (gdb, natively; a program under Wine is named without one), and "timed out after N s"; then it ends
the whole process group and exits 124, as timeout(1) does. Otherwise it exits with the command's status.
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

RUN = re.compile(r"^\[ RUN      \] (\S+)")
ENDED = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+)")
# The programs whose threads are worth showing: ours, beside the tests. The lab's shells and Wine's own are not.
OURS = re.compile(r"/build/[^/]+/bin/[^/]+$")
OURS_UNDER_WINE = re.compile(r"[\\/]build[\\/][^\\/]+[\\/]bin[\\/][^\\/ ]+\.exe")
BACKTRACE_SECONDS = 60


def children(pid):
    """Every process below pid, found through /proc (the lab's PID namespace is visible from outside)."""
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        for task in pathlib.Path(f"/proc/{parent}/task").glob("*"):
            try:
                kids = (task / "children").read_text().split()
            except OSError:
                continue
            for kid in map(int, kids):
                found.append(kid)
                pending.append(kid)
    return found


def described(pid):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        args = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return None, ""
    return exe, " ".join(a.decode(errors="replace") for a in args if a)


def backtraces(root):
    gdb = shutil.which("gdb")
    for pid in children(root):
        exe, line = described(pid)
        if exe is None:
            continue
        if "wine" in os.path.basename(exe):
            if not OURS_UNDER_WINE.search(line):
                continue
            print(f"watchdog: {line} (process {pid}) runs under Wine: no backtrace of its threads here", flush=True)
            continue
        if not OURS.search(exe):
            continue
        print(f"watchdog: the threads of {line} (process {pid}):", flush=True)
        if gdb is None:
            print("watchdog: gdb is not installed, no backtrace", flush=True)
            continue
        try:
            subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt"], stdin=subprocess.DEVNULL, stdout=sys.stdout,
                           stderr=subprocess.STDOUT, timeout=BACKTRACE_SECONDS, check=False)
        except subprocess.TimeoutExpired:
            print(f"watchdog: gdb gave no backtrace of process {pid} in {BACKTRACE_SECONDS} s", flush=True)
        sys.stdout.flush()


def end(child):
    """Ends the command's whole group: asked first, then killed, whatever of it is left after ten seconds."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            return
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    limit = float(sys.argv[1])
    started = time.monotonic()
    child = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
    # The command runs in a group of its own, which an interrupt of ./dev test does not reach: the watchdog passes
    # an interrupt or a stop on to the whole group, and ends with it.
    def passed_on(signum, _frame):
        end(child)
        sys.exit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, passed_on)
    running = {"case": None, "since": started}
    lock = threading.Lock()

    def relay():
        for raw in child.stdout:
            text = raw.decode(errors="replace")
            sys.stdout.write(text)
            sys.stdout.flush()
            line = text.rstrip("\n")
            with lock:
                if m := RUN.match(line):
                    running.update(case=m.group(1), since=time.monotonic())
                elif (m := ENDED.match(line)) and m.group(2) == running["case"]:
                    running.update(case=None, since=time.monotonic())

    reader = threading.Thread(target=relay, daemon=True)
    reader.start()
    try:
        status = child.wait(timeout=limit)
        reader.join()
        sys.exit(status if status >= 0 else 128 - status)
    except subprocess.TimeoutExpired:
        pass
    now = time.monotonic()
    with lock:
        case, since = running["case"], running["since"]
    if case:
        print(f"\nwatchdog: {case} was running, for {now - since:.0f} s (it began {since - started:.0f} s in)",
              flush=True)
    else:
        print(f"\nwatchdog: no case was running; the last one ended {now - since:.0f} s before", flush=True)
    backtraces(child.pid)
    end(child)
    print(f"watchdog: timed out after {limit:.0f} s", flush=True)
    sys.exit(124)


if __name__ == "__main__":
    main()
