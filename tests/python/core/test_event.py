import datetime

from ravu_core.event import Event, EventLevel, EventType, EventTypeSuffix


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


def test_event_subclass_redeclares_value_and_type():
    class TextEvent(Event):
        value: str = ""
        type: str = EventType.CODE

    event = TextEvent(id="b")
    assert event.value == "" and event.type == "code"
    assert TextEvent.model_validate(event.model_dump()) == event
