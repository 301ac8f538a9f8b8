"""The Responses engine: input items, output parsing and stream handling, on the
recorded real replies."""

import json
import logging

import pytest
from fakes.shared import recorded_dir

from ravu_inference._json import parse
from ravu_inference.lm_invoker import _openai_responses as engine
from ravu_inference.schema import (
    Attachment,
    Message,
    ModelProvider,
    Thinking,
    ToolCall,
    ToolResult,
    UploadedAttachment,
    URLAttachment,
)

RECORDED = recorded_dir("openai-responses")

PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000a49444154789c63000100000500010d0a2db40000000049454e44ae426082"
)


def events_of(name):
    return [parse(line) for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def reply(name):
    return parse((RECORDED / name).read_text())


# --- input items ---------------------------------------------------------------------


def test_roles_and_item_messages():
    call = ToolCall(id="c1", name="f", args={"q": "é", "n": 1})
    messages = [
        Message.user(["hi"]),
        Message.assistant([call, ToolCall(id="c2", name="g", args={})]),
        Message.user([ToolResult(id="c1", output="{'a': 1}"), ToolResult(id="c2", output="x")]),
        Message.assistant([Thinking(id="r1", thinking="hmm", type="t", data="secret"), "ok", call]),
        Message(role="system", contents=["late"]),
    ]
    assert engine.format_messages(messages) == [
        {"role": "user", "content": [{"type": "input_text", "text": "hi"}]},
        {"type": "function_call", "call_id": "c1", "name": "f", "arguments": '{"q": "\\u00e9", "n": 1}'},
        {"type": "function_call", "call_id": "c2", "name": "g", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "c1", "output": "{'a': 1}"},
        {"type": "function_call_output", "call_id": "c2", "output": "x"},
        {
            "role": "assistant",
            "content": [
                {"type": "reasoning", "id": "r1", "summary": [{"text": "hmm", "type": "summary_text"}]},
                {"type": "output_text", "text": "ok"},
                {"type": "function_call", "call_id": "c1", "name": "f", "arguments": '{"q": "\\u00e9", "n": 1}'},
            ],
        },
        {"role": "system", "content": [{"type": "input_text", "text": "late"}]},
    ]
    assert type(engine.format_messages(messages)[0]["role"]) is str


def test_format_messages_goes_through_the_given_content_parser():
    seen = []

    def parse_content(content, **options):
        seen.append((content, options["role"]))
        return {"x": content}

    out = engine.format_messages([Message.assistant(["a", "b"])], parse_content)
    assert out == [{"role": "assistant", "content": [{"x": "a"}, {"x": "b"}]}]
    assert seen == [("a", "assistant"), ("b", "assistant")]


def openai_config(options):
    return {ModelProvider.OPENAI: options}


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: Attachment.from_bytes(PNG, filename="a.png"), ["type", "image_url"]),
        (lambda: Attachment.from_bytes(b"%PDF-1.4 x", filename="a.pdf"), ["type", "file_data", "filename"]),
        (
            lambda: Attachment.from_bytes(PNG).model_copy(
                update={"provider_config": openai_config({"detail": "low", "type": "bad"})}
            ),
            ["detail", "type", "image_url"],
        ),
    ],
)
def test_inline_attachments(make, expected):
    attachment = make()
    part = engine.parse_attachment(attachment)
    assert list(part) == expected
    assert part["type"] == ("input_image" if attachment.mime_type.startswith("image/") else "input_file")
    data_url = part.get("image_url", part.get("file_data"))
    assert data_url == attachment.to_data_url()
    if "filename" in part:
        assert part["filename"] == "a.pdf"


def test_uploaded_attachment_sends_only_its_id():
    up = UploadedAttachment(id="file-1", provider="openai")
    assert engine.parse_attachment(up) == {"type": "input_file", "file_id": "file-1"}


@pytest.mark.parametrize(
    "mime, options, expected",
    [
        ("application/pdf", {}, {"type": "input_file", "file_url": "U"}),
        ("text/plain", {}, {"type": "input_file", "file_url": "U"}),
        ("image/jpeg", {}, {"detail": "auto", "type": "input_image", "image_url": "U"}),
        ("image/jpeg", {"detail": "high", "type": "x"}, {"detail": "high", "type": "input_image", "image_url": "U"}),
    ],
)
def test_url_attachments(mime, options, expected):
    url = "https://example.com/f"
    content = URLAttachment(url=url, mime_type=mime, provider_config=openai_config(options))
    part = engine.parse_url_attachment(content)
    assert part == {k: (url if v == "U" else v) for k, v in expected.items()}
    assert list(part) == list(expected)


@pytest.mark.parametrize("mime", ["image", "image/png/x"])
def test_mime_type_without_one_slash_is_refused(mime):
    content = URLAttachment(url="https://example.com/f", mime_type="image/png")
    object.__setattr__(content, "mime_type", mime)
    with pytest.raises(ValueError, match="MIME type"):
        engine.parse_url_attachment(content)


def test_tool_call_arguments_that_json_cannot_hold():
    call = ToolCall.model_construct(id="c", name="f", args={"b": b"raw"}, data=None)
    with pytest.raises(TypeError):
        engine.parse_tool_call(call)


# --- output parsing ------------------------------------------------------------------


def response(output, status="completed", usage=None, **extra):
    return {"status": status, "output": output, "usage": usage, **extra}


def message(*parts):
    return {"type": "message", "content": list(parts)}


def kinds(output):
    return [item.type for item in output.outputs]


def test_message_text_refusal_and_citations():
    ann = [{"type": "url_citation", "url": "https://a"}, {"type": "file_citation", "file_id": "f"}]
    out = engine.process_standard_output(
        response(
            [
                message(
                    {"type": "refusal", "refusal": "no"},
                    {"type": "output_text", "text": "", "annotations": ann[:1]},
                    {"type": "output_text", "text": "yes", "annotations": ann},
                )
            ]
        )
    )
    assert kinds(out) == ["text", "text", "citation", "citation", "citation"]
    assert out.texts == ["no", "yes"]
    assert [c.content for c in out.citations] == ["url_citation", "url_citation", "file_citation"]
    assert out.citations[2].metadata == ann[1]


def test_structured_output_is_repaired_and_refusals_stay_text():
    seen = []

    def structured(value):
        seen.append(value)
        return {"wrapped": value}

    out = engine.process_standard_output(
        response([message({"type": "refusal", "refusal": "no"}, {"type": "output_text", "text": "{'a': 1,}"})]),
        structured=structured,
    )
    assert kinds(out) == ["text", "structured"]
    assert seen == [{"a": 1}]
    assert out.structured_output == {"wrapped": {"a": 1}}


def test_item_kinds():
    items = [
        {"type": "function_call", "call_id": "c", "name": "f", "arguments": '{"x": [1]}'},
        {"type": "reasoning", "id": "rs", "summary": [{"text": "a"}, {"text": ""}, {"text": "b"}]},
        {"type": "mcp_call", "id": "m", "server_label": "s", "name": "t", "arguments": "", "output": None},
        {
            "type": "code_interpreter_call",
            "id": "ci",
            "code": "print(1)",
            "outputs": [{"type": "logs", "logs": "1\n"}, {"type": "image", "url": "data:image/png;base64,"
                                                            + __import__("base64").b64encode(PNG).decode()}],
        },
        {"type": "image_generation_call", "result": __import__("base64").b64encode(PNG).decode()},
        {"type": "web_search_call", "action": {"type": "search", "query": "q"}},
    ]
    plain = engine.process_standard_output(response(items))
    assert kinds(plain) == ["mcp_call", "code_exec_result", "attachment"]
    full = engine.process_standard_output(response(items), tools=True, thinking=True)
    assert kinds(full) == ["tool_call", "thinking", "thinking", "mcp_call", "code_exec_result", "attachment"]
    call = full.tool_calls[0]
    assert (call.id, call.name, call.args) == ("c", "f", {"x": [1]})
    assert [(t.id, t.thinking) for t in full.thinkings] == [("rs", "a"), ("rs", "b")]
    mcp = full.mcp_calls[0]
    assert (mcp.id, mcp.server_name, mcp.tool_name, mcp.args, mcp.output) == ("m", "s", "t", {}, None)
    code = full.code_exec_results[0]
    assert code.output[0] == "1\n" and code.output[1].mime_type == "image/png"
    assert full.attachments[0].mime_type == "image/png"


@pytest.mark.parametrize("item", [
    {"type": "function_call", "call_id": "c", "name": "f", "arguments": "{bad"},
    {"type": "mcp_call", "id": "m", "server_label": "s", "name": "t", "arguments": "{bad"},
])
def test_malformed_arguments_fail_the_parse(item):
    with pytest.raises(json.JSONDecodeError):
        engine.process_standard_output(response([item]), tools=True)


def test_function_call_with_empty_arguments_has_none():
    item = {"type": "function_call", "call_id": "c", "name": "f", "arguments": ""}
    assert engine.process_standard_output(response([item]), tools=True).tool_calls == [ToolCall(id="c", name="f", args={})]


@pytest.mark.parametrize("entry, expected", [
    ({"type": "image", "url": "https://files.example/plot.png"},
     URLAttachment(url="https://files.example/plot.png", mime_type="image/png")),
    ({"type": "image", "url": "https://files.example/cfile_1/content"},
     URLAttachment(url="https://files.example/cfile_1/content", mime_type="image/png")),
    ({"type": "image", "url": "https://files.example/photo.jpeg"},
     URLAttachment(url="https://files.example/photo.jpeg", mime_type="image/jpeg")),
    ({"type": "image", "url": "data:image/png;base64," + __import__("base64").b64encode(PNG).decode()}, "image/png"),
    ({"type": "image", "url": "data:nonsense"}, None),
    ({"type": "image", "url": None}, None),
], ids=["by-url", "by-url-without-a-name", "by-url-named-jpeg", "data-url", "unreadable-data-url", "no-url"])
def test_code_interpreter_images(caplog, entry, expected):
    from ravu_inference.lm_invoker import OpenAILMInvoker

    caplog.set_level(logging.WARNING)
    item = {"type": "code_interpreter_call", "id": "ci", "code": "plot()", "outputs": [{"type": "logs", "logs": "ok"}, entry]}
    out = engine.process_standard_output(response([message({"type": "output_text", "text": "Here."}), item]),
                                         invoker=OpenAILMInvoker("gpt-test", api_key="sk-test"))
    assert out.text == "Here."
    result = out.code_exec_results[0].output
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if expected is None:
        assert result == ["ok"] and len(warnings) == 1 and "code interpreter image" in warnings[0]
    elif isinstance(expected, str):
        assert result[1].mime_type == expected and not warnings
    else:
        assert result == ["ok", expected] and not warnings


def test_usage_that_does_not_add_up_costs_the_usage_with_an_invoker_and_fails_without():
    from ravu_inference.lm_invoker import OpenAILMInvoker

    body = response([message({"type": "output_text", "text": "Here."})],
                    usage={"input_tokens": 131, "output_tokens": 5,
                           "input_tokens_details": {"cached_tokens": 146, "cache_write_tokens": 367}})
    out = engine.process_standard_output(body, invoker=OpenAILMInvoker("gpt-test", api_key="sk-test"))
    assert out.text == "Here." and out.token_usage is None and out.metadata["ravu.usage.status"] == "invalid"
    with pytest.raises(ValueError, match="cannot be greater than input tokens"):
        engine.process_standard_output(body)


@pytest.mark.parametrize(
    "usage, expected",
    [
        (
            {"input_tokens": 100, "output_tokens": 50, "input_tokens_details": {"cached_tokens": 30},
             "output_tokens_details": {"reasoning_tokens": 20}},
            (100, 50, 30, 70, 0, 20, 30),
        ),
        ({"input_tokens": 5, "output_tokens": 2}, (5, 2, 0, 5, 0, 0, 2)),
    ],
)
def test_usage(usage, expected):
    u = engine.process_standard_output(response([], usage=usage)).token_usage
    got = (u.input_tokens, u.output_tokens, u.input_token_details.cached_tokens,
           u.input_token_details.uncached_tokens, u.input_token_details.cache_write_tokens,
           u.output_token_details.thinking_tokens, u.output_token_details.response_tokens)
    assert got == expected


def test_missing_usage_and_null_item_lists_count_as_empty():
    out = engine.process_standard_output(
        {"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"},
         "output": [{"type": "message", "content": None}, {"type": "reasoning", "summary": None},
                    {"type": "code_interpreter_call", "id": "c", "code": "", "outputs": None}]},
        thinking=True,
    )
    assert out.token_usage is None
    assert kinds(out) == ["code_exec_result"]
    assert out.finish_details == {"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}}
    none = engine.process_standard_output({"status": "completed", "output": []})
    assert none.outputs == [] and none.finish_details == {"status": "completed", "incomplete_details": {"reason": None}}
    # every response has its list of output items: null is none at all
    with pytest.raises(Exception, match="The provider's reply holds no `output`"):
        engine.process_standard_output({"status": "completed", "output": None})


@pytest.mark.parametrize(
    "error, message, status",
    [
        ({"message": "slow down", "code": "429"}, "slow down", 429),
        ({"message": "", "code": "server_error"}, "The model provider reported an error in the response.", None),
        (None, "The model provider reported an error in the response.", None),
    ],
)
def test_failed_response_raises_its_embedded_error(error, message, status):
    body = {"status": "failed", "output": []}
    if error is not None:
        body["error"] = error
    with pytest.raises(Exception) as info:
        engine.process_standard_output(body)
    assert str(info.value) == message
    assert getattr(info.value, "status_code", None) == status


def test_output_hooks_see_each_item_after_its_own_items():
    calls = []

    def hook(item, output):
        calls.append((item.type, len(output.outputs), output.token_usage))

    out = engine.process_standard_output(
        response([message({"type": "output_text", "text": "a"}), {"type": "web_search_call"}],
                 usage={"input_tokens": 1, "output_tokens": 1}),
        hooks=[hook, hook],
    )
    assert calls == [("message", 1, None)] * 2 + [("web_search_call", 1, None)] * 2
    assert out.token_usage is not None


@pytest.mark.parametrize("name", sorted(p.name for p in RECORDED.glob("*.json")))
def test_recorded_replies_parse(name):
    body = reply(name)
    if name in ("openai-error.1.json", "reasoning-model-temperature-error.json"):
        # error bodies of an HTTP error status: not responses
        assert body.error.message
        return
    out = engine.process_standard_output(body, tools=True, thinking=True)
    data = json.loads((RECORDED / name).read_text())
    types = {item["type"] for item in data["output"]}
    if any(p.get("text") for i in data["output"] if i["type"] == "message" for p in i["content"]):
        assert out.text
    if "function_call" in types:
        assert out.tool_calls
    if "reasoning" in types and any(i.get("summary") for i in data["output"] if i["type"] == "reasoning"):
        assert out.thinkings
    if "mcp_call" in types:
        assert out.mcp_calls
    if "code_interpreter_call" in types:
        assert out.code_exec_results
    if "image_generation_call" in types:
        assert out.attachments
    assert out.finish_details["status"] == data["status"]
    assert out.token_usage.input_tokens == data["usage"]["input_tokens"]


# --- stream handling -----------------------------------------------------------------

STREAMS = sorted(p.name for p in RECORDED.glob("*.chunks.txt"))


def final_responses(events):
    return [e.response for e in events if e.type in ("response.completed", "response.incomplete")]


def without_ids(output):
    """The output's items with the random chunk ids and file names left out."""
    dumped = output.model_dump()
    for item in dumped["outputs"]:
        if item["type"] == "citation":
            item["output"].pop("id")
        if item["type"] == "attachment":
            item["output"].pop("filename")
    return dumped


@pytest.mark.parametrize("name", [n for n in STREAMS if n not in ("openai-error.1.chunks.txt",
                                                                   "parallel-tool-call-wrapper.1.chunks.txt")])
def test_stream_gives_the_output_of_its_final_response(name):
    events = events_of(name)
    emitted, output = engine.replay_stream(events, tools=True, thinking=True)
    expected = None
    for final in final_responses(events):
        part = engine.process_standard_output(final, tools=True, thinking=True)
        if expected is None:
            expected = part
        else:
            expected.outputs.extend(part.outputs)
            expected.token_usage, expected.finish_details = part.token_usage, part.finish_details
    assert without_ids(output) == without_ids(expected)

    # Blocks: a start, content and an end sharing one id; text deltas make up the text.
    blocks = {}
    for event in emitted:
        if event.type == "activity":
            continue
        kind, _, phase = event.type.partition("_")
        blocks.setdefault(event.id, []).append((event.type, event.value))
    for block in blocks.values():
        assert block[0][0].endswith("_start")
    texts = ["".join(v for t, v in b if t == "response") for b in blocks.values() if b[0][0] == "response_start"]
    assert [t for t in texts if t] == [t for t in output.texts if t]


def test_stream_events_in_order_with_activities():
    events = events_of("openai-mcp-tool.1.chunks.txt")
    emitted, output = engine.replay_stream(events)
    activities = [e.value for e in emitted if e.type == "activity"]
    assert activities[0]["type"] == "mcp_list_tools"
    assert set(activities[0]) == {"type", "server_name", "tools"}
    assert all(set(t) == {"name", "description"} for t in activities[0]["tools"])
    calls = [a for a in activities if a["type"] == "mcp_call"]
    assert len(calls) == len(output.mcp_calls) == 2
    assert [c["args"] for c in calls] == [m.args for m in output.mcp_calls]
    activity_ids = [e.id for e in emitted if e.type == "activity"]
    block_ids = {e.id for e in emitted if e.type != "activity"}
    assert len(set(activity_ids)) == len(activity_ids) and not block_ids & set(activity_ids)


def test_web_search_activities_carry_the_action():
    events = events_of("openai-web-search-tool.1.chunks.txt")
    emitted, _ = engine.replay_stream(events)
    actions = [e.value for e in emitted if e.type == "activity"]
    items = [e.item for e in events if e.type == "response.output_item.done" and e.item.type == "web_search_call"]
    assert actions == [i.action.model_dump() for i in items if getattr(i, "action", None) is not None]


def test_interleaved_blocks_keep_their_own_ids():
    def ev(type_, item, index, **extra):
        return {"type": type_, "item_id": item, "output_index": 0, "content_index": index, **extra}

    events = [
        ev("response.content_part.added", "m", 0),
        ev("response.content_part.added", "m", 1),
        ev("response.output_text.delta", "m", 0, delta="a"),
        ev("response.output_text.delta", "m", 1, delta="b"),
        ev("response.output_text.done", "m", 0),
        ev("response.output_text.done", "m", 1),
        {"type": "response.completed", "response": {"status": "completed", "output": []}},
    ]
    emitted, _ = engine.replay_stream(events)
    first, second = emitted[0].id, emitted[1].id
    assert first != second
    assert [e.id for e in emitted[2:]] == [first, second, first, second]
    assert [e.value for e in emitted[2:4]] == ["a", "b"]


@pytest.mark.parametrize("events", [
    # A host that gives every event of one output item a new item id.
    [{"type": "response.content_part.added", "item_id": "a", "output_index": 0, "content_index": 0},
     {"type": "response.output_text.delta", "item_id": "b", "output_index": 0, "content_index": 0, "delta": "x"},
     {"type": "response.output_text.done", "item_id": "c", "output_index": 0, "content_index": 0}],
    [{"type": "response.reasoning_summary_part.added", "item_id": "a", "output_index": 1, "summary_index": 0},
     {"type": "response.reasoning_summary_text.delta", "item_id": "b", "output_index": 1, "summary_index": 0,
      "delta": "x"},
     {"type": "response.reasoning_summary_part.done", "item_id": "c", "output_index": 1, "summary_index": 0}],
    # Deltas and done events that carry the item id but no content index.
    [{"type": "response.content_part.added", "item_id": "m", "output_index": 0, "content_index": 0},
     {"type": "response.output_text.delta", "item_id": "m", "delta": "x"},
     {"type": "response.output_text.done", "item_id": "m"}],
    [{"type": "response.content_part.added", "item_id": "m", "content_index": 0},
     {"type": "response.output_text.delta", "item_id": "m", "output_index": 0, "delta": "x"},
     {"type": "response.output_text.done", "item_id": "m", "output_index": 0, "content_index": 0}],
], ids=["new-item-id-per-event", "new-item-id-per-reasoning-event", "no-content-index", "index-only-later"])
def test_content_and_end_events_keep_the_id_of_their_block(events):
    emitted, _ = engine.replay_stream(
        events + [{"type": "response.completed", "response": {"status": "completed", "output": []}}])
    assert len(emitted) == 3 and emitted[0].id != ""
    assert [e.id for e in emitted] == [emitted[0].id] * 3
    assert emitted[1].value == "x"


def test_content_before_any_start_has_the_empty_id():
    emitted, _ = engine.replay_stream([
        {"type": "response.output_text.delta", "item_id": "m", "content_index": 0, "delta": "x"},
        {"type": "response.incomplete", "response": {"status": "incomplete", "output": [],
                                                      "incomplete_details": {"reason": "max_output_tokens"}}},
    ])
    assert [(e.id, e.value) for e in emitted] == [("", "x")]


@pytest.mark.parametrize("event", [
    {"type": "error", "error": {"message": "You exceeded your current quota", "code": "insufficient_quota"}},
    {"type": "error", "message": "You exceeded your current quota", "code": "insufficient_quota"},
])
def test_error_event_raises_at_once(event):
    started = {"type": "response.content_part.added", "item_id": "m", "content_index": 0}
    with pytest.raises(Exception, match="You exceeded your current quota") as info:
        engine.replay_stream([started, event, {"type": "response.completed", "response": {}}])
    assert info.value.code == "insufficient_quota"


def test_recorded_error_stream_raises_the_quota_error():
    with pytest.raises(Exception, match="You exceeded your current quota"):
        engine.replay_stream(events_of("openai-error.1.chunks.txt"))


def test_malformed_event_fails_the_stream():
    # The recorded transcript's final event is cut short.
    lines = (RECORDED / "parallel-tool-call-wrapper.1.chunks.txt").read_text().splitlines()
    with pytest.raises(json.JSONDecodeError):
        engine.replay_stream([parse(line) for line in lines if line.strip()])


def test_failed_response_event_raises_its_error():
    with pytest.raises(Exception, match="boom") as info:
        engine.replay_stream([
            {"type": "response.failed", "response": {"status": "failed", "error": {"message": "boom", "code": 500}}}
        ])
    assert info.value.status_code == 500


def test_stream_without_final_response_is_a_connection_error():
    from ravu_inference._http import RemoteProtocolError

    with pytest.raises(RemoteProtocolError):
        engine.replay_stream([{"type": "response.created", "response": {"status": "in_progress"}}])


BIG = 2**62


def _text_block(**where):
    return [{"type": "response.content_part.added", "item_id": "m", **where},
            {"type": "response.output_text.delta", "item_id": "m", "delta": "x", **where},
            {"type": "response.output_text.done", "item_id": "m", **where}]


@pytest.mark.parametrize("events, ids", [
    # An index is a key, not a size: an absurd one costs nothing.
    (_text_block(output_index=BIG, content_index=BIG), "AAA"),
    (_text_block(output_index=-1, content_index=-7), "AAA"),
    ([{"type": "response.reasoning_summary_part.added", "item_id": "r", "output_index": 0, "summary_index": BIG},
      {"type": "response.reasoning_summary_text.delta", "item_id": "r", "output_index": 0, "summary_index": BIG,
       "delta": "x"},
      {"type": "response.reasoning_summary_part.done", "item_id": "r", "output_index": 0, "summary_index": BIG}],
     "AAA"),
    # A block started twice at one index: what follows belongs to the later start.
    (_text_block(output_index=0, content_index=0)[:1] + _text_block(output_index=0, content_index=0), "ABBB"),
    # Content for an index never started takes the block opened last.
    (_text_block(output_index=0, content_index=0)[:1] + [{**e, "content_index": BIG}
                                                         for e in _text_block(output_index=0)[1:]], "AAA"),
], ids=["absurd-indices", "negative-indices", "absurd-summary-index", "duplicated-start",
        "unstarted-index"])
def test_odd_stream_indices_give_the_right_blocks(events, ids):
    final = {"type": "response.completed", "response": response([message({"type": "output_text", "text": "x"})])}
    emitted, out = engine.replay_stream(events + [final])
    letters = {}
    assert "".join(letters.setdefault(e.id, "ABC"[len(letters)]) for e in emitted) == ids
    assert [e.value for e in emitted if e.type == "response" or e.type == "thinking"] == ["x"]
    assert out.text == "x"
