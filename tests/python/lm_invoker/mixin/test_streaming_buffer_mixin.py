import asyncio
import copy
import json
import types
import uuid

import pydantic
import pytest

import ravu_inference.lm_invoker.mixin as mixin_pkg
import ravu_inference.lm_invoker.mixin.streaming_buffer_mixin as module
import ravu_inference.lm_invoker.schema as wire_schema
from ravu_core.event import EventEmitter
from ravu_inference.lm_invoker.mixin import StreamingBufferMixin
from ravu_inference.output_transformer import OutputTransformerChain
from ravu_inference.schema import (
    LMOutput,
    ResponseEvent,
    StreamBuffer,
    StreamBufferType,
    Thinking,
    ThinkingConfig,
    ThinkingEvent,
    ToolCall,
)

T = StreamBufferType


class Streamer:
    """Records emitted events as (type, id, value); fails on the event types in `fail_on`."""

    def __init__(self, fail_on=(), pause=False):
        self.events = []
        self.fail_on = set(fail_on)
        self.pause = pause

    async def emit(self, event):
        if self.pause:
            await asyncio.sleep(0)
        if event.type in self.fail_on:
            raise RuntimeError(f"emit failed: {event.type}")
        self.events.append((event.type, event.id, event.value))


class Host(StreamingBufferMixin):
    def __init__(self, thinking=True):
        self.thinking = ThinkingConfig(enabled=thinking)


@pytest.fixture
def streamer():
    return Streamer()


@pytest.fixture
def host():
    return Host()


def is_uuid4(text):
    return str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4


def check_balanced(events):
    """Every block runs start, its content, end, all with one id; blocks never nest."""
    open_block = None
    starts = []
    for type_, id_, _ in events:
        base, _, suffix = type_.partition("_")
        if suffix == "start":
            assert open_block is None, events
            open_block = (base, id_)
            starts.append(id_)
            assert is_uuid4(id_)
        elif suffix == "end":
            assert open_block == (base, id_), events
            open_block = None
        else:
            assert open_block == (base, id_), events
    assert open_block is None, events
    assert len(set(starts)) == len(starts)


# --- hosts feeding deltas: the Python surface and the C++ per-delta road -----------------

async def tool_call_delta(host, fragments, buffer, output, streamer):
    await host._switch_buffer(T.TOOL_CALL, buffer, output, streamer)
    for fragment in fragments:
        key = str(fragment["index"])
        if key == buffer.id:
            buffer.tool_call["function"]["arguments"] += fragment["function"]["arguments"]
        else:
            host._flush_tool_call_buffer(buffer, output)
            buffer.id = key
            buffer.tool_call = copy.deepcopy(fragment)


async def feed_python(host, deltas, buffer, output, streamer):
    for delta in deltas:
        if delta.get("reasoning") and host.thinking.enabled:
            await host._switch_buffer(T.THINKING, buffer, output, streamer)
            await streamer.emit(ThinkingEvent.content(buffer.id, delta["reasoning"]))
            buffer.thinking += delta["reasoning"]
        if delta.get("content"):
            await host._switch_buffer(T.TEXT, buffer, output, streamer)
            await streamer.emit(ResponseEvent.content(buffer.id, delta["content"]))
            buffer.text += delta["content"]
        if delta.get("tool_calls"):
            await tool_call_delta(host, delta["tool_calls"], buffer, output, streamer)
    await host._switch_buffer("", buffer, output, streamer)


async def feed_engine(host, deltas, buffer, output, streamer):
    for delta in deltas:
        if delta.get("reasoning") and host.thinking.enabled:
            await module._stream_thinking(host, delta["reasoning"], buffer, output, streamer)
        if delta.get("content"):
            await module._stream_text(host, delta["content"], buffer, output, streamer)
        if delta.get("tool_calls"):
            await host._switch_buffer(T.TOOL_CALL, buffer, output, streamer)
            for fragment in delta["tool_calls"]:
                module._stream_tool_call(host, str(fragment["index"]), copy.deepcopy(fragment),
                                         buffer, output)
    await host._switch_buffer("", buffer, output, streamer)


@pytest.fixture(params=[feed_python, feed_engine], ids=["python-host", "engine"])
def run(request):
    async def run(deltas, host=None):
        host = host or Host()
        buffer, output, streamer = StreamBuffer(), LMOutput(), Streamer()
        await request.param(host, deltas, buffer, output, streamer)
        check_balanced(streamer.events)
        assert (buffer.type, buffer.id, buffer.text, buffer.tool_call) == ("", "", "", {})
        return output, streamer.events

    return run


def fragment(index, arguments, id_=None, name=None):
    return {"index": index, "id": id_, "type": "function",
            "function": {"name": name, "arguments": arguments}}


def items(output):
    return [(item.type, item.output) for item in output.outputs]


# --- delta sequences ----------------------------------------------------------------------

async def test_thinking_text_and_tool_calls_in_stream_order(run):
    output, events = await run([
        {"reasoning": "R1"}, {"reasoning": "R2"}, {"content": "C1"}, {"content": "C2"},
        {"tool_calls": [fragment(0, '{"a": ', "call_0", "f")]},
        {"tool_calls": [fragment(0, "1}")]},
        {"tool_calls": [fragment(1, "{}", "call_1", "g")]},
    ])
    t, r = events[0][1], events[4][1]
    assert t != r
    assert events == [
        ("thinking_start", t, ""), ("thinking", t, "R1"), ("thinking", t, "R2"),
        ("thinking_end", t, ""), ("response_start", r, ""), ("response", r, "C1"),
        ("response", r, "C2"), ("response_end", r, ""),
    ]
    assert items(output) == [
        ("thinking", Thinking(thinking="R1R2")), ("text", "C1C2"),
        ("tool_call", ToolCall(id="call_0", name="f", args={"a": 1})),
        ("tool_call", ToolCall(id="call_1", name="g", args={})),
    ]


async def test_returning_to_a_kind_opens_a_new_block(run):
    output, events = await run([
        {"content": "a"}, {"reasoning": "r", "content": "b"}, {"tool_calls": [fragment(0, "{}", "c", "f")]},
        {"content": "é😀"}, {"reasoning": "s"},
    ])
    assert [e[0] for e in events if e[0].endswith("_start")] == [
        "response_start", "thinking_start", "response_start", "response_start", "thinking_start"]
    assert items(output) == [
        ("text", "a"), ("thinking", Thinking(thinking="r")), ("text", "b"),
        ("tool_call", ToolCall(id="c", name="f", args={})), ("text", "é😀"),
        ("thinking", Thinking(thinking="s")),
    ]


ARGUMENTS = '{"city": "Par\\u00eds", "n": [1, 2.5e3, null, true], "deep": {"k": -0}}'


@pytest.mark.parametrize("cut", range(len(ARGUMENTS) + 1))
async def test_arguments_split_at_every_point(run, cut):
    output, events = await run([
        {"tool_calls": [fragment(0, ARGUMENTS[:cut], "a", "f")]},
        {"tool_calls": [fragment(0, ARGUMENTS[cut:])]},
        {"content": "x"},
        {"tool_calls": [fragment(1, ARGUMENTS[cut:][:0] + ARGUMENTS[:cut], "b", "g"),
                        fragment(1, ARGUMENTS[cut:])]},
    ])
    expected = json.loads(ARGUMENTS)
    assert [c.args for c in output.tool_calls] == [expected, expected]
    assert [c.id for c in output.tool_calls] == ["a", "b"]
    assert [e[0] for e in events] == ["response_start", "response", "response_end"]


async def test_fragments_that_change_index_close_the_buffered_call(run):
    output, _ = await run([{"tool_calls": [
        fragment(0, '{"x": 1}', "a", "f"), fragment(1, '{"y": 2}', "b", "g"),
        fragment(0, "{}", "c", "h"),
    ]}])
    assert [(c.id, c.name, c.args) for c in output.tool_calls] == [
        ("a", "f", {"x": 1}), ("b", "g", {"y": 2}), ("c", "h", {})]


async def test_thinking_off_skips_reasoning_deltas(run):
    output, events = await run([{"reasoning": "r", "content": "c"}], host=Host(thinking=False))
    assert [e[0] for e in events] == ["response_start", "response", "response_end"]
    assert items(output) == [("text", "c")]


async def test_concurrent_streams_of_one_invoker_share_nothing():
    host = Host()

    async def one(text):
        buffer, output, streamer = StreamBuffer(), LMOutput(), Streamer(pause=True)
        for piece in text:
            await module._stream_text(host, piece, buffer, output, streamer)
        await host._switch_buffer("", buffer, output, streamer)
        return output.text, streamer.events

    (a, ea), (b, eb) = await asyncio.gather(one("abcd"), one("wxyz"))
    assert (a, b) == ("abcd", "wxyz")
    assert {e[1] for e in ea}.isdisjoint({e[1] for e in eb})


# --- the operations one by one ------------------------------------------------------------

async def test_switch_to_the_open_kind_does_nothing(host, streamer):
    buffer, output = StreamBuffer(type=T.TEXT, id="b", text="t"), LMOutput()
    await host._switch_buffer("text", buffer, output, streamer)
    assert (buffer.id, buffer.text, streamer.events, output.outputs) == ("b", "t", [], [])


@pytest.mark.parametrize("kind", [T.TOOL_CALL, T.CITATION, "", "other"])
async def test_switch_to_other_kinds_leaves_the_id_empty_and_emits_nothing(host, streamer, kind):
    buffer, output = StreamBuffer(id="old"), LMOutput()
    await host._switch_buffer(kind, buffer, output, streamer)
    expected_id = "old" if kind == "" else ""  # "" is already the buffer's kind
    assert (buffer.type, buffer.id, streamer.events, output.outputs) == (kind, expected_id, [], [])


@pytest.mark.parametrize("kind", [T.TEXT, T.THINKING])
async def test_a_started_block_that_stays_empty_still_ends(host, streamer, kind):
    buffer, output = StreamBuffer(), LMOutput()
    await host._switch_buffer(kind, buffer, output, streamer)
    block = buffer.id
    await host._switch_buffer(T.TOOL_CALL, buffer, output, streamer)
    base = "response" if kind == T.TEXT else "thinking"
    assert streamer.events == [(f"{base}_start", block, ""), (f"{base}_end", block, "")]
    assert output.outputs == [] and buffer.id == ""


async def test_leaving_citations_commits_nothing(host, streamer):
    buffer = StreamBuffer(type=T.CITATION, text="kept", citations=[])
    output = LMOutput()
    await host._switch_buffer(T.TEXT, buffer, output, streamer)
    assert output.outputs == [] and buffer.text == "kept" and buffer.type == T.TEXT


async def test_thinking_off_leaves_a_thinking_buffer_alone():
    host, streamer, output = Host(thinking=False), Streamer(), LMOutput()
    buffer = StreamBuffer(type=T.THINKING, id="t", thinking="kept")
    await host._flush_thinking_buffer(buffer, output, streamer)
    assert (buffer.type, buffer.id, buffer.thinking, streamer.events) == (T.THINKING, "t", "kept", [])
    # Leaving the block still ends it; nothing is committed.
    await host._switch_buffer(T.TEXT, buffer, output, streamer)
    assert streamer.events[0] == ("thinking_end", "t", "")
    assert output.outputs == [] and buffer.thinking == "kept"


async def test_flushes_act_on_their_own_kind_only(host, streamer):
    buffer, output = StreamBuffer(type=T.TEXT, id="b", text="t", thinking="th",
                                  tool_call={"id": "c"}), LMOutput()
    await host._flush_thinking_buffer(buffer, output, streamer)
    host._flush_tool_call_buffer(buffer, output)
    assert output.outputs == [] and streamer.events == []
    await host._flush_text_buffer(buffer, output, streamer)
    await host._flush_text_buffer(buffer, output, streamer)  # the block ends once
    assert streamer.events == [("response_end", "b", "")]
    assert items(output) == [("text", "t")]
    assert (buffer.type, buffer.text, buffer.thinking) == (T.TEXT, "", "th")


async def test_text_that_was_never_started_is_still_committed(host, streamer):
    buffer, output = StreamBuffer(type=T.TEXT, text="t"), LMOutput()
    await host._flush_text_buffer(buffer, output, streamer)
    assert streamer.events == [("response_end", "", "")] and output.text == "t"


def test_tool_call_flush_commits_and_empties_the_mapping_in_place(host):
    mapping = {"index": 3, "type": "function", "id": "c1",
               "function": {"name": "weather", "arguments": '{"city": "Oslo"}'}}
    buffer, output = StreamBuffer(type=T.TOOL_CALL, id="3"), LMOutput()
    buffer.tool_call = mapping
    host._flush_tool_call_buffer(buffer, output)
    assert output.tool_calls == [ToolCall(id="c1", name="weather", args={"city": "Oslo"})]
    assert buffer.tool_call is mapping and mapping == {}
    assert (buffer.type, buffer.id) == (T.TOOL_CALL, "3")
    host._flush_tool_call_buffer(buffer, output)  # empty: nothing more
    assert len(output.outputs) == 1


@pytest.mark.parametrize("call,error", [
    ({"id": "c", "function": {"name": "f", "arguments": ""}}, json.JSONDecodeError),
    ({"id": "c", "function": {"name": "f", "arguments": "{'a': 1}"}}, json.JSONDecodeError),
    ({"id": "c", "function": {"name": "f", "arguments": '{"a": 1'}}, json.JSONDecodeError),
    ({"id": "c", "function": {"name": "f", "arguments": None}}, TypeError),
    ({"id": "c", "function": {"name": "f", "arguments": "[1]"}}, pydantic.ValidationError),
    ({"id": "c", "function": {"name": "f"}}, KeyError),
    ({"id": "c", "function": {"arguments": "{}"}}, KeyError),
    ({"function": {"name": "f", "arguments": "{}"}}, KeyError),
    ({"id": "c"}, KeyError),
])
def test_tool_call_flush_failures_keep_the_buffered_call(host, call, error):
    buffer, output = StreamBuffer(type=T.TOOL_CALL, tool_call=copy.deepcopy(call)), LMOutput()
    with pytest.raises(error):
        host._flush_tool_call_buffer(buffer, output)
    assert output.outputs == [] and buffer.tool_call == call


def test_tool_call_arguments_decode_as_json_loads_does(host):
    text = '{"big": 123456789012345678901234567890, "f": 1e400, "nan": NaN, "dup": 1, "dup": 2}'
    buffer, output = StreamBuffer(type=T.TOOL_CALL), LMOutput()
    buffer.tool_call = {"id": "c", "function": {"name": "f", "arguments": text}}
    host._flush_tool_call_buffer(buffer, output)
    args = output.tool_calls[0].args
    assert args["big"] == 123456789012345678901234567890 and args["dup"] == 2
    assert args["f"] == float("inf") and args["nan"] != args["nan"]


async def test_failing_end_event_keeps_the_block(host):
    streamer = Streamer(fail_on={"response_end"})
    buffer, output = StreamBuffer(type=T.TEXT, id="b", text="t"), LMOutput()
    with pytest.raises(RuntimeError):
        await host._switch_buffer(T.THINKING, buffer, output, streamer)
    assert (buffer.type, buffer.id, buffer.text, output.outputs) == (T.TEXT, "b", "t", [])


async def test_failing_start_event_leaves_the_new_block_set(host):
    streamer = Streamer(fail_on={"thinking_start"})
    buffer, output = StreamBuffer(), LMOutput()
    with pytest.raises(RuntimeError):
        await host._switch_buffer(T.THINKING, buffer, output, streamer)
    assert buffer.type == T.THINKING and is_uuid4(buffer.id)


async def test_events_reach_the_callers_emitter_through_the_chain(host):
    seen = []
    chain = OutputTransformerChain([], EventEmitter([seen.append]))
    buffer, output = StreamBuffer(), LMOutput()
    await module._stream_text(host, "hi", buffer, output, chain)
    await host._switch_buffer("", buffer, output, chain)
    assert [(e.type, e.value) for e in seen] == [
        ("response_start", ""), ("response", "hi"), ("response_end", "")]
    with pytest.raises(ValueError, match="Event emitter must be set to emit events."):
        await host._switch_buffer(T.TEXT, StreamBuffer(), LMOutput(), OutputTransformerChain([]))


@pytest.mark.parametrize(("stream", "cls"), [(module._stream_text, ResponseEvent),
                                             (module._stream_thinking, ThinkingEvent)])
async def test_content_events_made_by_the_engine_equal_validated_ones(host, stream, cls):
    class Keep:
        events = []

        async def emit(self, event):
            self.events.append(event)

    keep = Keep()
    await stream(host, "hé", StreamBuffer(), LMOutput(), keep)
    made = keep.events[-1]
    validated = cls.content(made.id, "hé")
    assert made.model_fields_set == validated.model_fields_set == {"id", "value"}
    validated.__dict__["timestamp"] = made.timestamp
    assert type(made) is cls and repr(made) == repr(validated) and str(made) == str(validated)
    assert made.model_dump_json() == validated.model_dump_json() and made == validated
    assert made.model_copy(update={"value": "x"}).value == "x" and made.model_dump()["value"] == "hé"


# --- overrides, other buffers, the in-place text ---------------------------------------------

async def test_operations_reach_overrides_through_the_host():
    calls = []

    class Custom(Host):
        async def _flush_text_buffer(self, buffer, output, streamer):
            calls.append(("text", buffer.text))
            await super()._flush_text_buffer(buffer, output, streamer)

        def _flush_tool_call_buffer(self, buffer, output):
            calls.append(("tool_call", dict(buffer.tool_call)))

        async def _switch_buffer(self, type_, buffer, output, streamer):
            calls.append(("switch", type_))
            await super()._switch_buffer(type_, buffer, output, streamer)

    host, streamer, buffer, output = Custom(), Streamer(), StreamBuffer(), LMOutput()
    await module._stream_text(host, "a", buffer, output, streamer)
    await module._stream_text(host, "b", buffer, output, streamer)
    await host._switch_buffer("", buffer, output, streamer)
    assert calls == [("switch", "text"), ("text", ""), ("tool_call", {}), ("switch", "text"),
                     ("switch", ""), ("text", "ab"), ("tool_call", {})]
    assert output.text == "ab"


async def test_engine_serves_buffers_of_other_classes():
    class Sub(StreamBuffer):
        note: str = ""

    host = Host()
    for buffer in (Sub(), types.SimpleNamespace(id="", type="", text="", thinking="", tool_call={})):
        output, streamer = LMOutput(), Streamer()
        await module._stream_thinking(host, "r", buffer, output, streamer)
        await module._stream_text(host, "a", buffer, output, streamer)
        await module._stream_text(host, "b", buffer, output, streamer)
        await host._switch_buffer("", buffer, output, streamer)
        assert items(output) == [("thinking", Thinking(thinking="r")), ("text", "ab")]
        check_balanced(streamer.events)


async def test_engine_appends_never_change_a_text_held_elsewhere(host, streamer):
    buffer, output = StreamBuffer(), LMOutput()
    await module._stream_text(host, "ab", buffer, output, streamer)
    await module._stream_text(host, "c", buffer, output, streamer)
    held = buffer.text
    await module._stream_text(host, "d" * 1000, buffer, output, streamer)
    await module._stream_text(host, "ü", buffer, output, streamer)
    assert held == "abc" and buffer.text == "abc" + "d" * 1000 + "ü"
    assert buffer.model_fields_set >= {"type", "id", "text"}
    assert buffer.model_dump()["text"] == buffer.text


@pytest.mark.parametrize("first,pieces,expected", [
    ('{"a"', [": ", "1}"], '{"a": 1}'),
    (None, ["{}"], "{}"),
    ("{}", [None], "{}"),
])
def test_engine_joins_argument_pieces(host, first, pieces, expected):
    buffer, output = StreamBuffer(type=T.TOOL_CALL), LMOutput()
    module._stream_tool_call(host, "0", fragment(0, first, "c", "f"), buffer, output)
    held = buffer.tool_call["function"]["arguments"]
    for piece in pieces:
        module._stream_tool_call(host, "0", fragment(0, piece), buffer, output)
    assert buffer.tool_call["function"]["arguments"] == expected and held == first
    module._stream_tool_call(host, "1", fragment(1, "{}", "d", "g"), buffer, output)
    assert output.tool_calls == [ToolCall(id="c", name="f", args=json.loads(expected))]
    assert buffer.id == "1" and buffer.tool_call["id"] == "d"


# --- surface ----------------------------------------------------------------------------------

def test_mixin_surface():
    assert StreamingBufferMixin.__bases__ == (object,)
    assert StreamingBufferMixin.__doc__.startswith(
        "Mixin class that provides streaming buffer state management functionality.")
    ops = [n for n in vars(StreamingBufferMixin) if n.startswith("_") and not n.startswith("__")]
    assert ops == ["_switch_buffer", "_flush_thinking_buffer", "_flush_text_buffer",
                   "_flush_tool_call_buffer"]
    assert mixin_pkg.StreamingBufferMixin is module.StreamingBufferMixin
    assert mixin_pkg.__all__ == ["StreamingBufferMixin"]
    assert mixin_pkg.__doc__ == "Mixin classes for LM invokers."
    assert wire_schema.__all__ == []
    assert module.Key.__doc__ == "Defines constants for tool call keys."
    assert [(k, v) for k, v in vars(module.Key).items() if not k.startswith("_")] == [
        ("FUNCTION", "function"), ("FUNCTION_NAME", "name"), ("FUNCTION_ARGUMENTS", "arguments"),
        ("ID", "id")]


def test_mixin_takes_part_in_an_mro_with_other_bases():
    class Base:
        def __init__(self):
            self.thinking = ThinkingConfig()

    class Invoker(Base, StreamingBufferMixin):
        pass

    invoker = Invoker()
    coro = invoker._switch_buffer("", StreamBuffer(), LMOutput(), Streamer())
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert vars(invoker) == {"thinking": invoker.thinking}
