"""BedrockLMInvoker against a local fake Bedrock (through `model_kwargs={"endpoint_url": url}`):
construction, request bodies, parsed replies, streams as AWS event-stream frames, the tool
loop and errors classified through the Bedrock strategy."""

import base64
import json

import pydantic
import pytest
from fakes.bedrock import error_frame, exception_frame, recorded_events, recorded_reply
from fakes.streamer import Streamer

from ravu_core import EventEmitter, Tool
from ravu_inference.exceptions import (APIConnectionError, ContextOverflowError, InvokerRuntimeError, ProviderAuthError,
                                       ProviderInternalError, ProviderInvalidArgsError, ProviderRateLimitError,
                                       APITimeoutError)
from ravu_inference.lm_invoker import BedrockLMInvoker
from ravu_inference.lm_invoker.build_lm_invoker import build_lm_invoker
from ravu_inference.lm_invoker.schema.bedrock import InputType, Key, OutputType
from ravu_inference.schema import Attachment, Message, ToolCall, ToolResult

MODEL = "us.anthropic.claude-3-5-sonnet-20240620-v1:0"
NO_RETRY = {"max_retries": 0, "timeout": 10}


class Person(pydantic.BaseModel):
    name: str
    age: int


def weather_tool():
    async def weather(city: str) -> str:
        """Weather of a city."""
        return f"sunny in {city}"

    return Tool.from_function(weather)


def invoker(fake, *, model_kwargs=None, **kwargs):
    kwargs.setdefault("retry_config", NO_RETRY)
    return BedrockLMInvoker(MODEL, model_kwargs={"endpoint_url": fake.url, **(model_kwargs or {})}, **kwargs)


def sent(fake):
    return fake.requests[-1].json()


def items(out):
    return [(o.type, (o.output.id, o.output.name, o.output.args) if o.type == "tool_call" else o.output)
            for o in out.outputs]


# ---- construction and vocabulary -------------------------------------------------------------

def test_construction_needs_no_credentials_and_keeps_the_callers_mapping(aws_env):
    aws_env.delenv("AWS_ACCESS_KEY_ID")
    aws_env.delenv("AWS_SECRET_ACCESS_KEY")
    inv = BedrockLMInvoker("m")
    assert (inv.model_id, inv.model_provider, inv.model_name) == ("bedrock/m", "bedrock", "m")
    assert list(inv.client_kwargs.items()) == [("service_name", "bedrock-runtime"), ("region_name", "us-east-1")]
    mine = {"service_name": "x", "region_name": "y", "endpoint_url": "http://h"}
    a, b = BedrockLMInvoker("m", region_name="eu-west-1", model_kwargs=mine), BedrockLMInvoker("m", model_kwargs=mine)
    assert mine == {"service_name": "x", "region_name": "y", "endpoint_url": "http://h"}
    assert a.client_kwargs == {"service_name": "bedrock-runtime", "region_name": "eu-west-1", "endpoint_url": "http://h"}
    assert a.client_kwargs is not b.client_kwargs and a.client_kwargs is not mine
    assert "secret" not in repr(BedrockLMInvoker("m", "AKID", "secret").session)


@pytest.mark.parametrize("kwargs, error", [
    ({"tools": [weather_tool()], "response_schema": Person}, "The `response_schema` parameter is not compatible"),
    ({"tools": [{"type": "web_search"}]}, "Unsupported native tool type: 'web_search'"),
])
def test_construction_refusals(kwargs, error):
    with pytest.raises(ValueError, match=error):
        BedrockLMInvoker("m", **kwargs)


def test_vocabulary():
    assert (Key.TOOL_USE_ID, Key.CACHE_READ_INPUT_TOKENS, Key.RESPONSE_METADATA) == (
        "toolUseId", "cacheReadInputTokens", "ResponseMetadata")
    assert len([k for k in vars(Key) if k.isupper()]) == 36
    assert (InputType.TOOL_RESULT, OutputType.CONTENT_BLOCK_DELTA) == ("toolResult", "contentBlockDelta")


def test_factory_builds_the_invoker_with_credentials(aws_env):
    inv = build_lm_invoker("bedrock/" + MODEL, credentials={"access_key_id": "A", "secret_access_key": "S"},
                           config={"region_name": "eu-central-1"})
    assert type(inv) is BedrockLMInvoker and inv.model_name == MODEL
    assert inv.client_kwargs["region_name"] == "eu-central-1"


# ---- requests ---------------------------------------------------------------------------------

PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"


async def test_request_body(aws_env, fake_bedrock):
    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    inv = invoker(fake_bedrock, tools=[weather_tool()], default_hyperparameters={"inferenceConfig": {"maxTokens": 9}})
    pdf = Attachment.from_bytes(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF",
                                filename="Q3 report (final).pdf")
    messages = [
        Message.system("Be brief"),
        Message.user(["look", Attachment.from_bytes(PNG, filename="a.png"), Attachment.from_bytes(JPEG, filename="b.jpg"),
                      pdf]),
        Message.assistant([ToolCall(id="t1", name="weather", args={}), ToolCall(id="t2", name="weather", args={"city": "x"})]),
        Message.user([ToolResult(id="t1", output="42")]),
        Message.user([ToolResult(id="t2", output="43")]),
    ]
    await inv.invoke(messages)
    body = sent(fake_bedrock)
    assert list(body) == ["messages", "system", "toolConfig", "inferenceConfig"]
    assert body["system"] == [{"text": "Be brief"}]
    assert body["inferenceConfig"] == {"maxTokens": 9}
    assert body["toolConfig"] == {"tools": [{"toolSpec": {
        "name": "weather", "description": "Weather of a city.", "inputSchema": {"json": weather_tool().input_schema}}}]}
    user, assistant, results = body["messages"]
    assert user["content"][0] == {"text": "look"}
    assert user["content"][1] == {"image": {"format": "png", "source": {"bytes": base64.b64encode(PNG).decode()}}}
    assert user["content"][2]["image"]["format"] == "jpeg"
    assert user["content"][3]["document"] == {"format": "pdf", "source": {"bytes": base64.b64encode(pdf.data).decode()},
                                              "name": "Q3 report -final-pdf"}
    assert assistant == {"role": "assistant", "content": [
        {"toolUse": {"toolUseId": "t1", "name": "weather", "input": {}}},
        {"toolUse": {"toolUseId": "t2", "name": "weather", "input": {"city": "x"}}}]}
    assert results == {"role": "user", "content": [
        {"toolResult": {"toolUseId": "t1", "content": [{"text": "42"}]}},
        {"toolResult": {"toolUseId": "t2", "content": [{"text": "43"}]}}]}
    assert fake_bedrock.requests[-1].raw_path == "/model/us.anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse"


@pytest.mark.parametrize("name, expected", [("résumé.pdf", "r-sum-pdf"), ("  spaced   out.txt", " spaced out-txt")])
def test_document_names_are_sanitized(name, expected):
    att = Attachment.from_bytes(b"plain text here", filename=name)
    assert BedrockLMInvoker._parse_attachment(att)["document"]["name"] == expected


async def test_schema_is_a_forced_tool_and_its_answer_structured(aws_env, fake_bedrock):
    fake_bedrock.reply("converse", {
        "output": {"message": {"role": "assistant", "content": [
            {"toolUse": {"toolUseId": "s", "name": "Person", "input": {"name": "Ann", "age": 3}}}]}},
        "stopReason": "tool_use", "usage": {"inputTokens": 10, "outputTokens": 5, "cacheReadInputTokens": 100,
                                            "cacheWriteInputTokens": 20}})
    out = await invoker(fake_bedrock, response_schema=Person).invoke("who?", event_emitter=EventEmitter([]))
    config = sent(fake_bedrock)["toolConfig"]
    assert config["toolChoice"] == {"tool": {"name": "Person"}} and config["tools"][0]["toolSpec"]["name"] == "Person"
    assert out.structured_output == Person(name="Ann", age=3) and out.tool_calls == []
    usage = out.token_usage
    assert (usage.input_tokens, usage.output_tokens) == (130, 5)
    assert (usage.input_token_details.cached_tokens, usage.input_token_details.cache_write_tokens,
            usage.input_token_details.uncached_tokens) == (100, 20, 10)


OTHER_TOOL = {"toolSpec": {"name": "other", "description": "d", "inputSchema": {"json": {"type": "object"}}}}


@pytest.mark.parametrize("tool_config, schema, expected", [
    # the caller chooses how tools are used; the invoker's tools stay
    ({"toolChoice": {"any": {}}}, None, lambda built: {**built, "toolChoice": {"any": {}}}),
    ({"toolChoice": {"tool": {"name": "weather"}}}, None,
     lambda built: {**built, "toolChoice": {"tool": {"name": "weather"}}}),
    # the caller's tools replace the built ones
    ({"tools": [OTHER_TOOL]}, None, lambda built: {"tools": [OTHER_TOOL]}),
    # the schema tool stays; the caller's choice replaces the forced one
    ({"toolChoice": {"auto": {}}}, Person, lambda built: {**built, "toolChoice": {"auto": {}}}),
])
async def test_callers_tool_config_is_laid_over_the_built_one(aws_env, fake_bedrock, caplog, tool_config, schema,
                                                              expected):
    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    kwargs = {"response_schema": schema} if schema else {"tools": [weather_tool()]}
    inv = invoker(fake_bedrock, **kwargs)
    built = json.loads(json.dumps(inv._builtin_config["toolConfig"]))
    given = json.loads(json.dumps(tool_config))
    with caplog.at_level("WARNING"):
        await inv.invoke("hi", hyperparameters={"toolConfig": tool_config, "inferenceConfig": {"maxTokens": 5}})
    body = sent(fake_bedrock)
    assert list(body) == ["messages", "toolConfig", "inferenceConfig"]
    assert body["toolConfig"] == expected(built)
    assert inv._builtin_config["toolConfig"] == built and tool_config == given  # neither mapping is changed
    assert "The following config keys will overwrite the builtin config: {'toolConfig'}" in caplog.text


async def test_tool_config_without_built_tools_is_sent_as_given(aws_env, fake_bedrock):
    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    await invoker(fake_bedrock).invoke("hi", hyperparameters={"toolConfig": {"tools": [OTHER_TOOL]}})
    assert sent(fake_bedrock)["toolConfig"] == {"tools": [OTHER_TOOL]}


@pytest.mark.parametrize("config, error", [
    ({"modelId": "other"}, "converse() got multiple values for keyword argument 'modelId'"),
    ({"messages": []}, "converse() got multiple values for keyword argument 'messages'"),
])
async def test_colliding_keys_fail_unsent(aws_env, fake_bedrock, config, error):
    with pytest.raises(TypeError, match=error.replace("(", r"\(").replace(")", r"\)")):
        await invoker(fake_bedrock)._invoke([], config, Streamer(), False)
    assert fake_bedrock.requests == []


# ---- whole replies -------------------------------------------------------------------------------

@pytest.mark.parametrize("name, schema, expected", [
    ("amazon-bedrock-text.json", None, ["text"]),
    ("amazon-bedrock-tool-call.1.json", None, ["tool_call"]),
    ("amazon-bedrock-json-tool.1.json", "schema", ["structured"]),
    ("amazon-bedrock-json-with-tool.1.json", None, None),
])
async def test_recorded_replies(aws_env, fake_bedrock, name, schema, expected):
    reply = recorded_reply(name)
    fake_bedrock.reply("converse", reply)
    schema_of = {"type": "object", "title": "answer", "properties": {}} if schema else None
    out = await invoker(fake_bedrock, response_schema=schema_of).invoke("hi")
    blocks = reply["output"]["message"]["content"]
    kinds = expected or [("structured" if schema else "tool_call") if "toolUse" in b else "text"
                         for b in blocks if "toolUse" in b or b.get("text")]
    assert [o.type for o in out.outputs] == kinds
    assert out.finish_details == {"stopReason": reply["stopReason"]}
    assert out.token_usage.output_tokens == reply["usage"]["outputTokens"]


# ---- streams -------------------------------------------------------------------------------------

async def stream(fake, events, **kwargs):
    fake.stream(events)
    streamer = Streamer()
    out = await invoker(fake, **kwargs)._invoke([], {}, streamer, True)
    return out, streamer


TRANSCRIPTS = ["amazon-bedrock-text.chunks.txt", "amazon-bedrock-tool-call.1.chunks.txt",
               "amazon-bedrock-json-tool.1.chunks.txt", "amazon-bedrock-json-with-tool.1.chunks.txt",
               "amazon-bedrock-json-tool-text-then-weather-then-json.1.chunks.txt",
               "amazon-bedrock-json-other-tool.1.chunks.txt", "amazon-bedrock-json-only-text-first.1.chunks.txt"]


@pytest.mark.parametrize("name", TRANSCRIPTS)
async def test_recorded_streams_give_what_their_whole_reply_would(aws_env, fake_bedrock, name):
    events = recorded_events(name)
    out, streamer = await stream(fake_bedrock, events)
    # The whole reply these events make: at each stop the open text, then the open tool
    # use (a stop closes both), the stop reason, the last usage.
    blocks, text, tool = [], "", None
    for kind, payload in events:
        if kind == "contentBlockStart" and "toolUse" in payload["start"]:
            tool = dict(payload["start"]["toolUse"], input="")
        elif kind == "contentBlockDelta":
            text += payload["delta"].get("text", "")
            if "toolUse" in payload["delta"]:
                tool["input"] += payload["delta"]["toolUse"]["input"]
        elif kind == "contentBlockStop":
            if text:
                blocks.append({"text": text})
            if tool:
                blocks.append({"toolUse": dict(tool, input=json.loads(tool["input"] or "{}"))})
            text, tool = "", None
    reply = {"output": {"message": {"role": "assistant", "content": blocks}},
             "stopReason": next(p["stopReason"] for k, p in events if k == "messageStop"),
             "usage": ([p["usage"] for k, p in events if k == "metadata"] or [{"inputTokens": 0, "outputTokens": 0}])[-1]}
    fake_bedrock.reply("converse", reply)
    whole = await invoker(fake_bedrock).invoke("hi")
    assert items(out) == items(whole) and out.finish_details == whole.finish_details
    if any(k == "metadata" for k, _ in events):
        assert out.token_usage == whole.token_usage
    else:
        assert out.token_usage is None
    texts = [o.output for o in out.outputs if o.type == "text"]
    types = [e.type for e in streamer.events]
    assert types.count("response_start") == types.count("response_end") == len(texts)
    assert streamer.marks == len(events)


async def test_stream_events_in_order_and_tool_input_gathered_silently(aws_env, fake_bedrock):
    out, streamer = await stream(fake_bedrock, [
        ("messageStart", {"role": "assistant"}),
        ("contentBlockStart", {"start": {}, "contentBlockIndex": 0}),  # a text block may start so
        ("contentBlockDelta", {"delta": {"text": "Hel"}}),
        ("contentBlockDelta", {"delta": {"text": ""}}),
        ("contentBlockDelta", {"delta": {"text": "lo"}}),
        ("contentBlockStop", {}),
        ("contentBlockStart", {"start": {"toolUse": {"toolUseId": "t", "name": "f"}}}),
        ("contentBlockDelta", {"delta": {"toolUse": {"input": '{"a": '}}}),
        ("contentBlockDelta", {"delta": {"toolUse": {"input": "1}"}}}),
        ("contentBlockStop", {}),
        ("contentBlockDelta", {"delta": {"reasoningContent": {"text": "ignored"}}}),
        ("contentBlockStart", {"start": {"toolUse": {"toolUseId": "u", "name": "g"}}}),
        ("contentBlockStop", {}),
        ("contentBlockStop", {}),  # nothing open: nothing happens
        ("contentBlockDelta", {"delta": {"text": "Bye"}}),
        ("metadata", {"usage": {"inputTokens": 1, "outputTokens": 1}}),
        ("messageStop", {"stopReason": "tool_use"}),
        ("metadata", {"usage": {"inputTokens": 4, "outputTokens": 2}}),
    ])
    events = [(e.type, e.value) for e in streamer.events]
    assert events == [("response_start", ""), ("response", "Hel"), ("response", "lo"), ("response_end", ""),
                      ("response_start", ""), ("response", "Bye"), ("response_end", "")]
    first, second = {e.id for e in streamer.events[:4]}, {e.id for e in streamer.events[4:]}
    assert len(first) == len(second) == 1 and first != second and len(first.pop()) == 36
    # The block still open at the end of a complete stream is closed as a stop closes it.
    assert items(out) == [("text", "Hello"), ("tool_call", ("t", "f", {"a": 1})), ("tool_call", ("u", "g", {})),
                          ("text", "Bye")]
    assert out.token_usage.input_tokens == 4 and out.finish_details == {"stopReason": "tool_use"}


@pytest.mark.parametrize("tail, error, raised", [
    ([exception_frame("modelStreamErrorException", "Model stopped")], "EventStreamError", InvokerRuntimeError),
    ([error_frame("throttlingException", "Too many tokens")], "EventStreamError", None),
    ([("contentBlockStop", {})], "ResponseStreamingError", ProviderInternalError),  # no messageStop
])
async def test_stream_failures_keep_the_events_already_emitted(aws_env, fake_bedrock, tail, error, raised):
    fake_bedrock.stream([("contentBlockDelta", {"delta": {"text": "partial"}})] + tail)
    events = []
    inv = invoker(fake_bedrock)
    with pytest.raises(Exception) as caught:
        await inv.invoke("hi", event_emitter=EventEmitter([events.append]))
    assert [e.value for e in events if e.type == "response"] == ["partial"]
    cause = caught.value.__cause__ or caught.value
    assert type(cause).__name__ == error or error in repr(caught.value.debug_info)
    if raised:
        assert isinstance(caught.value, raised)


async def test_a_stream_cut_inside_a_frame(aws_env, fake_bedrock):
    from fakes.bedrock import event_frame

    frames = [event_frame("contentBlockDelta", {"delta": {"text": "a"}}), event_frame("messageStop", {})]
    # the connection drops: the transport's failure, as for every provider
    fake_bedrock.stream(frames, cut_after=len(frames[0]) + 5, pause=0.05)
    with pytest.raises(APIConnectionError):
        await invoker(fake_bedrock).invoke("hi", event_emitter=EventEmitter([]))


class Hooked(BedrockLMInvoker):
    seen = []

    def _process_text(self, content, output):
        self.seen.append(("text", dict(content)))
        super()._process_text(content, output)

    async def _process_text_delta(self, delta, buffer, streamer):
        self.seen.append(("delta", dict(delta)))
        await super()._process_text_delta(delta, buffer, streamer)


async def test_overridden_hooks_get_mappings(aws_env, fake_bedrock):
    Hooked.seen = []
    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    inv = Hooked(MODEL, model_kwargs={"endpoint_url": fake_bedrock.url}, retry_config=NO_RETRY)
    whole = await inv.invoke("hi")
    fake_bedrock.stream(recorded_events("amazon-bedrock-text.chunks.txt"))
    streamer = Streamer()
    streamed = await inv._invoke([], {}, streamer, True)
    kinds = [k for k, _ in Hooked.seen]
    assert kinds[0] == "text" and kinds.count("delta") == 12
    assert whole.text.startswith("Let me count") and streamed.text.startswith("Let me count")


# ---- tool loop -----------------------------------------------------------------------------------

@pytest.mark.parametrize("streaming", [False, True])
async def test_tool_loop_sends_calls_and_results_back(aws_env, fake_bedrock, streaming):
    call = {"toolUse": {"toolUseId": "tu1", "name": "weather", "input": {"city": "Oslo"}}}
    if streaming:
        fake_bedrock.stream([("contentBlockStart", {"start": {"toolUse": {"toolUseId": "tu1", "name": "weather"}}}),
                             ("contentBlockDelta", {"delta": {"toolUse": {"input": '{"city": "Oslo"}'}}}),
                             ("contentBlockStop", {}), ("messageStop", {"stopReason": "tool_use"})])
        fake_bedrock.stream([("contentBlockDelta", {"delta": {"text": "Sunny."}}), ("contentBlockStop", {}),
                             ("messageStop", {"stopReason": "end_turn"})])
    else:
        usage = {"inputTokens": 1, "outputTokens": 1}
        fake_bedrock.reply("converse", {"output": {"message": {"role": "assistant", "content": [call]}},
                                        "stopReason": "tool_use", "usage": usage})
        fake_bedrock.reply("converse", {"output": {"message": {"role": "assistant", "content": [{"text": "Sunny."}]}},
                                        "stopReason": "end_turn", "usage": usage})
    inv = invoker(fake_bedrock, tools=[weather_tool()])
    out = await inv.invoke("Weather in Oslo?", max_calls=2,
                           event_emitter=EventEmitter([]) if streaming else None)
    assert out.text == "Sunny."
    messages = sent(fake_bedrock)["messages"]
    assert messages[1:] == [{"role": "assistant", "content": [call]},
                            {"role": "user", "content": [{"toolResult": {"toolUseId": "tu1",
                                                                         "content": [{"text": "sunny in Oslo"}]}}]}]
    # A new client for each call, on the loop's shared transport: the connection is reused.
    assert fake_bedrock.requests[0].peer == fake_bedrock.requests[1].peer


# ---- errors through the strategy --------------------------------------------------------------------

@pytest.mark.parametrize("status, code, message, expected", [
    (400, "ValidationException", "Input is too long for requested model.", ContextOverflowError),
    (403, "AccessDeniedException", "You don't have access to the model.", ProviderAuthError),
    (404, "ResourceNotFoundException", "Model not found.", ProviderInvalidArgsError),
    (429, "ThrottlingException", "Too many requests, please wait before trying again.", ProviderRateLimitError),
    (503, "ServiceUnavailableException", "Bedrock is unable to process your request.", ProviderInternalError),
])
async def test_error_statuses_are_classified(aws_env, fake_bedrock, status, code, message, expected):
    fake_bedrock.error("converse", status, code, message)
    with pytest.raises(expected):
        await invoker(fake_bedrock).invoke("hi")


async def test_refusals_unsent_and_transport_failures(aws_env, fake_bedrock):
    with pytest.raises(ProviderInvalidArgsError):
        await invoker(fake_bedrock, default_hyperparameters={"temperature": 0.5}).invoke("hi")
    with pytest.raises(ProviderInvalidArgsError):
        await invoker(fake_bedrock, region_name="not a region").invoke("hi")
    assert fake_bedrock.requests == []
    refused = BedrockLMInvoker(MODEL, model_kwargs={"endpoint_url": "http://127.0.0.1:9"}, retry_config=NO_RETRY)
    with pytest.raises(APIConnectionError):
        await refused.invoke("hi")

    class Config:
        connect_timeout, read_timeout = 5, 0.2

    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"), delay=2)
    with pytest.raises(APITimeoutError):
        await invoker(fake_bedrock, model_kwargs={"config": Config()}).invoke("hi")


async def test_missing_credentials_fail_the_call_not_the_construction(aws_env, fake_bedrock):
    aws_env.delenv("AWS_ACCESS_KEY_ID")
    aws_env.delenv("AWS_SECRET_ACCESS_KEY")
    inv = invoker(fake_bedrock)
    with pytest.raises(ProviderAuthError):
        await inv.invoke("hi")
    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    from fakes.bedrock import KEY_ID, SECRET

    with_keys = BedrockLMInvoker(MODEL, KEY_ID, SECRET, model_kwargs={"endpoint_url": fake_bedrock.url})
    assert (await with_keys.invoke("hi")).text
    assert SECRET not in repr(with_keys.session) + repr(with_keys.client_kwargs)
