import asyncio
import datetime

import pytest

from ravu_core.event import Event, EventEmitter, EventLevel, EventType, EventTypeSuffix


def test_event_defaults_and_type_texts():
    event = Event(id="1", value="hi")
    assert event.level == EventLevel.INFO
    assert event.metadata == {} and Event().metadata is not event.metadata
    assert event.timestamp.tzinfo is not None
    assert abs(event.timestamp - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 60
    joined = EventType.THINKING + EventTypeSuffix.START
    assert joined == "thinking_start" and type(joined) is str
    assert [t.value for t in EventType] == ["activity", "code", "response", "thinking"]
    assert EventType.RESPONSE + EventTypeSuffix.END == "response_end"
    event.type = "response_end"
    assert event.type == "response_end"


@pytest.mark.parametrize(("given", "kept"), [({}, None), ({"value_type": "audio"}, "audio")])
def test_event_keeps_its_value_type(given, kept):
    event = Event(value=b"\x00", **given)
    assert event.value_type == kept and event.model_dump()["value_type"] == kept
    with pytest.raises(ValueError):
        Event(value_type=3)


def test_event_subclass_redeclares_value_and_type():
    class TextEvent(Event):
        value: str = ""
        type: str = EventType.CODE

    event = TextEvent(id="b")
    assert event.value == "" and event.type == "code"
    assert TextEvent.model_validate(event.model_dump()) == event


async def test_emitter_delivers_in_order_to_sync_and_async_handlers():
    seen = []

    async def slow(event):
        await asyncio.sleep(0.01)
        seen.append(("slow", event.value))

    emitter = EventEmitter([lambda e: seen.append(("sync", e.value)), slow,
                            lambda e: seen.append(("last", e.value))])
    assert await emitter.emit(Event(value="a")) is None
    await emitter.emit(Event(value="b"))
    assert seen == [("sync", "a"), ("slow", "a"), ("last", "a"),
                    ("sync", "b"), ("slow", "b"), ("last", "b")]


async def test_emitter_failure_reaches_the_caller_and_stops_delivery():
    seen = []

    async def broken(event):
        raise RuntimeError("handler failed")

    emitter = EventEmitter([broken, seen.append])
    with pytest.raises(RuntimeError, match="handler failed"):
        await emitter.emit(Event(value="x"))
    assert seen == []
    with pytest.raises(TypeError):
        EventEmitter([42])


async def test_print_handler_prints_each_event_in_order(capsys):
    emitter = EventEmitter.with_print_handler()
    await emitter.emit(Event(value="first"))
    await emitter.emit(Event(value="second", type="thinking"))
    assert capsys.readouterr().out == "response: first\nthinking: second\n"
