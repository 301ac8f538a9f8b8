"""Reading a stream to its end from C++ (rt::coro::consume): each item is marked, then
stepped (a plain function, or a Task whose Python awaitables are awaited in turn), and
the stream is closed exactly once on every way out: its end, a failure of the stream or
of the step, a cancellation at either suspension; then the failure is raised as it was."""

import asyncio

import pytest

import _rt_testing as t
from fakes.loop_steps import eventually, open_from_loop


@pytest.fixture(autouse=True)
async def no_frames_left():
    yield
    await eventually(lambda: t.live_count() == 0)


def plain(value):
    return None


async def awaited(value):
    await asyncio.sleep(0)


@pytest.mark.parametrize("handler, in_task", [(plain, False), (plain, True), (awaited, True)],
                         ids=["plain-step", "task-step", "task-step-awaiting"])
@pytest.mark.parametrize("async_close", [False, True])
async def test_every_item_is_marked_then_stepped_and_the_end_closes(handler, in_task, async_close):
    gate, log = t.Gate(), []
    task = asyncio.create_task(t.consume_from(gate, handler, log, in_task=in_task, async_close=async_close))
    for value in (1, 2, None):
        await open_from_loop(gate, value)
    await task
    assert log == ["mark", 1, "mark", 2, "close"]


async def test_an_empty_stream_is_closed_without_a_mark():
    gate, log = t.Gate(), []
    task = asyncio.create_task(t.consume_from(gate, plain, log))
    await open_from_loop(gate, None)
    await task
    assert log == ["close"]


def raising(value):
    if value == 2:
        raise KeyError("from the step")


async def raising_later(value):
    await asyncio.sleep(0)
    raising(value)


@pytest.mark.parametrize("how", ["the stream fails", "the step raises", "the awaited step raises"])
@pytest.mark.parametrize("async_close", [False, True])
async def test_a_failure_closes_then_is_raised(how, async_close):
    gate, log = t.Gate(), []
    handler = raising_later if how == "the awaited step raises" else raising
    task = asyncio.create_task(t.consume_from(gate, handler, log, async_close=async_close))
    await open_from_loop(gate, 1)
    if how == "the stream fails":
        await open_from_loop(gate, KeyError("from the stream"), error=True)
    else:
        await open_from_loop(gate, 2)
    with pytest.raises(KeyError, match="from the stream" if how == "the stream fails" else "from the step"):
        await task
    stepped = {"the stream fails": [], "the step raises": ["mark"], "the awaited step raises": ["mark", 2]}[how]
    assert log == ["mark", 1] + stepped + ["close"]


@pytest.mark.parametrize("where", ["waiting for an item", "in the step"])
@pytest.mark.parametrize("async_close", [False, True])
async def test_a_cancellation_closes_then_is_raised(where, async_close):
    gate, log = t.Gate(), []
    held = asyncio.get_running_loop().create_future()

    def handler(value):
        return held if value == 2 else None

    task = asyncio.create_task(t.consume_from(gate, handler, log, async_close=async_close))
    await open_from_loop(gate, 1)
    if where == "in the step":
        await open_from_loop(gate, 2)
        await eventually(lambda: 2 in log)
    else:
        await eventually(lambda: gate.waited)
    task.cancel("enough")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert info.value.args == ("enough",)
    assert log == ["mark", 1] + (["mark", 2] if where == "in the step" else []) + ["close"]
    assert not gate.waited and held.cancelled() == (where == "in the step")
