#!/usr/bin/env python3
"""Attacks on `taliven --serve` from a local process without the token, and the faults around it; prints figures.

    tools/serve-attack/serve_attack.py build/apps/desktop/taliven [attack ...]

Attacks (all by default): idle, cpu, bodies, pipelining, assets, kill, privacy. Every connection goes to
127.0.0.1 only; every loop is bounded in count and time. Each attack starts the program on a fresh
XDG_DATA_HOME with --port 0 and stops it after.

  idle        the program under `ulimit -n 1024`, 1,100 idle sockets that send only a request line; the time an
              authenticated call still takes (goal: answered within 100 ms)
  cpu         the program's CPU while 1,100 sockets are held against `ulimit -n 1024`, and while a program with
              `ulimit -n 48` is flooded past its descriptors (goal: below 5 %)
  bodies      24 connections without the token announcing and sending 64 MiB each; peak memory above idle
              (goal: below 100 MB)
  pipelining  two and three different requests in one send, answered in order
  assets      a thread swaps projects/<id>/generated for a link to an outside folder with a file of the same
              name while /asset is read 50,000 times (goal: 0 escapes)
  kill        kill -9 while a job writes its audio: no file under the job's final name, and the working file is
              gone after the next start
  privacy     the data root's mode after a first start (goal: 0700)
"""
import ctypes
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

READY = re.compile(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})")
NATIVE_ENGINE = "windows-native-tts"
WORKING_PREFIX = ".taliven-job-"


class Program:
    """The program in serve mode on its own data folder (kept across restarts until close())."""

    def __init__(self, path, files=None, home=None):
        self.path, self.files = path, files
        self.home = home or tempfile.mkdtemp(prefix="taliven-attack-")
        self.start()

    def start(self):
        def limits():
            if self.files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.files, self.files))
        env = dict(os.environ, XDG_DATA_HOME=self.home)
        self.proc = subprocess.Popen([self.path, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, preexec_fn=limits)
        found = READY.search(self.proc.stdout.readline())
        if not found:
            raise RuntimeError("the program printed no ready line")
        self.port, self.token = int(found.group(1)), found.group(2)
        self.host = "127.0.0.1:%d" % self.port

    def call(self, command, args=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        connection.request("POST", "/ipc/" + command, body=json.dumps(args or {}),
                           headers={"Content-Type": "application/json", "X-Taliven-Token": self.token, "Host": self.host})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        if answer.status != 200:
            raise RuntimeError("%s answered %d: %s" % (command, answer.status, body[:200]))
        return json.loads(body)

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, key):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith(key + ":"):
                return int(line.split()[1])
        return 0

    def stop(self, kill=False):
        self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        self.proc.wait()
        self.proc.stdout.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def raise_own_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed), hard))


def idle_sockets(program, count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", program.port), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\n")
        held.append(s)
    return held


def timed_call(program):
    start = time.perf_counter()
    program.call("get_job_audio", {"request": {"id": "none"}}, timeout=15)
    return (time.perf_counter() - start) * 1000


def attack_idle(path):
    raise_own_descriptor_limit(4096)
    program = Program(path, files=1024)
    try:
        held = idle_sockets(program, 1100)
        times, refused = [], 0
        for _ in range(10):
            try:
                times.append(timed_call(program))
            except (OSError, RuntimeError, http.client.HTTPException):
                refused += 1  # shut out: refused, reset or never answered
        for s in held:
            s.close()
        if times:
            print("idle: 1,100 idle sockets, ulimit -n 1024: authenticated call median %.1f ms, worst %.1f ms,"
                  " %d of 10 shut out (goal within 100 ms)" % (statistics.median(times), max(times), refused))
        else:
            print("idle: 1,100 idle sockets, ulimit -n 1024: all 10 authenticated calls shut out")
    finally:
        program.close()


def attack_cpu(path):
    raise_own_descriptor_limit(4096)
    for files, count in ((1024, 1100), (48, 200)):
        program = Program(path, files=files)
        try:
            held = idle_sockets(program, count)
            time.sleep(0.5)
            before, start = program.cpu_seconds(), time.perf_counter()
            time.sleep(5)
            share = (program.cpu_seconds() - before) / (time.perf_counter() - start) * 100
            answered = timed_call(program)
            for s in held:
                s.close()
            print("cpu: %d sockets held against ulimit -n %d: %.1f %% of one core over 5 s; a call then took %.1f ms"
                  " (goal below 5 %%)" % (count, files, share, answered))
        finally:
            program.close()


def attack_bodies(path):
    program = Program(path)
    try:
        idle = program.status_kib("VmRSS")
        body = b"x" * (1 << 20)
        head = ("POST /ipc/bootstrap_app HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (program.host, 64 << 20)).encode()
        refused = [0]

        def send_one():
            try:
                with socket.create_connection(("127.0.0.1", program.port), timeout=10) as s:
                    s.sendall(head)
                    for _ in range(64):
                        s.sendall(body)
            except OSError:
                refused[0] += 1  # closed by the program while the body was still going out

        threads = [threading.Thread(target=send_one) for _ in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        peak = program.status_kib("VmHWM")
        print("bodies: 24 x 64 MiB without the token: peak %.1f MB above idle (idle %.1f MB); %d of 24 cut off"
              " by the program (goal below 100 MB)" % ((peak - idle) / 1024, idle / 1024, refused[0]))
    finally:
        program.close()


def exchange(program, data):
    with socket.create_connection(("127.0.0.1", program.port), timeout=10) as s:
        s.sendall(data)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return received
            received += chunk


def attack_pipelining(path):
    program = Program(path)
    try:
        cookie = "Cookie: taliven_token=%s\r\n" % program.token

        def get(target, close=False):
            return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s%s\r\n" % (target, program.host, cookie,
                                                                 "Connection: close\r\n" if close else "")).encode()

        def post(command, close=False):
            body = b'{"request":{"id":"none"}}'
            return ("POST /ipc/%s HTTP/1.1\r\nHost: %s\r\nX-Taliven-Token: %s\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\n%s\r\n" % (command, program.host, program.token, len(body),
                                                      "Connection: close\r\n" if close else "")).encode() + body

        cases = [("GET then POST", get("/missing.js") + post("get_job_audio", True), [404, 200]),
                 ("POST then GET", post("get_job_audio") + get("/missing.js", True), [200, 404]),
                 ("three", get("/missing.js") + post("get_job_audio") + get("/?token=" + program.token, True),
                  [404, 200, 200])]
        for name, data, expected in cases:
            statuses = [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", exchange(program, data))]
            print("pipelining: %s: answers %s (%s)" % (name, statuses, "in order" if statuses == expected else
                                                       "EXPECTED %s" % expected))
    finally:
        program.close()


def attack_assets(path, reads=50000):
    program = Program(path)
    outside = tempfile.mkdtemp(prefix="taliven-outside-")
    try:
        root = program.call("bootstrap_app")["dataRoot"]
        project = program.call("create_project", {"request": {"projectType": "tts_document", "title": "Swap",
                                                              "locale": "en-US"}})["id"]
        generated = os.path.join(root, "projects", project, "generated")
        swap = os.path.join(root, "projects", project, "swap")
        os.makedirs(generated, exist_ok=True)
        with open(os.path.join(generated, "a.wav"), "w") as f:
            f.write("inside")
        with open(os.path.join(outside, "a.wav"), "w") as f:
            f.write("outside")
        os.symlink(outside, swap)

        libc = ctypes.CDLL(None, use_errno=True)
        rename_exchange, at_fdcwd = 2, -100
        stop = threading.Event()

        def swapper():
            while not stop.is_set():
                libc.renameat2(at_fdcwd, generated.encode(), at_fdcwd, swap.encode(), rename_exchange)

        counts = {"inside": 0, "outside": 0, "refused": 0}
        lock = threading.Lock()
        target = "/asset?path=" + os.path.join(generated, "a.wav").replace("/", "%2F")

        def reader(n):
            connection = http.client.HTTPConnection("127.0.0.1", program.port, timeout=10)
            mine = {"inside": 0, "outside": 0, "refused": 0}
            for _ in range(n):
                connection.request("GET", target, headers={"Host": program.host,
                                                           "Cookie": "taliven_token=" + program.token})
                answer = connection.getresponse()
                body = answer.read()
                mine["inside" if body == b"inside" else "outside" if body == b"outside" else "refused"] += 1
            with lock:
                for k, v in mine.items():
                    counts[k] += v

        swapping = threading.Thread(target=swapper)
        swapping.start()
        readers = [threading.Thread(target=reader, args=(reads // 4,)) for _ in range(4)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        stop.set()
        swapping.join()
        print("assets (serve route): %d reads while swapping: %d escapes, %d inside, %d refused (goal 0 escapes)"
              % (sum(counts.values()), counts["outside"], counts["inside"], counts["refused"]))
        print("assets (window route): same check (the window's asset server opens through the same scope "
              "function); covered by the unit test with the swapping thread, no window here")
    finally:
        program.close()
        shutil.rmtree(outside, ignore_errors=True)


def attack_kill(path):
    program = Program(path)
    try:
        root = program.call("bootstrap_app")["dataRoot"]
        project = program.call("create_project", {"request": {"projectType": "tts_document", "title": "Killed",
                                                              "locale": "en-US"}})["id"]
        text = " ".join("This is sentence number %d of a long document that keeps the voice busy." % i
                        for i in range(1, 1500))
        request = {"projectId": project, "text": text, "voiceId": NATIVE_ENGINE + ":gmw/en-US",
                   "engineId": NATIVE_ENGINE, "cloudAcknowledged": False, "locale": "en-US",
                   "selectionMode": "entire_document", "rate": 1, "pitch": 0, "volume": 1, "wordPauseMs": 0,
                   "outputFormat": "wav", "style": None, "styleDegree": 1, "emphasis": "none", "voiceEffect": None,
                   "textEffects": []}
        job = program.call("synthesize", {"request": request})["jobId"]
        generated = os.path.join(root, "projects", project, "generated")
        deadline = time.time() + 60
        working = []
        while time.time() < deadline:
            working = [n for n in os.listdir(generated) if n.startswith(WORKING_PREFIX)] if os.path.isdir(generated) else []
            if working and os.path.getsize(os.path.join(generated, working[0])) > 1 << 20:
                break
            time.sleep(0.05)
        program.stop(kill=True)
        final = [n for n in os.listdir(generated) if n.startswith(job + ".")]
        print("kill: after kill -9 mid-job: files under the final name %s, working files %s" % (final, working))
        program.start()
        status = [j["status"] for j in program.call("bootstrap_app")["jobs"] if j["id"] == job]
        left = [n for n in os.listdir(generated) if n.startswith(WORKING_PREFIX)]
        print("kill: after the next start: working files %s, job %s (goal: none, none)" % (left, status))
    finally:
        program.close()


def attack_privacy(path):
    program = Program(path)
    try:
        root = program.call("bootstrap_app")["dataRoot"]
        print("privacy: data root mode %o, database mode %o (goal 700, 600)" % (
            os.stat(root).st_mode & 0o777, os.stat(os.path.join(root, "taliven.sqlite3")).st_mode & 0o777))
    finally:
        program.close()


ATTACKS = {"idle": attack_idle, "cpu": attack_cpu, "bodies": attack_bodies, "pipelining": attack_pipelining,
           "assets": attack_assets, "kill": attack_kill, "privacy": attack_privacy}


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    chosen = sys.argv[2:] or list(ATTACKS)
    for name in chosen:
        ATTACKS[name](sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
