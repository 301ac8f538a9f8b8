"""OpenAIChatCompletionsLMInvoker: streamed chunks as block events and one LMOutput,
read from a local fake server."""

import json
import logging

import pytest
from fakes.chat_family import balanced
from fakes.openai_chat_completions import chunk, route_stream
from fakes.streamer import Streamer
from openai import AsyncOpenAI
from openai.lib.streaming.chat import ChatCompletionStreamState

from ravu_core.schema import Chunk, Tool
from ravu_inference._http import RemoteProtocolError
from ravu_inference.exceptions import ProviderInternalError
from ravu_inference.lm_invoker import (DeepSeekLMInvoker, OpenAIChatCompletionsLMInvoker, OpenRouterLMInvoker,
                                       PortkeyLMInvoker, SeaLionLMInvoker, deepseek_lm_invoker,
                                       openrouter_lm_invoker, sea_lion_lm_invoker)

HI = [{"role": "user", "content": "hi"}]  # the wire messages: the API takes no empty conversation

TOOLS = [Tool(name=n, description="d", input_schema={"type": "object", "properties": {"n": {"type": "integer"}}})
         for n in ("f", "g")]
USAGE = {"prompt_tokens": 5, "completion_tokens": 3}


async def stream(server, lines, done=True, cls=OpenAIChatCompletionsLMInvoker, **kwargs):
    route_stream(server, lines, done)
    inv = cls("m", api_key="k", base_url=server.url + "/v1", tools=TOOLS, **kwargs)
    streamer = Streamer()
    out = await inv._invoke(HI, {}, streamer, True)
    return out, [(e.type, e.value) for e in streamer.events], streamer


def fragment(index, arguments, id_=None, name=None):
    f = {"index": index, "function": {"arguments": arguments}}
    if id_:
        f.update(id=id_, type="function")
        f["function"]["name"] = name
    return {"tool_calls": [f]}


def items(out):
    return [(o.type, o.output.thinking if o.type == "thinking" else
             (o.output.id, o.output.name, o.output.args) if o.type == "tool_call" else o.output) for o in out.outputs]


async def test_interleaved_deltas_give_balanced_events_and_ordered_items(fake_server):
    out, events, streamer = await stream(fake_server, [
        chunk({"role": "assistant", "reasoning_content": "R1"}),
        chunk({"reasoning_content": "R2", "content": None}),
        chunk({"content": "C1"}),
        chunk({"content": "C2"}),
        chunk(fragment(0, '{"n":', "a", "f")),
        chunk(fragment(0, " 1}")),
        chunk(fragment(1, '{"n": 2}', "b", "g")),
        chunk({}, finish_reason="tool_calls"),
        chunk(choices=[], usage=USAGE),
    ], thinking=True)
    assert [t for t, _ in events] == ["thinking_start", "thinking", "thinking", "thinking_end",
                                      "response_start", "response", "response", "response_end"]
    assert [v for t, v in events if t in ("thinking", "response")] == ["R1", "R2", "C1", "C2"]
    assert items(out) == [("thinking", "R1R2"), ("text", "C1C2"), ("tool_call", ("a", "f", {"n": 1})),
                          ("tool_call", ("b", "g", {"n": 2}))]
    assert out.token_usage.input_tokens == 5 and out.finish_details == {"finish_reason": "tool_calls"}
    assert streamer.marks == 9


async def test_block_ids_are_shared_within_a_block_and_new_for_each_block(fake_server):
    _, _, streamer = await stream(fake_server, [
        chunk({"content": "a"}), chunk({"reasoning": "r"}), chunk({"content": "b", "reasoning_content": "s"}),
        chunk({}, finish_reason="stop")], thinking=True)
    ids = [e.id for e in streamer.events]
    types = [e.type for e in streamer.events]
    assert types == ["response_start", "response", "response_end", "thinking_start", "thinking", "thinking", "thinking_end",
                     "response_start", "response", "response_end"]
    assert len(set(ids[0:3])) == 1 and len(set(ids[3:7])) == 1 and len(set(ids[7:])) == 1
    assert len({ids[0], ids[3], ids[7]}) == 3


async def test_interleaved_tool_call_fragments_stay_one_call_per_index(fake_server):
    out, events, _ = await stream(fake_server, [
        chunk(fragment(0, '{"n"', "a", "f")),
        chunk(fragment(1, '{"n": 2}', "b", "g")),
        chunk(fragment(0, ": 1}")),
        chunk({"content": "done"}),
        chunk(fragment(0, "", "c", "f")),
        chunk({}, finish_reason="tool_calls"),
    ])
    # Text between the pieces leaves the calls open: they are added at the choice's finish.
    assert items(out) == [("text", "done"), ("tool_call", ("a", "f", {"n": 1})), ("tool_call", ("b", "g", {"n": 2})),
                          ("tool_call", ("c", "f", {}))]
    assert [t for t, _ in events] == ["response_start", "response", "response_end"]


async def test_thinking_off_drops_reasoning_deltas(fake_server):
    out, events, _ = await stream(fake_server, [chunk({"reasoning_content": "r"}), chunk({"content": ""}),
                                                chunk({"content": "a"}, finish_reason="stop")])
    assert items(out) == [("text", "a")] and [t for t, _ in events] == ["response_start", "response", "response_end"]


async def test_usage_only_and_empty_chunks_give_no_items_and_no_events(fake_server):
    out, events, _ = await stream(fake_server, [chunk(choices=None), chunk(choices=[{"index": 0, "delta": None}]),
                                                chunk(choices=[], usage=USAGE)])
    assert out.outputs == [] and events == [] and out.token_usage.output_tokens == 3


@pytest.mark.parametrize("lines, done, complete", [
    ([chunk({"content": "a"})], False, False),
    ([chunk({"content": "a"}), chunk({}, finish_reason="stop")], False, True),
    ([chunk({"content": "a"})], True, True),
])
async def test_a_stream_cut_short_raises(fake_server, lines, done, complete):
    if complete:
        out, _, _ = await stream(fake_server, lines, done)
        assert out.text == "a"
    else:
        with pytest.raises(RemoteProtocolError, match="ended before the model finished"):
            await stream(fake_server, lines, done)


async def test_an_error_chunk_stops_the_stream(fake_server):
    route_stream(fake_server, [chunk({"content": "a"}), {"error": {"message": "overloaded", "code": 529}},
                               chunk({"content": "b"}, finish_reason="stop")])
    inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=fake_server.url + "/v1")
    streamer = Streamer()
    with pytest.raises(Exception, match="^overloaded$") as info:
        await inv._invoke(HI, {}, streamer, True)
    assert info.value.status_code == 529
    assert [e.value for e in streamer.events if e.type == "response"] == ["a"]


async def test_overridden_hooks_shape_the_stream(fake_server):
    class Custom(OpenAIChatCompletionsLMInvoker):
        def _extract_thinking_content(self, delta):
            return getattr(delta, "thoughts", None)

        def _process_citations(self, response, output):
            for url in getattr(response, "urls", []):
                output.add_citation([Chunk(content=url)])

    out, events, _ = await stream(fake_server, [
        chunk({"thoughts": "t", "reasoning_content": "ignored"}, urls=["u1"]),
        chunk({"content": "a"}, finish_reason="stop", urls=["u2"]),
    ], cls=Custom, thinking=True)
    assert [o.type for o in out.outputs] == ["thinking", "text", "citation", "citation"]
    assert out.thinkings[0].thinking == "t" and [c.content for c in out.citations] == ["u1", "u2"]
    assert ("thinking", "t") in events


async def test_deltas_handed_to_a_python_hook_stay_readable_after_later_chunks(fake_server):
    # Each chunk's parsed document is reused for the next one only once nothing holds it.
    kept = []

    class Keeping(OpenAIChatCompletionsLMInvoker):
        async def _process_text_delta(self, delta, buffer, output, streamer):
            kept.append(delta)

    await stream(fake_server, [chunk({"content": f"token {i}"}) for i in range(5)], cls=Keeping)
    assert [d.content for d in kept] == [f"token {i}" for i in range(5)]


@pytest.mark.parametrize("replaced", [False, True])
async def test_invoke_streams_every_event_to_the_emitter_and_a_replaced_chain_emit_is_called(
        fake_server, monkeypatch, replaced):
    from ravu_core import EventEmitter
    from ravu_inference.output_transformer import OutputTransformerChain

    seen, through = [], []
    if replaced:
        original = OutputTransformerChain.emit

        async def emit(self, event):
            through.append(event.type)
            await original(self, event)

        monkeypatch.setattr(OutputTransformerChain, "emit", emit)
    route_stream(fake_server, [chunk({"content": "C1"}), chunk({"content": "C2"}), chunk({}, finish_reason="stop")])
    inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=fake_server.url + "/v1")
    out = await inv.invoke("hi", event_emitter=EventEmitter([lambda e: seen.append((e.type, e.value))]))
    assert out.text == "C1C2"
    assert seen == [("response_start", ""), ("response", "C1"), ("response", "C2"), ("response_end", "")]
    assert through == ([t for t, _ in seen] if replaced else [])


# --- what the provider's own client reads from the same bytes ------------------------


async def sdk_final(server):
    """The completion the openai package assembles from the stream the fake serves."""
    state = ChatCompletionStreamState()
    async with AsyncOpenAI(api_key="k", base_url=server.url + "/v1") as client:
        async for c in await client.chat.completions.create(model="m", messages=HI, stream=True):
            state.handle_chunk(c)
    return state.get_final_completion()


@pytest.mark.parametrize("deltas, pieces", [
    ([{"role": "assistant", "refusal": ""}, {"refusal": "I can't "}, {"refusal": "help with that."}],
     ["I can't ", "help with that."]),
    ([{"content": "Sure, "}, {"refusal": "but no."}], ["Sure, ", "but no."]),
    ([{"refusal": "No. ", "content": "Sorry."}], ["No. ", "Sorry."]),
], ids=["refusal", "content-then-refusal", "both-in-one-delta"])
async def test_a_streamed_refusal_is_kept_as_answer_text(fake_server, deltas, pieces):
    out, events, _ = await stream(fake_server, [chunk(d) for d in deltas] + [chunk({}, finish_reason="stop")])
    assert out.text == "".join(pieces)
    assert events == [("response_start", "")] + [("response", p) for p in pieces] + [("response_end", "")]
    message = (await sdk_final(fake_server)).choices[0].message
    assert all(piece in out.text for piece in (message.refusal, message.content) if piece)
    if message.content is None:  # the same reply unstreamed gives the same answer
        assert out.text == OpenAIChatCompletionsLMInvoker("m", api_key="k")._process_standard_output(
            {"choices": [{"index": 0, "message": message.model_dump()}]}).text


async def test_a_streamed_custom_tool_call_costs_itself_with_a_warning(fake_server, caplog):
    caplog.set_level(logging.WARNING)
    out, _, _ = await stream(fake_server, [
        chunk({"content": "Calling."}),
        chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "custom", "custom": {"name": "noop", "input": "x"}}]}),
        chunk(fragment(1, '{"n": 1}', "c2", "f")),
        chunk({}, finish_reason="tool_calls"),
    ])
    assert items(out) == [("text", "Calling."), ("tool_call", ("c2", "f", {"n": 1}))]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "'custom'" in warnings[0] and "'call_1'" in warnings[0]


def _choice(index, delta, finish_reason=None):
    return {"index": index, "delta": delta, "finish_reason": finish_reason}


def _call(id_, name="f", arguments=""):
    return {"index": 0, "id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


def _more(arguments, index=0):
    return {"index": index, "function": {"arguments": arguments}}


async def test_each_choice_keeps_its_own_tool_calls(fake_server):
    out, _, _ = await stream(fake_server, [
        chunk(choices=[_choice(0, {"tool_calls": [_call("a")]}), _choice(1, {"tool_calls": [_call("b", "g")]})]),
        chunk(choices=[_choice(0, {"tool_calls": [_more('{"n": 1}')]}), _choice(1, {"tool_calls": [_more('{"n": 2}')]})]),
        chunk(choices=[_choice(0, {}, "tool_calls"), _choice(1, {}, "tool_calls")]),
    ])
    assert items(out) == [("tool_call", ("a", "f", {"n": 1})), ("tool_call", ("b", "g", {"n": 2}))]
    final = await sdk_final(fake_server)
    assert [(c.id, c.function.name, json.loads(c.function.arguments))
            for choice in final.choices for c in choice.message.tool_calls] == [
        ("a", "f", {"n": 1}), ("b", "g", {"n": 2})]



def _family(server, monkeypatch, cls):
    """An invoker of `cls`, a class that reads the Chat Completions stream, pointed at `server`."""
    server.dialect = {DeepSeekLMInvoker: "deepseek", OpenRouterLMInvoker: "openrouter",
                      PortkeyLMInvoker: "portkey"}.get(cls)
    if cls is OpenAIChatCompletionsLMInvoker:
        return cls("m", api_key="k", base_url=server.url + "/v1", tools=TOOLS, thinking=True)
    if cls is PortkeyLMInvoker:
        return cls(model_name="m", provider="@p", api_key="k", model_kwargs={"base_url": server.url + "/v1"},
                   tools=TOOLS)
    module, setting = {DeepSeekLMInvoker: (deepseek_lm_invoker, "DEEPSEEK_URL"),
                       SeaLionLMInvoker: (sea_lion_lm_invoker, "SEA_LION_URL"),
                       OpenRouterLMInvoker: (openrouter_lm_invoker, "OPENROUTER_URL")}[cls]
    monkeypatch.setattr(module, setting, server.url + "/v1")
    return cls("m", api_key="k", tools=TOOLS)


A, MORE_A = _call("a", "f", '{"n":'), _more(" 1}")
B, MORE_B = _call("b", "g", '{"n":'), _more(" 2}")
CHOICES_APART = {
    # What comes between the pieces of choice 0's call: another choice's answer text...
    "other-choice-text": [[_choice(0, {"tool_calls": [A]})], [_choice(1, {"content": "B"})],
                          [_choice(0, {"tool_calls": [MORE_A]})],
                          [_choice(0, {}, "tool_calls"), _choice(1, {}, "stop")]],
    # ... its refusal ...
    "other-choice-refusal": [[_choice(0, {"tool_calls": [A]})], [_choice(1, {"refusal": "No."})],
                             [_choice(0, {"tool_calls": [MORE_A]})],
                             [_choice(0, {}, "tool_calls"), _choice(1, {}, "stop")]],
    # ... its reasoning ...
    "other-choice-reasoning": [[_choice(0, {"tool_calls": [A]})], [_choice(1, {"reasoning_content": "hm"})],
                               [_choice(0, {"tool_calls": [MORE_A]})],
                               [_choice(0, {}, "tool_calls"), _choice(1, {}, "stop")]],
    # ... its last text with its finish, which commits its own call only ...
    "other-choice-finish": [[_choice(0, {"tool_calls": [A]})], [_choice(1, {"tool_calls": [B]})],
                            [_choice(1, {"tool_calls": [MORE_B]})], [_choice(1, {"content": "B"}, "tool_calls")],
                            [_choice(0, {"tool_calls": [MORE_A]})], [_choice(0, {}, "tool_calls")]],
    # ... the pieces of its call at the same index ...
    "other-choice-call-same-index": [[_choice(0, {"tool_calls": [A]})], [_choice(1, {"tool_calls": [B]})],
                                     [_choice(0, {"tool_calls": [MORE_A]})], [_choice(1, {"tool_calls": [MORE_B]})],
                                     [_choice(0, {}, "tool_calls"), _choice(1, {}, "tool_calls")]],
    # ... and the choice's own text.
    "own-text-inside-own-call": [[_choice(0, {"tool_calls": [A]})], [_choice(0, {"content": "Looking."})],
                                 [_choice(0, {"tool_calls": [MORE_A]}, "tool_calls")]],
    # Two choices one after the other, each with a call at index 0.
    "choices-one-after-the-other": [[_choice(0, {"tool_calls": [A]})], [_choice(0, {"tool_calls": [MORE_A]})],
                                    [_choice(0, {}, "tool_calls")], [_choice(1, {"tool_calls": [B]})],
                                    [_choice(1, {"tool_calls": [MORE_B]})], [_choice(1, {}, "tool_calls")]],
}
FAMILY = [OpenAIChatCompletionsLMInvoker, DeepSeekLMInvoker, SeaLionLMInvoker, OpenRouterLMInvoker,
          PortkeyLMInvoker]


@pytest.mark.parametrize("cls", FAMILY, ids=[c.__name__ for c in FAMILY])
@pytest.mark.parametrize("name", list(CHOICES_APART))
async def test_a_call_stays_open_whatever_comes_between_its_pieces(fake_server, monkeypatch, cls, name):
    route_stream(fake_server, [chunk(choices=c) for c in CHOICES_APART[name]] + [chunk(choices=[], usage=USAGE)])
    streamer = Streamer()
    out = await _family(fake_server, monkeypatch, cls)._invoke(HI, {}, streamer, True)
    # The provider's own client reads the same bytes: the same calls and the same text.
    final = await sdk_final(fake_server)
    expected = [(c.id, c.function.name, json.loads(c.function.arguments))
                for choice in final.choices for c in choice.message.tool_calls or []]
    assert sorted(call for kind, call in items(out) if kind == "tool_call") == sorted(expected)
    assert out.text == "".join((choice.message.refusal or "") + (choice.message.content or "")
                               for choice in final.choices)
    assert balanced(streamer.events)


BIG = 2**62


@pytest.mark.parametrize("choices, expected", [
    # An index is a key, not a size: an absurd one costs nothing.
    ([_choice(0, {"tool_calls": [{**_call("a", arguments='{"n": 1}'), "index": BIG}]})], [("a", "f", {"n": 1})]),
    ([_choice(0, {"tool_calls": [{**_call("a", arguments='{"n": 1}'), "index": -1}]})], [("a", "f", {"n": 1})]),
    ([_choice(BIG, {"tool_calls": [_call("a", arguments='{"n": 1}')]})], [("a", "f", {"n": 1})]),
    # One index named by two calls (services that number every parallel call 0).
    ([_choice(0, {"tool_calls": [_call("a", arguments='{"n": 1}'), _call("b", "g", '{"n":')]}),
      _choice(0, {"tool_calls": [_more(" 2}")]})], [("a", "f", {"n": 1}), ("b", "g", {"n": 2})]),
    # An id repeated in every fragment goes on with its call.
    ([_choice(0, {"tool_calls": [_call("a", arguments='{"n":')]}),
      _choice(0, {"tool_calls": [{"index": 0, "id": "a", "function": {"arguments": " 1}"}}]})], [("a", "f", {"n": 1})]),
], ids=["absurd-index", "negative-index", "absurd-choice-index", "one-index-two-calls", "repeated-id"])
async def test_odd_tool_call_indices_give_the_right_calls(fake_server, choices, expected):
    out, _, _ = await stream(fake_server, [chunk(choices=[c]) for c in choices] + [chunk({}, finish_reason="stop")])
    assert [call for kind, call in items(out) if kind == "tool_call"] == expected


@pytest.mark.parametrize("lines, match", [
    # Two fragments at one index without ids are one call, whose arguments are then no JSON.
    ([chunk(fragment(0, '{"n": 1}', "a", "f")), chunk(fragment(0, '{"n": 2}'))],
     r"JSON that cannot be read .*'\{\"n\": 1\}\{\"n\": 2\}'"),
    # JSON allows an index beyond 64 bits; this client does not read one.
    ([chunk({"tool_calls": [{**_call("a", arguments="{}"), "index": 2**70}]})],
     r"] The reply holds a value this client cannot read \(a number beyond 64 bits, say\): '\{"),
    # A fragment that is not an object names no call: the provider's fault, not a call passed over.
    ([chunk(choices=[_choice(0, {"tool_calls": [5, _call("a", arguments='{"n": 1}')]})])],
     r"holds a number at `choices\.delta\.tool_calls`, where an object belongs: '5'"),
    # Reasoning of another type is no reasoning read as absent.
    ([chunk({"reasoning_content": 5, "content": "a"})],
     r"holds a number at `choices\.delta\.reasoning_content`, where a text belongs"),
    ([chunk({"reasoning_content": None, "reasoning": {"text": "r"}})],
     r"holds an object at `choices\.delta\.reasoning`, where a text belongs"),
], ids=["two-answers-at-one-index", "index-beyond-64-bits", "fragment-not-an-object", "reasoning-content-a-number",
        "reasoning-an-object"])
async def test_replies_we_cannot_read_are_a_typed_error(fake_server, lines, match):
    from ravu_core import EventEmitter

    route_stream(fake_server, lines + [chunk({}, finish_reason="tool_calls")])
    inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=fake_server.url + "/v1", tools=TOOLS,
                                         thinking=True)
    with pytest.raises(ProviderInternalError, match=match):
        await inv.invoke("hi", event_emitter=EventEmitter([lambda e: None]))
