import asyncio
import contextvars
import inspect
import threading
import time

import pytest

from ravu_core.utils import asyncify, parallel_gather, syncify

REQUEST = contextvars.ContextVar("request", default=None)


def blocking(seconds, value):
    """Sleeps, then returns what it saw."""
    time.sleep(seconds)
    return value, threading.current_thread() is threading.main_thread(), REQUEST.get()


async def test_asyncify_runs_on_workers_and_keeps_the_loop_free():
    wrapped = asyncify(blocking)
    assert wrapped.__name__ == "blocking" and wrapped.__doc__ == blocking.__doc__
    assert inspect.signature(wrapped) == inspect.signature(blocking)
    assert asyncio.iscoroutinefunction(wrapped)
    both_running = threading.Barrier(2, timeout=10)
    loop_ran = threading.Event()

    def waits_for_the_loop(value):
        both_running.wait()  # fails unless the two calls run at once
        assert loop_ran.wait(timeout=10)  # set by a coroutine while the workers block
        return blocking(0, value)

    async def on_the_loop():
        await asyncio.sleep(0.01)
        loop_ran.set()

    token = REQUEST.set("r1")
    try:
        call = asyncify(waits_for_the_loop)
        results = await asyncio.gather(call("a"), call(value="b"), on_the_loop())
    finally:
        REQUEST.reset(token)
    assert results[:2] == [("a", False, "r1"), ("b", False, "r1")]


async def test_asyncify_raises_the_callable_error():
    def fail():
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        await asyncify(fail)()


async def add_later(a, b=0):
    await asyncio.sleep(0.01)
    if a < 0:
        raise ValueError("negative")
    return a + b, REQUEST.get()


def test_syncify_without_a_running_loop():
    wrapped = syncify(add_later)
    assert wrapped.__name__ == "add_later"
    assert inspect.signature(wrapped) == inspect.signature(add_later)
    token = REQUEST.set("outer")
    try:
        assert wrapped(1, b=2) == (3, "outer")
    finally:
        REQUEST.reset(token)
    with pytest.raises(ValueError, match="negative"):
        wrapped(-1)


async def test_syncify_inside_a_running_loop():
    wrapped = syncify(add_later)
    token = REQUEST.set("inside")
    try:
        assert wrapped(2, 3) == (5, "inside")
    finally:
        REQUEST.reset(token)
    with pytest.raises(ValueError, match="negative"):
        wrapped(-1)
    # The caller's loop is still usable afterwards.
    assert await add_later(1) == (1, None)


async def test_parallel_gather_runs_concurrently_in_argument_order():
    second_started = asyncio.Event()

    async def first():
        await asyncio.wait_for(second_started.wait(), 10)  # needs the second to run
        return "first"

    async def second():
        second_started.set()
        return "second"

    assert await parallel_gather(first(), second(), asyncio.sleep(0, "third")) == [
        "first", "second", "third"]
    assert await parallel_gather() == []


async def sibling(name, cancelled):
    """Sleeps long; notes `name` in `cancelled` when cancelled."""
    try:
        await asyncio.sleep(30)
    except asyncio.CancelledError:
        cancelled.append(name)
        raise


async def test_parallel_gather_failure_cancels_the_others():
    cancelled = []

    async def failing():
        await asyncio.sleep(0.01)
        raise ValueError("first failure")

    with pytest.raises(ValueError, match="first failure"):
        await parallel_gather(sibling("a", cancelled), failing(), sibling("b", cancelled))
    await asyncio.sleep(0)
    assert sorted(cancelled) == ["a", "b"]


async def test_cancelling_parallel_gather_cancels_every_operation():
    cancelled = []

    task = asyncio.create_task(parallel_gather(sibling("a", cancelled), sibling("b", cancelled)))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(0)
    assert sorted(cancelled) == ["a", "b"]
