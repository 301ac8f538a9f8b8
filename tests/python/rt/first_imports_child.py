"""First imports of the modules made on first use, from several threads at once, each in a
process of its own (a first import happens once per process).

    first_imports_child.py pairs RUNS WORKERS   every pair of those modules, two threads at
                                                 a barrier, RUNS runs of each
    first_imports_child.py walk RUNS WORKERS    four threads each walking every one of them,
                                                 in an order of its own, RUNS runs

This process imports the packages' roots once and forks a fresh child for each run, WORKERS
at a time; a child whose imports have not ended in time is killed and counted as a deadlock.
Prints one JSON line: the runs made and the failures seen, by run.
"""

import importlib
import itertools
import json
import os
import random
import select
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "scripts"))
import package_walk  # noqa: E402

RUN_LIMIT = 30  # seconds a run's imports may take before they count as deadlocked
THREAD_LIMIT = 20


def read_all(name):
    """The module, and every name its `__all__` lists."""
    module = importlib.import_module(name)
    for attribute in getattr(module, "__all__", ()):
        getattr(module, attribute)
    return module


def race(orders):
    """In this (child) process: one thread per order, started together at a barrier, each
    importing its modules in turn. Returns the failures."""
    sys.setswitchinterval(1e-5)  # threads take turns as often as they can
    barrier = threading.Barrier(len(orders))
    failures = []

    def walk(order):
        barrier.wait(THREAD_LIMIT)
        for name in order:
            try:
                read_all(name)
            except BaseException as e:  # noqa: BLE001 - every failure is the finding
                if package_walk.missing_optional_package(e) is None:
                    failures.append(f"{name}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=walk, args=(order,), daemon=True) for order in orders]
    for t in threads:
        t.start()
    for t in threads:
        t.join(THREAD_LIMIT)
    if any(t.is_alive() for t in threads):
        failures.append("an import never ended")
    return failures


def run_in_child(orders):
    """Forks a child that races `orders`; returns (pid, the read end of its report)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            failures = race(orders)
        except BaseException as e:  # noqa: BLE001
            failures = [f"{type(e).__name__}: {e}"]
        os.write(write, json.dumps(failures).encode())
        os._exit(0)  # no teardown: only the imports are looked at
    os.close(write)
    return pid, read


def others_they_import(names):
    """The modules not of our packages that importing `names` loads, found in a child."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        before = set(sys.modules)
        for name in names:
            try:
                importlib.import_module(name)
            except Exception:  # noqa: BLE001 - an optional library this machine lacks
                pass
        loaded = [m for m in sys.modules if m not in before and m.split(".")[0] not in package_walk.PACKAGES]
        with os.fdopen(write, "w") as out:
            json.dump(loaded, out)
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as report:
        loaded = json.load(report)
    os.waitpid(pid, 0)
    return loaded


def prepare():
    """Imports the packages' roots, fills their modules made on first read, and imports the
    libraries the modules made on first use import: a run then costs only our own first
    imports, the ones raced. Returns the names of those modules."""
    for package in package_walk.PACKAGES:
        importlib.import_module(package)
    names = sorted(package_walk.lazy_module_names())
    for name in sorted(m for m in sys.modules if m.split(".")[0] in package_walk.PACKAGES):
        dir(sys.modules[name])
    for other in others_they_import(names):
        try:
            importlib.import_module(other)
        except Exception:  # noqa: BLE001 - imported by a path that fails on this machine
            pass
    assert not any(n in sys.modules for n in names), "a module made on first use was made already"
    return names


def main():
    mode, runs, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    names = prepare()
    if mode == "pairs":
        jobs = [[[a], [b]] for a, b in itertools.combinations(names, 2) for _ in range(runs)]
    else:
        rng = random.Random(11)
        jobs = [[rng.sample(names, len(names)) for _ in range(4)] for _ in range(runs)]

    failures = {}
    pending = {}  # read end -> (pid, job, started)
    buffers = {}
    queue = list(enumerate(jobs))
    while queue or pending:
        while queue and len(pending) < workers:
            index, orders = queue.pop(0)
            pid, read = run_in_child(orders)
            pending[read] = (pid, index, time.monotonic())
            buffers[read] = b""
        ready, _, _ = select.select(list(pending), [], [], 0.5)
        for read in ready:
            chunk = os.read(read, 1 << 16)
            if chunk:
                buffers[read] += chunk
                continue
            pid, index, _ = pending.pop(read)
            os.close(read)
            os.waitpid(pid, 0)
            found = json.loads(buffers.pop(read) or '["the child reported nothing"]')
            if found:
                failures[str(index)] = found
        now = time.monotonic()
        for read, (pid, index, started) in list(pending.items()):
            if now - started > RUN_LIMIT:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(read)
                del pending[read], buffers[read]
                failures[str(index)] = ["deadlocked: killed"]
    if mode == "pairs":  # the pair is the finding; a walk's orders are too long to show
        failures = {f"{jobs[int(i)][0][0]} & {jobs[int(i)][1][0]}": found for i, found in failures.items()}
    print(json.dumps({"modules": len(names), "runs": len(jobs), "failures": failures}), flush=True)


if __name__ == "__main__":
    main()
