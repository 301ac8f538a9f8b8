"""Awaiting a trivial C++ coroutine against a trivial Python coroutine.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/coro_bench.py
"""
import asyncio
import time

import _rt_testing as t

N = 100_000


async def py_answer():
    return 42


async def time_awaits(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return time.perf_counter() - start


async def time_in_cpp(n):
    # The same awaits, but driven from C++ (delegation to a Python coroutine).
    start = time.perf_counter()
    for _ in range(n):
        await t.await_obj(py_answer())
    return time.perf_counter() - start


async def main():
    await time_awaits(t.answer, 1000)  # warm up
    await time_awaits(py_answer, 1000)
    best = {}
    for _ in range(5):
        for name, run in [("cpp", lambda: time_awaits(t.answer, N)),
                          ("python", lambda: time_awaits(py_answer, N)),
                          ("cpp->python", lambda: time_in_cpp(N))]:
            elapsed = await run()
            best[name] = min(best.get(name, elapsed), elapsed)
    for name, elapsed in best.items():
        print(f"await {name:12s} {elapsed / N * 1e9:8.1f} ns per await")
    print(f"ratio cpp/python: {best['cpp'] / best['python']:.2f}")


asyncio.run(main())
