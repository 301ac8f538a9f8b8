import pydantic
import pytest

from ravu_core.event import Event, EventLevel, EventType
from ravu_inference.schema import Activity, ActivityEvent, CodeEvent, ResponseEvent, ThinkingEvent
from ravu_inference.schema.events import (
    BlockBasedEvent,
    CodeEventType,
    ResponseEventType,
    ThinkingEventType,
)


def test_type_sets():
    import typing

    assert typing.get_args(CodeEventType) == ("code", "code_start", "code_end")
    assert typing.get_args(ResponseEventType) == ("response", "response_start", "response_end")
    assert typing.get_args(ThinkingEventType) == ("thinking", "thinking_start", "thinking_end")


@pytest.mark.parametrize("cls,base", [
    (ResponseEvent, "response"), (ThinkingEvent, "thinking"), (CodeEvent, "code"),
    (BlockBasedEvent, ""),
])
def test_block_factories(cls, base):
    start, content, end = cls.start("b1"), cls.content("b1", "piece"), cls.end("b1")
    assert [type(e) for e in (start, content, end)] == [cls] * 3 and isinstance(start, Event)
    assert [e.id for e in (start, content, end)] == ["b1"] * 3
    assert [e.value for e in (start, content, end)] == ["", "piece", ""]
    assert [e.type for e in (start, content, end)] == [base + "_start", base, base + "_end"]
    assert start.level == EventLevel.INFO and start.metadata == {}


def test_block_factory_defaults_and_fresh_events():
    assert ThinkingEvent.content("x").value == "" and CodeEvent.end().id is None
    a, b = ResponseEvent.content(), ResponseEvent.content()
    a.metadata["k"] = 1
    assert a is not b and b.metadata == {} and b.timestamp >= a.timestamp


def test_block_factories_build_subclasses():
    class Mine(ResponseEvent):
        pass

    assert type(Mine.end("x")) is Mine and Mine.end("x").type == "response_end"


def test_content_must_be_text():
    with pytest.raises(pydantic.ValidationError):
        ResponseEvent.content("b", 5)


@pytest.mark.parametrize("cls,type_,ok", [
    (CodeEvent, "response", False),
    (CodeEvent, EventType.CODE, True),
    (ResponseEvent, "response_end", True),
    (ThinkingEvent, "thinking_begin", False),
    (BlockBasedEvent, "anything", True),
])
def test_direct_types_are_checked(cls, type_, ok):
    if ok:
        assert cls(type=type_).type == type_
    else:
        with pytest.raises(pydantic.ValidationError):
            cls(type=type_)


def test_activity_event():
    event = ActivityEvent.from_activity()
    assert (event.id, event.value, event.type) == (None, {}, EventType.ACTIVITY)
    activity = Activity(type="web_search", query="q")
    event = ActivityEvent.from_activity("a1", activity)
    assert event.id == "a1" and event.value == {"type": "web_search", "query": "q"}
    activity.query = "changed"
    assert event.value["query"] == "q"
    assert ActivityEvent.from_activity(None, Activity()).value == {"type": ""}


@pytest.mark.parametrize("kwargs", [{}, {"value": "text"}, {"value": {1: 2}},
                                    {"value": {}, "type": "response"}])
def test_activity_event_validation(kwargs):
    with pytest.raises(pydantic.ValidationError):
        ActivityEvent(**kwargs)
