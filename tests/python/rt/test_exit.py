"""The exit report of bound C++ objects still alive: kept for a clean exit, left out when the
interpreter abandons a thread that still runs Python code (what its frames hold lives on)."""

import os
import subprocess
import sys
import textwrap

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
