"""A process that keeps an invoker at module level after a call, or that exits while streams
run on a daemon thread, exits cleanly: no crash, and nothing of ours is reported leaked."""

import os
import re
from concurrent.futures import ThreadPoolExecutor
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("exit_child.py")
KINDS = ["chat_completions", "responses", "anthropic", "google", "bedrock", "xai"]
# grpcio's own server (the xAI fake) prints a traceback for each call it cuts short when it
# stops, past its logger: that is the fake's output, not ours.
FAKE_GRPC_SERVER_CUT = re.compile(
    r"Traceback \(most recent call last\):\n  File \"[^\"]*grpc/_cython/_cygrpc/aio/server\.pyx\.pxi\", "
    r"line \d+, in grpc\._cython\.cygrpc\._schedule_rpc_coro\nasyncio\.exceptions\.CancelledError\n")


def run_child(kind, mode):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    for name in list(env):
        if name.startswith("AWS_"):
            del env[name]
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    return subprocess.run([sys.executable, str(CHILD), kind, mode], capture_output=True, text=True, timeout=90,
                          env=env)


@pytest.mark.parametrize("mode", ["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
def test_invoker_kept_at_module_level_exits_clean(kind, mode):
    run = run_child(kind, mode)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "answered\n"
    assert "leaked" not in run.stderr and "nanobind" not in run.stderr, run.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_exit_while_streams_run_on_a_daemon_thread(kind):
    run = run_child(kind, "daemon")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "streaming\n"
    assert "leaked" not in run.stderr and "nanobind" not in run.stderr, run.stderr


@pytest.mark.parametrize("mode", ["pending", "pending+daemon", "pending-remote"])
@pytest.mark.parametrize("kind", KINDS)
def test_exit_with_streams_pending_on_a_loop_never_closed(kind, mode):
    # The script ends while its own loop, never closed, still holds streams in flight
    # ("pending-remote": the fake in a process of its own, so no thread of its own is left
    # here at exit, and whatever of ours is still alive is reported).
    run = run_child(kind, mode)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "streaming\n"
    assert FAKE_GRPC_SERVER_CUT.sub("", run.stderr) == "", run.stderr


def test_xai_exit_with_streams_pending_is_clean_in_every_run():
    # What is still alive at exit depends on where each stream stands: twenty runs, a few at
    # once (every kind runs once in the table above).
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_child("xai", "pending-remote"), range(20)))
    for run in runs:
        assert run.returncode == 0, run.stderr
        assert run.stdout == "streaming\n"
        assert FAKE_GRPC_SERVER_CUT.sub("", run.stderr) == "", run.stderr
