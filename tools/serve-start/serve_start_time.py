#!/usr/bin/env python3
"""Time from starting `taliven --serve` to its first answered bootstrap_app, against an empty data root.

    tools/serve-start/serve_start_time.py build/apps/desktop/taliven [runs]

Each run starts the program on a fresh XDG_DATA_HOME with --port 0, reads the ready line for the port and the
token, posts bootstrap_app and stops the program. Prints every run (its wall time, the processor time the program
spent from its start to its end, and its thread count once bootstrap_app has answered) and the medians.
"""
import http.client
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

READY = re.compile(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})")


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000


def thread_count(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def one_run(program):
    """Wall milliseconds to the first answer, the program's processor milliseconds, its threads then."""
    home = tempfile.mkdtemp(prefix="taliven-start-")
    env = dict(os.environ, XDG_DATA_HOME=home)
    cpu_before = children_cpu_ms()
    start = time.perf_counter()
    proc = subprocess.Popen([program, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        line = proc.stdout.readline()
        found = READY.search(line)
        if not found:
            raise RuntimeError("no ready line: %r" % line)
        port, token = int(found.group(1)), found.group(2)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("POST", "/ipc/bootstrap_app", body="{}",
                           headers={"Content-Type": "application/json", "X-Taliven-Token": token,
                                    "Host": "127.0.0.1:%d" % port})
        answer = connection.getresponse()
        answer.read()
        elapsed = time.perf_counter() - start
        if answer.status != 200:
            raise RuntimeError("bootstrap_app answered %d" % answer.status)
        threads = thread_count(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    # The only child waited for in between is the program.
    return elapsed * 1000, children_cpu_ms() - cpu_before, threads


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    one_run(program)  # warm the page cache
    results = [one_run(program) for _ in range(runs)]
    for i, (wall, cpu, threads) in enumerate(results, 1):
        print("run %2d: %6.1f ms, processor %6.1f ms, %d threads" % (i, wall, cpu, threads))
    print("median start to first bootstrap_app: %.1f ms (goal at most 100 ms)"
          % statistics.median(r[0] for r in results))
    print("median processor time of a start: %.1f ms" % statistics.median(r[1] for r in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
