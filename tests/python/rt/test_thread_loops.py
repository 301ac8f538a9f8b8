"""One invoker shared by threads that each run their own event loop (a web server's worker
threads running `asyncio.run` per request), round after round: the process-wide tables of
the runtime (the loops' HTTP drivers, the gRPC connections) and a client kept by the
invoker are used from every thread at once. Each case runs in a child process
(thread_loops_child.py) with a short thread switch interval, which makes the threads
interleave inside those tables as often as they can."""
import json
import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).resolve().parent / "thread_loops_child.py"
THREADS = 8
LIMIT = 20.0  # each call's time limit: no call may come near it


def run_child(provider, rounds, *options):
    try:
        done = subprocess.run([sys.executable, str(CHILD), provider, rounds, "--threads", str(THREADS),
                               "--limit", str(LIMIT), "--switch", "1e-5", *options],
                              capture_output=True, text=True, timeout=150)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the calls hung: {e.stdout!r} {e.stderr!r}")
    assert done.returncode == 0, f"exit {done.returncode}: {done.stdout} {done.stderr[-2000:]}"
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(results) == len(rounds.split(",")), done.stdout
    for r in results:
        assert r["failures"] == {} and r["hung_threads"] == 0, r
        # None waited for its limit (a loaded machine may slow a few down a little).
        assert max(r["slow"], default=0) < LIMIT / 2, r
    return results


@pytest.mark.parametrize("provider", ["chat", "bedrock", "xai"])
def test_many_short_loops_per_thread_share_the_process_tables(provider):
    # Each thread's first call on each new loop looks for the loop's HTTP driver (or gRPC
    # connection) and lets go of those of loops closed meanwhile, while the other threads
    # do the same: the driver list was pruned with Python running inside std::erase_if.
    runs = 25
    for r in run_child(provider, "ephemeral,ephemeral", "--runs", str(runs), "--tasks", "1", "--calls", "1"):
        assert (r["answered"], r["refused"]) == (THREADS * runs, 0), r


@pytest.mark.parametrize("provider", ["chat", "bedrock", "xai"])
def test_thread_pool_rounds_with_default_then_kept_clients(provider):
    # Every loop stays open until all threads of its round have made their calls. A client
    # kept by the invoker (a persistent one: Chat Completions; the others take a client
    # per call) belongs to the first loop that used it; calls from the others are refused
    # at once, however the threads' first calls interleave.
    tasks, calls = 4, 6
    first, second = run_child(provider, "ephemeral,persistent", "--tasks", str(tasks), "--calls", str(calls),
                              "--hold")
    total = THREADS * tasks * calls
    assert (first["answered"], first["refused"]) == (total, 0), first
    one_loop = tasks * calls if provider == "chat" else total
    assert (second["answered"], second["refused"]) == (one_loop, total - one_loop), second
