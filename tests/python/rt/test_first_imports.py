"""Threads' first imports of modules made on first use, at the same moment: none sees one half
made (a name missing, "partially initialized module"), none deadlocks; the later ones wait."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import importlib, random, sys, threading
    sys.path.insert(0, {scripts!r})
    import package_walk

    sys.setswitchinterval(1e-6)  # threads take turns as often as they can
    for package in package_walk.PACKAGES:
        importlib.import_module(package)
    names = []
    for finder in sys.meta_path:
        listed = getattr(finder, "module_names", None)
        if callable(listed) and package_walk.is_ours(type(finder)):
            names = listed()
    order = {order!r}
    if order == "reversed":
        names.reverse()
    elif order == "shuffled":
        random.Random(7).shuffle(names)

    def read_all(name):
        # The module, every module it made, and every name each of them lists.
        module = importlib.import_module(name)
        made = [m for n, m in list(sys.modules.items()) if n == name or n.startswith(name + ".")]
        for m in made:
            for attr in getattr(m, "__all__", ()):
                getattr(m, attr)
        return module

    failures = []
    for name in names:
        barrier = threading.Barrier(2)
        seen = []

        def first_import():
            barrier.wait(10)
            try:
                seen.append(read_all(name))
            except ModuleNotFoundError as e:  # an optional library this machine lacks
                seen.append(e.name)
            except BaseException as e:
                failures.append(f"{{name}}: {{type(e).__name__}}: {{e}}")

        threads = [threading.Thread(target=first_import) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        if any(t.is_alive() for t in threads):
            print(f"{{name}}: an import never ended", flush=True)
            sys.stdout.flush()
            import os
            os._exit(3)
        if len(seen) == 2 and seen[0] is not seen[1] and not isinstance(seen[0], str):
            failures.append(f"{{name}}: two different modules")
    print("\\n".join(failures) if failures else "ok", flush=True)
    print(len(names), flush=True)
""")


@pytest.mark.parametrize("order", ["listed", "reversed", "shuffled"])
def test_two_threads_first_imports_of_every_module_made_on_first_use(order):
    scripts = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts")
    run = subprocess.run([sys.executable, "-c", CHILD.format(scripts=os.path.abspath(scripts), order=order)],
                         capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "ok", run.stdout
    assert int(lines[1]) >= 19  # every module the finder lists was walked


GOOGLE_CALLS = textwrap.dedent("""
    import asyncio, sys, threading
    sys.path.insert(0, {tests!r})
    from fakes.google_genai import MODEL, reply, route_reply
    from fakes.http_server import ThreadedServer
    from ravu_inference.lm_invoker import GoogleLMInvoker

    sys.setswitchinterval(1e-6)
    with ThreadedServer() as server:
        route_reply(server, reply({{"text": "hello"}}))
        barrier = threading.Barrier(2)
        results = []

        def first_call():
            inv = GoogleLMInvoker(MODEL, api_key="g-key")
            inv.client_params["http_options"]["base_url"] = server.url
            barrier.wait(10)
            try:
                results.append(asyncio.run(inv.invoke("hi")).text)
            except BaseException as e:
                results.append(repr(e))

        threads = [threading.Thread(target=first_call) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    print(results, flush=True)
""")


def test_two_loops_first_google_calls_find_the_client_complete():
    # Their first calls import the Google client (made on first use) at the same moment.
    tests = os.path.join(os.path.dirname(__file__), "..", "..")
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", GOOGLE_CALLS.format(tests=os.path.abspath(tests))],
                             capture_output=True, text=True, timeout=120,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert run.returncode == 0, run.stderr
        assert run.stdout == "['hello', 'hello']\n", run.stdout + run.stderr


RACES = os.path.join(os.path.dirname(__file__), "first_imports_child.py")


# Under the sanitizers every run costs about four times as much: the pairs are walked once
# there, five times in the plain run.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
WORKERS = max(2, len(os.sched_getaffinity(0)) - 1)


@pytest.mark.parametrize("mode,runs", [
    ("pairs", 1 if SANITIZED else 5),  # every pair of those modules, from two threads at a barrier
    ("walk", 20),  # four threads, each walking all of them in an order of its own
])
def test_first_imports_of_different_modules_from_many_threads(mode, runs):
    # Each run is a fresh process (forked from one that imported only the roots), so every
    # import is a first one; a run whose imports do not end is killed and counted.
    run = subprocess.run([sys.executable, RACES, mode, str(runs), str(WORKERS)], capture_output=True, text=True,
                         timeout=900, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stdout + run.stderr
    report = json.loads(run.stdout)
    assert report["failures"] == {}, json.dumps(report["failures"], indent=1)[:4000]
    modules = report["modules"]
    assert modules >= 19
    assert report["runs"] == (modules * (modules - 1) // 2 * runs if mode == "pairs" else runs)
