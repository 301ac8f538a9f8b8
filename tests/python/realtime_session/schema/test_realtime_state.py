import asyncio

import pydantic
import pytest

from ravu_inference.realtime_session.schema import RealtimeEventType, RealtimeState

ACCESSORS = [
    ("set_interruption", "get_interruption", True),
    ("set_console_mode", "get_console_mode", RealtimeEventType.OUTPUT),
    ("set_session_handler", "get_session_handler", object()),
]


def finished(coroutine):
    """The result of a coroutine that must finish without suspending."""
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    return stop.value.value


def test_defaults_and_fields():
    state = RealtimeState()
    assert list(RealtimeState.model_fields) == ["interruption", "console_mode", "session_handler"]
    assert finished(state.get_interruption()) is False
    assert finished(state.get_console_mode()) is RealtimeEventType.ACTIVITY
    assert finished(state.get_session_handler()) is None
    assert state.get_terminated() is False
    assert RealtimeState(console_mode="input").console_mode is RealtimeEventType.INPUT
    assert RealtimeState(unknown=1).model_dump() == {
        "interruption": False, "console_mode": RealtimeEventType.ACTIVITY, "session_handler": None}


@pytest.mark.parametrize("kwargs", [{"interruption": "maybe"}, {"console_mode": "INPUT"}])
def test_refused_constructions(kwargs):
    with pytest.raises(pydantic.ValidationError):
        RealtimeState(**kwargs)


@pytest.mark.parametrize(("setter", "getter", "value"), ACCESSORS)
def test_accessors_store_the_very_object_without_suspending(setter, getter, value):
    state = RealtimeState()
    assert finished(getattr(state, setter)(value)) is None
    assert finished(getattr(state, getter)()) is value
    assert finished(getattr(state, setter)(value=None)) is None


@pytest.mark.parametrize(("setter", "getter", "value"), ACCESSORS)
async def test_accessors_never_let_another_task_run(setter, getter, value):
    state = RealtimeState()
    ran = []
    asyncio.get_running_loop().call_soon(ran.append, True)
    await getattr(state, setter)(value)
    await getattr(state, getter)()
    assert ran == []


async def test_two_states_share_nothing():
    a, b = RealtimeState(), RealtimeState()
    a.set_terminated()
    await a.set_interruption(True)
    assert b.get_terminated() is False and await b.get_interruption() is False
    assert a._interruption_lock is not b._interruption_lock
    assert a._terminated_event is not b._terminated_event


async def test_termination_releases_every_waiter_and_stays_set():
    state = RealtimeState()
    waiters = [asyncio.create_task(state.wait_terminated()) for _ in range(3)]
    await asyncio.sleep(0)
    state.set_terminated()
    state.set_terminated()
    assert await asyncio.gather(*waiters) == [None, None, None]
    assert state.get_terminated() is True
    assert finished(state.wait_terminated()) is None


async def test_a_cancelled_waiter_leaves_the_others_waiting():
    state = RealtimeState()
    first, second = (asyncio.create_task(state.wait_terminated()) for _ in range(2))
    await asyncio.sleep(0)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    await asyncio.sleep(0)
    assert not second.done() and state.get_terminated() is False
    state.set_terminated()
    assert await second is None


def test_a_new_attempt_clears_only_the_termination_signal():
    state = RealtimeState(interruption=True)
    state.set_terminated()
    state._clear_terminated()
    assert state.get_terminated() is False and state.interruption is True
