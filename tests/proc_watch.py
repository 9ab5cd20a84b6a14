#!/usr/bin/env python3
"""Watches every process of the machine until SIGTERM, for the tests of scripts/up.

    proc_watch.py OUT [ROOT]

Every 50 ms it reads each process's command line (what `ps` shows to every user) and, for a
process whose working directory is ROOT or below it, its environment as it was started. At
SIGTERM it writes OUT, a JSON object: "samples" (how many sweeps ran), "cmdlines" (each
distinct command line, arguments joined by spaces) and "rooted" (one record per distinct
process and command line under ROOT: "pid", "cwd", "cmdline", "environ", a list of
NAME=VALUE texts). A process that ends while it is read is skipped.
"""
import json
import os
import signal
import sys
import time


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    out = sys.argv[1]
    root = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else None
    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    cmdlines = set()
    rooted = {}
    samples = 0
    me = str(os.getpid())
    while not stop:
        samples += 1
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or pid == me:
                continue
            try:
                raw = read(f"/proc/{pid}/cmdline")
                line = raw.rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
                if line:
                    cmdlines.add(line)
                if root is None:
                    continue
                cwd = os.readlink(f"/proc/{pid}/cwd")
                if cwd != root and not cwd.startswith(root + "/"):
                    continue
                if (pid, line) in rooted:
                    continue
                environ = read(f"/proc/{pid}/environ").decode(errors="replace")
                rooted[(pid, line)] = {
                    "pid": int(pid),
                    "cwd": cwd,
                    "cmdline": line,
                    "environ": [e for e in environ.split("\0") if e],
                }
            except OSError:
                continue
        time.sleep(0.05)
    with open(out, "w") as f:
        json.dump({"samples": samples, "cmdlines": sorted(cmdlines),
                   "rooted": list(rooted.values())}, f)


if __name__ == "__main__":
    main()
