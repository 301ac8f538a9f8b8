"""The end of the interpreter: the exit report of bound C++ objects still alive (kept for a clean
exit, left out when the interpreter abandons a thread that still runs Python code: what its frames
hold lives on), and abandoned threads parked rather than ended inside C++ frames."""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

SCRIPTS = {
    "a real leak, no thread left": """
        t.leak(t.Held())
    """,
    "a real leak, a daemon thread that has ended": """
        thread = threading.Thread(target=lambda: t.Held(), daemon=True)
        thread.start()
        thread.join(10)
        t.leak(t.Held())
    """,
    "a daemon thread still running with one": """
        started = threading.Event()

        def hold():
            held = t.Held()
            started.set()
            while True:
                time.sleep(0.01)

        threading.Thread(target=hold, daemon=True).start()
        assert started.wait(10)
    """,
}


@pytest.mark.parametrize("case,reported", [
    ("a real leak, no thread left", True),
    ("a real leak, a daemon thread that has ended", True),
    ("a daemon thread still running with one", False),
])
def test_leak_report_at_exit(case, reported):
    script = "import threading, time\nimport _rt_testing as t\n" + textwrap.dedent(SCRIPTS[case]) + "print('done')\n"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    assert ("nanobind: leaked 1 instances!" in run.stderr) == reported, run.stderr


LOOP_SCRIPTS = {
    # An idle loop is parked at once; a loop whose callback holds it past the exit's wait
    # is left as it is, and the exit goes on after that bounded wait.
    "idle": "loop.call_soon_threadsafe(started.set)",
    "busy in a callback": "loop.call_soon_threadsafe(lambda: (started.set(), time.sleep(60)))",
}


@pytest.mark.parametrize("case", list(LOOP_SCRIPTS))
def test_exit_with_a_loop_running_on_a_daemon_thread(case):
    script = textwrap.dedent("""
        import asyncio, threading, time
        import ravu_core
        loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        {start}
        assert started.wait(10)
        print("done", flush=True)
    """).format(start=LOOP_SCRIPTS[case])
    began = time.monotonic()
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    assert time.monotonic() - began < 20, "the exit waited on the daemon's loop"


def test_blocking_work_of_a_daemon_that_comes_back_during_teardown_is_not_unwound():
    # A module's teardown sleeps past the daemon's wait: it comes back while the interpreter
    # is finalizing, and blocks for good rather than being ended (unwound) mid-frame.
    script = textwrap.dedent("""
        import sys, threading, time, types
        import _rt_testing as t

        class SlowTeardown:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)

        held = types.ModuleType("held_until_teardown")
        held.slow = SlowTeardown()
        sys.modules[held.__name__] = held
        threading.Thread(target=t.wait_without_gil, args=(0.3,), daemon=True).start()
        time.sleep(0.05)
        print("done", flush=True)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    assert "unwound" not in run.stderr, run.stderr


def test_blocking_work_releases_the_gil_through_the_runtime_helper():
    # nanobind's gil_scoped_release would take the GIL back during the interpreter's
    # teardown, which ends the thread mid-frame.
    src = Path(__file__).resolve().parents[3] / "src"
    found = [f"{p.relative_to(src)}:{n}" for p in sorted(src.rglob("*.[ch]*"))
             for n, line in enumerate(p.read_text().splitlines(), 1)
             if "gil_scoped_release" in line and not line.lstrip().startswith("//")]
    assert found == []
