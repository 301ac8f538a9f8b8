"""Crash fuzzer: no call of the public or private surface, with odd arguments, may kill
the process.

Every module of both packages runs in a child of a fork server (driver.py); a child that
dies, is reported by a sanitizer or stops making progress is a crash site, recorded with
its call, and a new child resumes after it, so one run lists every site. Proxies point at
a closed local port and Python code may reach no other host, so nothing leaves the
machine.
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

DRIVER = Path(__file__).with_name("driver.py")
WORKERS = 2
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SLOWDOWN = 4 if SANITIZED else 1
HANG_SECONDS = 20 * SLOWDOWN  # one call making no progress for this long is a hang
RUN_SECONDS = 600 * SLOWDOWN  # a whole run taking longer has lost its bound

# Calls not made, by label ("mod.f(None)") or by callable ("mod.f"): crash sites whose
# fix is on its way. Keep this empty.
KNOWN_CRASHES: list[str] = []


def sanitizer_logs(pid):
    """The reports ASan and UBSan wrote for process `pid` (their log_path gains .PID)."""
    texts = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        match = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(var, ""))
        if match:
            path = Path(f"{match.group(1)}.{pid}")
            if path.exists():
                texts.append(path.read_text(errors="replace"))
    return "\n".join(texts)


def describe(status):
    if os.WIFSIGNALED(status):
        return signal.Signals(os.WTERMSIG(status)).name
    return f"exit status {os.WEXITSTATUS(status)}"


class Job:
    def __init__(self, number, module, start, dead, work):
        self.number, self.module, self.start, self.dead = number, module, start, dead
        self.progress = work / f"{number}.progress"
        self.log = work / f"{number}.log"
        self.pid = None
        self.seen = 0
        self.last_change = time.monotonic()
        self.killed = False

    def command(self):
        dead = ",".join(map(str, sorted(self.dead)))
        return f"run\t{self.number}\t{self.module}\t{self.start}\t{dead}\t{self.progress}\t{self.log}\n"

    def last_line(self):
        if not self.progress.exists():
            return None
        lines = self.progress.read_text(errors="replace").splitlines()
        return lines[-1] if lines else None


def closed_port():
    """A bound, never listening socket: connections to its port are refused."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


def isolated_env(home, proxy):
    env = {k: v for k, v in os.environ.items() if k.lower() != "no_proxy"}
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        env[name] = env[name.upper()] = proxy
    env.update(HOME=str(home), AWS_EC2_METADATA_DISABLED="true", PYTHONFAULTHANDLER="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    return env


def crash_site(job, status):
    """(callable, how it died, call, what it printed) of a child that ended, or None."""
    last = job.last_line()
    reports = sanitizer_logs(job.pid)
    if last == "done" and status == 0 and not reports:
        return None
    if last is None or last == "done":
        index, target, call = None, f"{job.module} (after its last call)", ""
    else:
        index, target, call = last.split("\t", 2)
    what = "hang" if job.killed else describe(status)
    tail = "\n".join(job.log.read_text(errors="replace").splitlines()[-12:]) if job.log.exists() else ""
    return (None if index is None else int(index)), target, what, call, reports[:4000] + tail


def test_no_call_crashes_the_process(tmp_path):
    blocker = closed_port()
    env = isolated_env(tmp_path, f"http://127.0.0.1:{blocker.getsockname()[1]}")
    settings = {"drive_seconds": 0.05 * SLOWDOWN, "skip": KNOWN_CRASHES}
    work = tmp_path / "jobs"
    work.mkdir()
    server_log = tmp_path / "server.log"
    with server_log.open("wb") as log:
        server = subprocess.Popen([sys.executable, str(DRIVER), json.dumps(settings)], cwd=tmp_path, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    died = "the fork server died:\n"
    sites = {}  # (callable, how it died) -> [(call, what it printed)]
    running = {}
    try:
        modules = None
        while modules is None:
            line = server.stdout.readline().decode()
            assert line, died + server_log.read_text(errors="replace")[-3000:]
            if line.startswith("modules "):
                modules = json.loads(line[len("modules "):])
        assert len(modules) > 100
        pending = [(m, 0, set()) for m in modules]
        numbers = iter(range(1 << 30))
        buffer = b""
        deadline = time.monotonic() + RUN_SECONDS
        while pending or running:
            assert time.monotonic() < deadline, f"out of time in {sorted(j.module for j in running.values())}"
            while pending and len(running) < WORKERS:
                job = Job(next(numbers), *pending.pop(0), work)
                running[job.number] = job
                server.stdin.write(job.command().encode())
                server.stdin.flush()
            if select.select([server.stdout], [], [], 0.2)[0]:
                data = os.read(server.stdout.fileno(), 65536)
                assert data, died + server_log.read_text(errors="replace")[-3000:]
                buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                kind, number, value = line.decode().split(" ")
                job = running[int(number)]
                if kind == "started":
                    job.pid = int(value)
                    continue
                del running[job.number]
                site = crash_site(job, int(value))
                if site:
                    index, target, what, call, printed = site
                    sites.setdefault((target, what), []).append((call, printed))
                    if index is not None:  # resume after the call that crashed
                        pending.insert(0, (job.module, index + 1, job.dead | {index}))
            now = time.monotonic()
            for job in running.values():
                size = job.progress.stat().st_size if job.progress.exists() else 0
                if size != job.seen:
                    job.seen, job.last_change = size, now
                elif job.pid and not job.killed and now - job.last_change > HANG_SECONDS:
                    job.killed = True
                    os.kill(job.pid, signal.SIGKILL)
    finally:
        for job in running.values():
            if job.pid and not job.killed:
                os.kill(job.pid, signal.SIGKILL)
        if server.poll() is None:
            server.stdin.write(b"quit\n")
            server.stdin.close()
            server.wait(30)
        blocker.close()
    report = [f"{target}: {what} in {len(found)} calls: {', '.join(call for call, _ in found)}\n{found[0][1]}"
              for (target, what), found in sites.items()]
    assert not sites, f"{len(sites)} crash sites:\n\n" + "\n\n".join(report)
