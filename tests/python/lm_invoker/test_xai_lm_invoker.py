"""XAILMInvoker against a grpcio server built on xai-sdk's servicer stubs: construction,
the built-in configuration, chat whole and streamed, the tool loop, image generation, the
context window, message formatting and errors."""

import asyncio
import base64
import json
import logging
import re
from types import SimpleNamespace

import grpc
import pytest
from fakes import xai_grpc as fx
from fakes.chat_family import Streamer, balanced
from fakes.grpc_h2 import RawGrpcServer, grpc_frame, h2_frame
from pydantic import BaseModel
from xai_sdk.proto import chat_pb2, sample_pb2

from ravu_core import Tool
from ravu_inference.exceptions import (APIConnectionError, APITimeoutError, BaseInvokerError, InvokerRuntimeError,
                                       ProviderAuthError, ProviderInvalidArgsError, ProviderRateLimitError)
from ravu_inference.lm_invoker import XAILMInvoker, build_lm_invoker, xai_lm_invoker
from ravu_inference.lm_invoker.operations.file_operations import XAIFileOperations
from ravu_inference.lm_invoker.schema.xai import InputType, Key, SearchType
from ravu_inference.schema import (Attachment, LMOutput, Message, NativeTool, StreamBuffer, Thinking, ToolCall,
                                   ToolResult, UploadedAttachment, URLAttachment)

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16
PDF = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n"
CODE_EXECUTION = chat_pb2.TOOL_CALL_TYPE_CODE_EXECUTION_TOOL
WEB_SEARCH = chat_pb2.TOOL_CALL_TYPE_WEB_SEARCH_TOOL


def weather(city: str) -> str:
    """Weather of a city."""
    return f"sunny in {city}"


WEATHER = Tool(name="weather", description="Weather of a city", func=weather,
               input_schema={"type": "object", "properties": {"city": {"type": "string"}}})


class Answer(BaseModel):
    city: str
    degrees: int


@pytest.fixture
async def fake():
    server = await fx.FakeXAI().start()
    yield server
    await server.stop()


@pytest.fixture
async def tls_fake(self_signed, monkeypatch):
    """The fake over TLS, its certificate trusted as grpcio's roots file."""
    cert, key = self_signed
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(cert))
    server = await fx.FakeXAI().start(credentials=grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())]))
    yield server
    await server.stop()


def invoker(fake=None, model="grok-test", **kwargs):
    if fake is not None:
        kwargs.setdefault("model_kwargs", {"api_host": fake.host, "use_insecure_channel": True})
    kwargs.setdefault("retry_config", {"max_retries": 0, "timeout": 5.0})
    return XAILMInvoker(model, api_key="sk-secret", **kwargs)


def sent(fake, i=-1):
    return fake.received[i].request


def open_connections(port: int) -> int:
    """Established TCP connections of this process's network namespace to `port`."""
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                count += 1
    return count


def test_vocabulary():
    keys = [k for k in vars(Key) if k.isupper()]
    assert len(keys) == 37 and keys[:3] == ["ARGUMENTS", "CHANNEL_OPTIONS", "CACHED_PROMPT_TEXT_TOKENS"]
    assert all(getattr(Key, k) == k.lower() for k in keys)
    assert (InputType.CODE_EXECUTION_CALL_OUTPUT, InputType.INPUT_FILE) == ("code_execution_call_output", "input_file")
    assert (SearchType.WEB_SEARCH, SearchType.X_SEARCH) == ("web_search", "x_search")
    assert (xai_lm_invoker.IMAGE_GENERATION_MODEL_SUBSTRING, xai_lm_invoker.DEFAULT_IMAGE_RESPONSE_FORMAT,
            xai_lm_invoker.CODE_EXECUTION_TOOL_CALL_TYPE) == ("-image", "base64", 4)


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("name, image", [("grok-2-image", True), ("grok-image-1212", True), ("grok-2-image-x", True),
                                         ("grok-2image", False), ("grok-2-IMAGE", False)])
def test_image_generation_follows_the_model_name(name, image):
    assert invoker(model=name).image_generation is image


def test_client_params():
    given = {"api_host": "h:1", "timeout": 99, "metadata": (("x-team", "blue"),)}
    inv = invoker(model_kwargs=given, retry_config={"timeout": 10})
    assert inv.client_params == {"api_host": "h:1", "timeout": 10.0, "metadata": (("x-team", "blue"),),
                                 "channel_options": [("grpc.enable_retries", 0)], "api_key": "sk-secret"}
    assert given == {"api_host": "h:1", "timeout": 99, "metadata": (("x-team", "blue"),)}  # copied
    assert inv.client_params is not given
    bare = XAILMInvoker("grok-test", api_key="", model_kwargs={"api_key": "mine"})
    assert bare.client_params == {"api_key": "mine", "timeout": 30.0, "channel_options": [("grpc.enable_retries", 0)]}
    assert "sk-secret" not in repr(inv) and "sk-secret" not in str(inv)


def test_client_config_warns_and_file_namespace(caplog):
    with caplog.at_level(logging.WARNING):
        inv = invoker(client_config={"lifecycle": "persistent"})
    assert any("client_config" in r.getMessage() for r in caplog.records)
    assert isinstance(inv.file, XAIFileOperations) and inv.file is inv.file


def test_factory_builds_it():
    inv = build_lm_invoker("xai/grok-test", credentials="sk-secret")
    assert type(inv) is XAILMInvoker and inv.client_params["api_key"] == "sk-secret"


# --- built-in configuration ------------------------------------------------------------


def test_image_model_without_the_tool(caplog):
    with caplog.at_level(logging.WARNING):
        inv = invoker(model="grok-2-image", thinking={"enabled": True, "effort": "high"})
    assert [r.getMessage() for r in caplog.records if "image_generation()" in r.getMessage()] == [
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable "
        "image generation."]
    assert [t.type for t in inv.native_tools] == ["image_generation"]
    assert inv._builtin_config == {"image_format": "base64"} and inv._tool_names == set()
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        invoker(model="grok-2-image", tools=[NativeTool.image_generation()])
    assert not caplog.records


@pytest.mark.parametrize("kwargs, message", [
    ({"tools": [NativeTool.image_generation()]}, "The model 'grok-test' does not support image generation."),
    ({"response_schema": Answer, "tools": ["web_search"]}, "The `response_schema` parameter is not compatible with `tools`."),
    ({"model": "grok-2-image", "response_schema": Answer}, "The `response_schema` parameter is not compatible with `tools`."),
    ({"thinking": {"enabled": True, "kwargs": {"tools": []}}}, "cannot set 'tools'"),
    ({"thinking": {"enabled": True, "kwargs": {"include": []}}}, "cannot set 'include'"),
])
def test_configuration_refusals(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        invoker(**kwargs)


def test_tools_include_and_names():
    inv = invoker(tools=[WEATHER, "web_search", "code_interpreter"], thinking={"enabled": True, "effort": "high",
                                                                         "kwargs": {"reasoning_effort": "low"}})
    tools = inv._builtin_config["tools"]
    assert [t.function.name or ("web" if t.HasField("web_search") else "code") for t in tools] == ["weather", "web", "code"]
    assert json.loads(tools[0].function.parameters) == WEATHER.input_schema
    assert inv._builtin_config["include"] == ["code_execution_call_output"]
    assert inv._builtin_config["reasoning_effort"] == "high" and inv._tool_names == {"weather"}
    assert invoker(thinking={"enabled": True, "kwargs": {"reasoning_effort": "low"}})._builtin_config == {
        "reasoning_effort": "low"}
    assert invoker(thinking={"enabled": False, "effort": "high"})._builtin_config == {}


@pytest.mark.parametrize("settings, x", [({"search_type": "x_search", "allowed_x_handles": ["a"]}, True),
                                         ({"search_type": "other", "allowed_domains": ["a.com"]}, False),
                                         ({"allowed_domains": ["a.com"]}, False)])
def test_web_search_kind(settings, x):
    (tool,) = invoker(tools=[NativeTool(type="web_search", kwargs=settings)])._builtin_config["tools"]
    assert tool.HasField("x_search") is x and tool.HasField("web_search") is not x


def test_schema_record_and_mapping_give_one_format():
    by_class = invoker(response_schema=Answer)._builtin_config
    by_mapping = invoker(response_schema=Answer.model_json_schema())._builtin_config
    assert list(by_class) == ["response_format"]
    assert by_class["response_format"] == by_mapping["response_format"]
    assert json.loads(by_class["response_format"].schema) == Answer.model_json_schema()


# --- chat --------------------------------------------------------------------------------


async def test_chat_whole(fake):
    reply = fx.completion("It is sunny.", reasoning="Look it up.", usage=fx.usage(10, 5, reasoning=3, cached=4),
                          citations=["https://a.example", "https://b.example"],
                          tool_calls=[fx.function_call("c1", "weather", '{"city": "Oslo"}'),
                                      fx.function_call("s1", "web_search", '{"q": "x"}', WEB_SEARCH)])
    fake.script("GetCompletion", fx.Reply([reply]), fx.Reply([reply]))
    out = await invoker(fake, tools=[WEATHER], thinking=True, default_hyperparameters={"temperature": 0.5})._invoke(
        [], {"temperature": 0.5}, None, False)
    assert [type(o.output).__name__ for o in out.outputs] == ["Thinking", "str", "ToolCall", "Chunk", "Chunk"]
    assert out.thinkings[0].thinking == "Look it up." and out.text == "It is sunny."
    assert out.tool_calls == [ToolCall(id="c1", name="weather", args={"city": "Oslo"})]
    assert [c.metadata for c in out.citations] == [{"url": "https://a.example", "type": "url_citation"},
                                                  {"url": "https://b.example", "type": "url_citation"}]
    u = out.token_usage
    assert (u.input_tokens, u.output_tokens, u.input_token_details.cached_tokens,
            u.input_token_details.uncached_tokens, u.output_token_details.thinking_tokens,
            u.output_token_details.response_tokens) == (10, 8, 4, 6, 3, 5)
    assert out.finish_details == {"finish_reason": "REASON_STOP"}
    assert sent(fake).model == "grok-test" and sent(fake).temperature == 0.5
    # Without thinking or tools, reasoning and tool calls stay out.
    plain = await invoker(fake)._invoke([], {}, None, False)
    assert [type(o.output).__name__ for o in plain.outputs] == ["str", "Chunk", "Chunk"]


async def test_code_execution_results(fake):
    result = json.dumps({"stdout": "4\n", "stderr": "warn"})
    outputs = [(result, fx.function_call("x1", "code_execution", '{"code": "print(2+2)"}', CODE_EXECUTION)),
               (json.dumps({"stdout": "", "stderr": ""}), fx.function_call("x2", "code_execution", "{}", CODE_EXECUTION)),
               ("not json", fx.function_call("w1", "web_search", "{}", WEB_SEARCH))]
    fake.script("GetCompletion", fx.Reply([fx.completion("done", tool_outputs=outputs)]))
    out = await invoker(fake, tools=["code_interpreter"]).invoke("run it")
    assert [(r.id, r.code, r.output) for r in out.code_exec_results] == [("x2", "", []), ("x1", "print(2+2)", ["4\n", "warn"])]
    assert list(sent(fake).include) == [chat_pb2.INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT]


async def test_structured_answer_is_repaired(fake):
    fake.script("GetCompletion", fx.Reply([fx.completion("{'city': 'Rome', 'degrees': 30,}")]),
                fx.Reply([fx.completion("[1, 2]")]))
    inv = invoker(fake, response_schema=Answer)
    assert (await inv.invoke("weather?")).structured_outputs == [Answer(city="Rome", degrees=30)]
    assert sent(fake).response_format.format_type == chat_pb2.FORMAT_TYPE_JSON_SCHEMA
    with pytest.raises(Exception, match="Expected structured_output to be a dictionary"):
        await inv._invoke([], {}, None, False)


@pytest.mark.parametrize("key", ["model", "messages"])
async def test_request_keywords_cannot_be_configured(fake, key):
    with pytest.raises(TypeError, match=f"^create\\(\\) got multiple values for keyword argument '{key}'$"):
        await invoker(fake)._invoke([], {key: "x"}, None, False)
    assert fake.received == []


# --- streams -----------------------------------------------------------------------------


def stream_script():
    return [fx.chunk(reasoning="Think"), fx.chunk(reasoning="ing.", content="Hel"), fx.chunk(content="lo"),
            fx.chunk(tool_calls=[fx.function_call("s1", "web_search", "{}", WEB_SEARCH)]),
            fx.chunk(content=" again"),
            fx.chunk(tool_calls=[fx.function_call("c1", "weather", '{"city": '),
                                 ]),
            fx.chunk(tool_calls=[fx.function_call("c1", "weather", '"Oslo"}')]),
            fx.chunk(tool_calls=[fx.function_call("c2", "weather", "")], citations=["https://a.example"]),
            fx.chunk(finish=sample_pb2.REASON_TOOL_CALLS, usage=fx.usage(7, 3, reasoning=2)), fx.chunk()]


@pytest.mark.parametrize("thinking", [True, False])
async def test_stream(fake, thinking):
    fake.script("GetCompletionChunk", fx.Reply(stream_script()))
    streamer = Streamer()
    out = await invoker(fake, tools=[WEATHER], thinking=thinking)._invoke([], {}, streamer, True)
    kinds = [type(o.output).__name__ for o in out.outputs]
    assert kinds == (["Thinking"] if thinking else []) + ["str", "str", "ToolCall", "ToolCall", "Chunk"]
    assert out.texts == ["Hello", " again"]
    assert out.tool_calls == [ToolCall(id="c1", name="weather", args={"city": "Oslo"}),
                              ToolCall(id="c2", name="weather", args={})]
    assert balanced(streamer.events) and streamer.marks == 10
    texts = [e for e in streamer.events if e.type.startswith("response")]
    assert [e.value for e in texts] == ["", "Hel", "lo", "", "", " again", ""]
    assert len({e.id for e in texts}) == 2
    thoughts = [e.value for e in streamer.events if e.type.startswith("thinking")]
    assert thoughts == (["", "Think", "ing.", ""] if thinking else [])
    assert out.finish_details == {"finish_reason": "REASON_TOOL_CALLS"}
    assert (out.token_usage.input_tokens, out.token_usage.output_tokens) == (7, 5)


@pytest.mark.parametrize("chunks, calls", [
    # A call's id is the reply's default, the empty text, when the reply leaves it out.
    ([[("", '{"city": "Oslo"}')]], [("", {"city": "Oslo"})]),
    ([[("", '{"city": ')], [("", '"Oslo"}')]], [("", {"city": "Oslo"})]),
    ([[("", "{}"), ("c1", '{"city": "Rome"}')]], [("", {}), ("c1", {"city": "Rome"})]),
    ([[("c1", "{}")], "text", [("", '{"city": "Oslo"}')]], [("c1", {}), ("", {"city": "Oslo"})]),
])
async def test_a_call_without_an_id_reads_as_the_unstreamed_reply_reads_it(fake, chunks, calls):
    script = [fx.chunk(content=c) if isinstance(c, str) else
              fx.chunk(tool_calls=[fx.function_call(i, "weather", a) for i, a in c]) for c in chunks]
    whole = [fx.function_call(i, "weather", json.dumps(a)) for i, a in calls]
    fake.script("GetCompletionChunk", fx.Reply(script))
    fake.script("GetCompletion", fx.Reply([fx.completion(tool_calls=whole)]))
    inv = invoker(fake, tools=[WEATHER])
    streamed = await inv._invoke([], {}, Streamer(), True)
    expected = [ToolCall(id=i, name="weather", args=a) for i, a in calls]
    assert streamed.tool_calls == expected == (await inv._invoke([], {}, None, False)).tool_calls


async def test_stream_code_results_and_citations_come_from_the_last_snapshot(fake):
    call = fx.function_call("x1", "code_execution", '{"code": "1"}', CODE_EXECUTION)
    tool_chunk = chat_pb2.GetChatCompletionChunk(outputs=[chat_pb2.CompletionOutputChunk(
        index=1, delta=chat_pb2.Delta(role=chat_pb2.ROLE_TOOL, content='{"stdout": "1"}', tool_calls=[call]))])
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk(tool_calls=[call]), tool_chunk,
                                                fx.chunk(content="one", citations=["https://c.example"])]))
    out = await invoker(fake, tools=["code_interpreter"])._invoke([], {}, Streamer(), True)
    assert [type(o.output).__name__ for o in out.outputs] == ["str", "Chunk", "CodeExecResult"]
    assert out.code_exec_results[0].output == ["1"]


async def test_stream_without_chunks_and_cut_stream(fake):
    fake.script("GetCompletionChunk", fx.Reply([]), fx.Reply([fx.chunk("a")], code=grpc.StatusCode.UNAVAILABLE))
    out = await invoker(fake)._invoke([], {}, Streamer(), True)
    assert out.outputs == [] and out.token_usage is None
    with pytest.raises(Exception) as e:
        await invoker(fake)._invoke([], {}, Streamer(), True)
    assert type(e.value).__name__ == "AioRpcError"


async def test_stream_hooks_take_any_chunk_object():
    inv = invoker(tools=[WEATHER], thinking=True)
    streamer, output, buffer = Streamer(), LMOutput(), StreamBuffer()
    call = SimpleNamespace(id="c9", function=SimpleNamespace(name="weather", arguments='{"city": "Rome"}'))
    chunk = SimpleNamespace(reasoning_content="hm", content="ok", choices=[SimpleNamespace(tool_calls=[call])])
    for step in (inv._process_thinking_delta, inv._process_text_delta, inv._process_tool_call_delta):
        await step(chunk, buffer, output, streamer)
    await inv._switch_buffer("", buffer, output, streamer)
    assert [type(o.output).__name__ for o in output.outputs] == ["Thinking", "str", "ToolCall"]

    class Conversation:
        def stream(self):
            async def pairs():
                yield SimpleNamespace(_choice=SimpleNamespace(finish_reason="REASON_STOP"), usage=None,
                                      citations=[], tool_outputs=[]), chunk
            return pairs()

    out = await inv._process_streaming_output(Conversation(), Streamer())
    assert out.finish_details == {"finish_reason": "REASON_STOP"} and out.text == "ok"


async def test_overridden_hooks_receive_the_replies(fake):
    seen = []

    class Mine(XAILMInvoker):
        def _process_text(self, result, output):
            seen.append(result.content)
            output.add_text(result.content.upper())

        async def _process_text_delta(self, chunk, buffer, output, streamer):
            seen.append(chunk.content)

    fake.script("GetCompletion", fx.Reply([fx.completion("hi")]))
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk("a"), fx.chunk("b")]))
    inv = Mine("grok-test", api_key="k", model_kwargs={"api_host": fake.host, "use_insecure_channel": True})
    assert (await inv._invoke([], {}, None, False)).text == "HI"
    assert (await inv._invoke([], {}, Streamer(), True)).outputs == []
    assert seen == ["hi", "a", "b"]


# --- the tool loop and formatting --------------------------------------------------------


async def test_tool_loop_end_to_end(fake):
    fake.script("GetCompletion",
                fx.Reply([fx.completion("", reasoning="need weather", tool_calls=[
                    fx.function_call("c1", "weather", '{"city": "Oslo"}'),
                    fx.function_call("c2", "weather", '{"city": "Rome"}')])]),
                fx.Reply([fx.completion("Sunny both.")]))
    out = await invoker(fake, tools=[WEATHER], thinking=True).invoke("weather?", max_calls=3)
    assert out.text == "Sunny both."
    second = sent(fake).messages
    assert [m.role for m in second] == [chat_pb2.ROLE_USER, chat_pb2.ROLE_ASSISTANT, chat_pb2.ROLE_TOOL,
                                        chat_pb2.ROLE_TOOL]
    assistant = second[1]
    assert assistant.reasoning_content == "need weather"
    assert [(t.id, t.function.name, json.loads(t.function.arguments)) for t in assistant.tool_calls] == [
        ("c1", "weather", {"city": "Oslo"}), ("c2", "weather", {"city": "Rome"})]
    assert [(m.tool_call_id, m.content[0].text) for m in second[2:]] == [("c1", "sunny in Oslo"), ("c2", "sunny in Rome")]


async def test_message_formatting_reaches_the_wire(fake):
    fake.script("GetCompletion", fx.Reply([fx.completion("ok")]))
    messages = [
        Message.system("be brief"),
        Message.user(["look", Attachment.from_bytes(PNG, filename="a.png"), Attachment.from_bytes(PDF, filename="d.pdf"),
                      URLAttachment(url="https://x.example/cat.png", mime_type="image/png"),
                      URLAttachment(url="https://x.example/doc.pdf", mime_type="application/pdf"),
                      UploadedAttachment(id="file-7", provider="xai", mime_type="application/pdf")]),
        Message.assistant([Thinking(thinking="hmm"), "sure", ToolCall(id="t1", name="weather", args={"city": "Zürich"})]),
        Message.user([ToolResult(id="t1", output="42"), ToolResult(id="t2", output="43")]),
    ]
    await invoker(fake).invoke(messages)
    system, user, assistant, r1, r2 = sent(fake).messages
    assert (system.role, system.content[0].text) == (chat_pb2.ROLE_SYSTEM, "be brief")
    parts = user.content
    assert parts[0].text == "look"
    assert parts[1].image_url.image_url == "data:image/png;base64," + base64.b64encode(PNG).decode()
    assert (parts[2].file.data, parts[2].file.filename, parts[2].file.mime_type) == (PDF, "d.pdf", "application/pdf")
    assert parts[3].image_url.image_url == "https://x.example/cat.png"
    assert (parts[4].file.url, parts[4].file.mime_type) == ("https://x.example/doc.pdf", "application/pdf")
    assert parts[5].file.file_id == "file-7"
    assert assistant.reasoning_content == "hmm" and assistant.content[0].text == "sure"
    assert assistant.tool_calls[0].function.arguments == '{"city": "Z\\u00fcrich"}'
    assert [(m.role, m.tool_call_id, m.content[0].text) for m in (r1, r2)] == [
        (chat_pb2.ROLE_TOOL, "t1", "42"), (chat_pb2.ROLE_TOOL, "t2", "43")]


def test_formatting_refusals_and_parsers():
    inv = invoker()
    with pytest.raises(ValueError, match="cannot mix `ToolResult`"):
        inv._format_messages([Message.user(["hi", ToolResult(id="t", output="1")])])
    bad = SimpleNamespace(mime_type="image", url="u")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        XAILMInvoker._parse_url_attachment(bad)
    assert XAILMInvoker._parse_text("hi", role="user") == "hi"
    assert XAILMInvoker._parse_tool_call(ToolCall(id="a", name="f", args={})) == {
        "id": "a", "function": {"name": "f", "arguments": "{}"}}
    assert XAILMInvoker._parse_thinking(SimpleNamespace(reasoning_content="")) == []
    assert XAILMInvoker._parse_thinking(SimpleNamespace(reasoning_content="r"))[0].thinking == "r"
    assert XAILMInvoker._parse_attachment(UploadedAttachment(id="f", provider="xai")) == {
        "type": "input_file", "file_id": "f"}


# --- image generation and context window -------------------------------------------------


async def test_image_generation(fake):
    data_url = "data:image/png;base64," + base64.b64encode(PNG).decode()
    fake.script("GenerateImage", fx.Reply([fx.image_reply(data_url)]))
    inv = invoker(fake, model="grok-2-image", tools=[NativeTool.image_generation()])
    out = await inv.invoke("a cat", event_emitter=Streamer())
    (attachment,) = out.attachments
    assert attachment.data == PNG and attachment.mime_type == "image/png"
    assert (sent(fake).prompt, sent(fake).model, sent(fake).format) == ("a cat", "grok-2-image", 1)
    with pytest.raises(TypeError, match=r"^sample\(\) got multiple values for keyword argument 'prompt'$"):
        await inv._invoke(inv._format_messages([Message.user("a dog")]), {"prompt": "x"}, None, False)
    assert len(fake.received) == 1


@pytest.mark.parametrize("messages", [
    [Message.system("s"), Message.user("a cat")],
    [Message.user(["a cat", Attachment.from_bytes(PNG, filename="a.png")])],
])
async def test_image_generation_needs_one_text(fake, messages):
    inv = invoker(fake, model="grok-2-image", tools=[NativeTool.image_generation()])
    with pytest.raises(Exception, match="Image generation requires exactly one text message."):
        await inv.invoke(messages)
    with pytest.raises(ValueError, match="^Image generation requires exactly one text message.$"):
        await inv._invoke_image_generation(None, [SimpleNamespace(content=[SimpleNamespace(text="")])], {})
    assert fake.received == []


async def test_context_window(fake):
    fake.script("GetLanguageModel", fx.Reply([fx.language_model(131072)]))
    fake.script("GetImageGenerationModel", fx.Reply([fx.image_model(1024)]))
    window = await invoker(fake).get_context_window()
    assert (window.max_input_tokens, window.max_output_tokens) == (131072, None)
    image = await invoker(fake, model="grok-2-image", tools=[NativeTool.image_generation()]).get_context_window()
    assert image.max_input_tokens == 1024
    assert [r.method for r in fake.received] == ["GetLanguageModel", "GetImageGenerationModel"]
    assert [r.request.name for r in fake.received] == ["grok-test", "grok-2-image"]


# --- errors and connections --------------------------------------------------------------


@pytest.mark.parametrize("code, error", [
    (grpc.StatusCode.UNAUTHENTICATED, ProviderAuthError), (grpc.StatusCode.RESOURCE_EXHAUSTED, ProviderRateLimitError),
    (grpc.StatusCode.INVALID_ARGUMENT, ProviderInvalidArgsError), (grpc.StatusCode.UNAVAILABLE, APIConnectionError),
    (grpc.StatusCode.DEADLINE_EXCEEDED, APITimeoutError),
])
async def test_errors_are_classified_without_the_key(fake, code, error, caplog):
    fake.script("GetCompletion", fx.Reply(code=code, details="no luck"))
    with caplog.at_level(logging.DEBUG), pytest.raises(error) as e:
        await invoker(fake).invoke("hi")
    assert "sk-secret" not in str(e.value) and "sk-secret" not in repr(e.value)
    assert all("sk-secret" not in r.getMessage() for r in caplog.records)


def _reply_over_the_maximum(connection, stream_id):
    connection.headers(stream_id)  # a message declared at 21 MiB, past grpcio's 20 MiB
    connection.data(stream_id, grpc_frame(b"x" * (21 << 20))[:16384])


def _push_promise(connection, stream_id):
    connection.write(h2_frame(0x5, 0x4, stream_id, (stream_id + 1).to_bytes(4, "big") + b"\x82"))


@pytest.mark.parametrize("act, says, ends", [
    (_reply_over_the_maximum, "A message of the gRPC reply (22020096 bytes) passed the client's limit of 20 MiB",
     ": the client stopped reading it, and asking again meets the same limit."),
    # A breach has no limit to meet again: its text says what the client did, and ends there.
    (_push_promise, "The server broke HTTP/2 (PUSH_PROMISE", "the client closed the connection with PROTOCOL_ERROR."),
], ids=["message over the maximum", "PUSH_PROMISE"])
async def test_what_the_client_refuses_is_neither_a_rate_limit_nor_the_providers_fault(act, says, ends):
    # Tried once only: the same request meets the same limit, or the same server.
    async def script(connection):
        while True:
            act(connection, (await connection.request()).stream_id)

    server = await RawGrpcServer(script).start()
    try:
        with pytest.raises(InvokerRuntimeError) as e:
            await invoker(server, retry_config={"max_retries": 0, "timeout": 5.0}).invoke("hi")
    finally:
        await server.stop()
    first_line = str(e.value).splitlines()[0]
    assert says in first_line and first_line.endswith(ends), first_line
    assert type(e.value.__cause__).__name__ == "AioRpcError" and e.value.__cause__.client_refusal.startswith(says)


async def test_calls_share_one_connection_which_closes_once_idle(fake, monkeypatch):
    from ravu_inference import _http

    monkeypatch.setattr(_http, "IDLE_CONNECTION_TIMEOUT", 1)
    fake.script("GetCompletion", fx.Reply([fx.completion("a")]), fx.Reply(code=grpc.StatusCode.INTERNAL))
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk("b")]))
    inv = invoker(fake)
    await inv.invoke("hi")
    await inv.invoke("hi", event_emitter=Streamer())
    with pytest.raises(Exception):
        await inv.invoke("hi")
    assert len(fake.peers) == 1 and open_connections(fake.port) == 1
    assert fake.received[0].metadata["authorization"] == "Bearer sk-secret"
    async with asyncio.timeout(5):
        while open_connections(fake.port):
            await asyncio.sleep(0.05)


async def test_many_calls_in_flight_each_on_its_own_channel_share_a_connection(fake):
    count, in_flight = 200, 50
    fake.script("GetCompletion", *[fx.Reply([fx.completion(f"answer {i}")]) for i in range(count)])
    inv = invoker(fake)
    slots = asyncio.Semaphore(in_flight)

    async def one():
        async with slots:
            return (await inv.invoke("hi")).text

    texts = await asyncio.gather(*(one() for _ in range(count)))
    assert sorted(texts) == sorted(f"answer {i}" for i in range(count))
    assert len(fake.peers) == 1


@pytest.mark.parametrize("streamed", [False, True])
async def test_calls_over_tls_share_one_connection(tls_fake, streamed):
    # A client per call, as the invoker makes one: the calls still share the loop's
    # connection to the host, one after another and many at once.
    count = 100
    method = "GetCompletionChunk" if streamed else "GetCompletion"
    reply = (lambda i: fx.Reply([fx.chunk("answer "), fx.chunk(str(i))])) if streamed else (
        lambda i: fx.Reply([fx.completion(f"answer {i}")]))
    tls_fake.script(method, *[reply(i) for i in range(2 * count)])
    inv = invoker(model_kwargs={"api_host": tls_fake.host})

    async def one():
        return (await inv.invoke("hi", event_emitter=Streamer() if streamed else None)).text

    assert [await one() for _ in range(count)] == [f"answer {i}" for i in range(count)]
    assert len(tls_fake.peers) == 1
    texts = await asyncio.gather(*(one() for _ in range(count)))
    assert sorted(texts) == sorted(f"answer {i}" for i in range(count, 2 * count))
    assert len(tls_fake.peers) <= 4
    assert tls_fake.received[0].metadata["authorization"] == "Bearer sk-secret"


async def test_a_cancelled_stream_leaves_the_others_on_the_shared_connection(tls_fake):
    chunks = [fx.chunk(f"{i} ") for i in range(20)]
    # The call the server takes first stays open after its first chunk until it is cancelled.
    tls_fake.script("GetCompletionChunk", fx.Reply([fx.chunk("held ")], hang=60),
                    *[fx.Reply(chunks, delay=0.01) for _ in range(3)])
    inv = invoker(model_kwargs={"api_host": tls_fake.host})
    streamers = [Streamer() for _ in range(4)]
    tasks = [asyncio.create_task(inv.invoke("hi", event_emitter=s)) for s in streamers]
    async with asyncio.timeout(10):
        while not (held := [t for t, s in zip(tasks, streamers) if any(e.value == "held " for e in s.events)]):
            await asyncio.sleep(0.005)
        held[0].cancel()
        outputs = await asyncio.gather(*(t for t in tasks if t is not held[0]))
        with pytest.raises(asyncio.CancelledError):
            await held[0]
        while not tls_fake.cancelled:  # the server saw the stream stop
            await asyncio.sleep(0.01)
    assert [o.text for o in outputs] == ["".join(f"{i} " for i in range(20))] * 3
    assert len(tls_fake.peers) == 1 and tls_fake.cancelled == 1


def _frames(*messages):
    return b"".join(grpc_frame(m.SerializeToString() if hasattr(m, "SerializeToString") else m) for m in messages)


PAST_THE_WINDOW = 600_000  # more than a stream's flow-control window: the server waits on the client
# Replies that fail or stress the reader, each served on the one connection before a valid call.
STRESSING = [
    ("a unary reply past the window", False, _frames(fx.completion("x" * PAST_THE_WINDOW)), "x" * PAST_THE_WINDOW),
    ("a stream past the window", True, _frames(*[fx.chunk("y" * 100_000) for _ in range(6)]), "y" * PAST_THE_WINDOW),
    ("a chunk that is no chunk, then more than the window", True,
     _frames(fx.chunk("a"), b"\xff\xff\xff", *[fx.chunk("z" * 100_000) for _ in range(6)]), None),
    ("an output index past reach, then more than the window", True,
     _frames(fx.chunk("a", index=1 << 30), *[fx.chunk("z" * 100_000) for _ in range(6)]), None),
    ("a message cut past the window", True, grpc_frame(b"\n" * (2 * PAST_THE_WINDOW))[:PAST_THE_WINDOW], None),
    ("two messages of a unary call, the second past the window", False,
     _frames(fx.completion("a"), fx.completion("b" * PAST_THE_WINDOW)), None),
]


async def test_replies_that_fail_the_reader_leave_the_connection_to_the_next_call():
    # The server answers one call at a time and sends within the client's windows, as a
    # server does: a reply the client neither reads nor resets holds up every call after
    # it on the connection.
    served = []

    async def script(connection):
        while True:
            request = await connection.request()
            body = served.pop(0)
            connection.headers(request.stream_id)
            if await connection.send(request.stream_id, body):  # else the client reset the stream
                connection.headers(request.stream_id, [("grpc-status", "0")], end=True)

    server = await RawGrpcServer(script).start()
    inv = invoker(server, retry_config={"max_retries": 0, "timeout": 60})
    try:
        for name, streamed, body, text in STRESSING:
            served += [body, _frames(fx.chunk("ok") if streamed else fx.completion("ok"))]
            async with asyncio.timeout(20):  # a hang check, not a timing
                call = inv.invoke("hi", event_emitter=Streamer()) if streamed else inv.invoke("hi")
                if text is None:
                    with pytest.raises(BaseInvokerError):
                        await call
                else:
                    assert (await call).text == text, name
                after = inv.invoke("hi", event_emitter=Streamer()) if streamed else inv.invoke("hi")
                assert (await after).text == "ok", name
    finally:
        await server.stop()
    assert len(server.connections) == 1
