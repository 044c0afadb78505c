#!/usr/bin/env python3
"""Time from starting `taliven --serve` to its first answered bootstrap_app, against an empty data root.

    tools/serve-start/serve_start_time.py build/apps/desktop/taliven [runs]

Each run starts the program on a fresh XDG_DATA_HOME with --port 0, reads the ready line for the port and the
token, posts bootstrap_app and stops the program. Prints every run and the median in milliseconds.
"""
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

READY = re.compile(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})")


def one_run(program):
    home = tempfile.mkdtemp(prefix="taliven-start-")
    env = dict(os.environ, XDG_DATA_HOME=home)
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
        return elapsed * 1000
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    one_run(program)  # warm the page cache
    times = [one_run(program) for _ in range(runs)]
    for i, t in enumerate(times, 1):
        print("run %2d: %6.1f ms" % (i, t))
    print("median start to first bootstrap_app: %.1f ms (goal at most 100 ms)" % statistics.median(times))
    return 0


if __name__ == "__main__":
    sys.exit(main())
