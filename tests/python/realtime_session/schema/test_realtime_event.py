import pydantic
import pytest

from ravu_inference.realtime_session.schema import (
    RealtimeActivityType,
    RealtimeDataType,
    RealtimeEvent,
    RealtimeEventType,
)


def test_enumerations_are_string_enumerations_in_declaration_order():
    assert [(m.name, m.value) for m in RealtimeEventType] == [
        ("ACTIVITY", "activity"), ("INPUT", "input"), ("OUTPUT", "output")]
    assert [(m.name, m.value) for m in RealtimeDataType] == [
        ("AUDIO", "audio"), ("IMAGE", "image"), ("TEXT", "text")]
    assert [m.value for m in RealtimeActivityType] == [
        "interruption", "termination", "text_complete", "tool_call", "tool_call_complete"]
    assert RealtimeDataType.AUDIO == "audio" and RealtimeEventType.INPUT == "input"


@pytest.mark.parametrize(
    ("factory", "payload", "type_", "data_type"),
    [
        ("activity", RealtimeActivityType.TERMINATION, "activity", "text"),
        ("input_text", "Hi there", "input", "text"),
        ("output_text", "", "output", "text"),
        ("input_audio", b"\x01\x02", "input", "audio"),
        ("output_audio", b"", "output", "audio"),
        ("input_image", b"\xff\xd8", "input", "image"),
        ("output_image", b"\xff\xd8", "output", "image"),
        # The payload's type is left to the record: bytes as text data are accepted.
        ("input_text", b"raw", "input", "text"),
    ],
)
def test_factories_build_the_event_of_their_row(factory, payload, type_, data_type):
    event = getattr(RealtimeEvent, factory)(payload)
    assert (event.type, event.data, event.data_type, event.metadata) == (
        type_, payload, data_type, {})
    assert type(event.type) is RealtimeEventType and type(event.data_type) is RealtimeDataType
    assert type(event.data) is type(payload) or isinstance(payload, str)


@pytest.mark.parametrize("metadata", [None, {}, "", 0])
def test_empty_metadata_gives_each_event_a_fresh_mapping(metadata):
    a = RealtimeEvent.input_text("a", metadata)
    b = RealtimeEvent.input_text("b", metadata)
    a.metadata["k"] = 1
    assert b.metadata == {} and a.metadata is not b.metadata


def test_given_metadata_is_kept_and_factories_build_the_called_class():
    class Tagged(RealtimeEvent):
        pass

    event = Tagged.input_audio(b"chunk", {"mime_type": "audio/pcm"})
    assert type(event) is Tagged
    assert event.metadata == {"mime_type": "audio/pcm"}
    assert event.data_type == RealtimeDataType.AUDIO


def test_direct_construction_validates_by_value():
    event = RealtimeEvent(type="output", data="hello")
    assert event.type is RealtimeEventType.OUTPUT and event.data_type is RealtimeDataType.TEXT
    assert RealtimeEvent(type="input", data=b"\x00").data_type is RealtimeDataType.TEXT
    assert list(RealtimeEvent.model_fields) == ["type", "data", "data_type", "metadata"]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"data": "x"},
        {"type": "input"},
        {"type": "OUTPUT", "data": "x"},
        {"type": "input", "data": "x", "data_type": "video"},
        {"type": "input", "data": 5},
        {"type": "input", "data": "x", "metadata": {1: "one"}},
        {"type": "input", "data": "x", "metadata": ["a"]},
    ],
)
def test_refused_constructions(kwargs):
    with pytest.raises(pydantic.ValidationError):
        RealtimeEvent(**kwargs)


@pytest.mark.parametrize("payload", [3, None, ["a"]])
def test_factories_refuse_payloads_that_are_neither_text_nor_bytes(payload):
    with pytest.raises(ValueError):
        RealtimeEvent.output_audio(payload)
