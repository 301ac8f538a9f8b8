"""GoogleLMInvoker against a local fake Gemini server speaking the real wire format."""

import asyncio
import base64
import json
import logging

import pytest
from fakes.google_genai import (
    MODEL,
    model_path,
    recorded_chunks,
    recorded_reply,
    reply,
    route_files,
    route_reply,
    route_stream,
)
from fakes.streamer import Streamer
from pydantic import BaseModel

from ravu_core.schema import Tool
from ravu_inference.exceptions import (
    APIConnectionError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
    APITimeoutError,
)
from ravu_inference.lm_invoker import GoogleLMInvoker
from ravu_inference.schema import (
    Attachment,
    AttachmentStore,
    Message,
    MessageRole,
    NativeTool,
    ToolCall,
    ToolResult,
    Thinking,
    URLAttachment,
    UploadedAttachment,
)

WEATHER = Tool(name="weather", description="Weather of a city",
               input_schema={"type": "object", "properties": {"city": {"type": "string"}}})
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=")


def invoker(server, **kwargs):
    kwargs.setdefault("api_key", "g-key")
    inv = GoogleLMInvoker(MODEL, **kwargs)
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def sent(server):
    return server.requests[-1].json()


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, params, vertex, provider, upload",
    [
        ({}, {"http_options": {"timeout": 30000.0}}, False, "gcp.gen_ai", True),
        ({"api_key": "k", "project_id": "p", "location": "eu"}, {"http_options": {"timeout": 30000.0}, "api_key": "k"},
         False, "gcp.gen_ai", True),
        ({"model_kwargs": {"vertexai": True, "project": "p", "location": "l", "http_options": {"x": 1}}},
         {"vertexai": True, "project": "p", "location": "l", "http_options": {"timeout": 30000.0}},
         True, "gcp.vertex_ai", False),
        ({"retry_config": {"timeout": 0}}, {"http_options": {"timeout": None}}, False, "gcp.gen_ai", True),
    ],
)
def test_construction_table(kwargs, params, vertex, provider, upload):
    given = dict(kwargs.get("model_kwargs") or {})
    inv = GoogleLMInvoker(MODEL, **kwargs)
    assert inv.client_params == params
    assert inv.is_vertex is vertex and inv._get_otel_provider_name() == provider
    assert inv.auto_upload.enabled is upload and inv.auto_upload.max_concurrency == 8
    assert (kwargs.get("model_kwargs") or {}) == given  # the caller's mapping is not changed


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"api_key": "k", "credentials_info": {"type": "service_account"}}, "Only one of `api_key`"),
        ({"model_kwargs": {"vertexai": True}, "auto_upload": True}, "`auto_upload` is not supported"),
        ({"thinking": False, "model": "gemini-2.5-pro"}, "`thinking` must be enabled for 'gemini-2.5-pro'."),
        ({"response_schema": {"type": "object"}, "tools": [WEATHER]}, "not compatible with `tools`"),
        ({"tools": [NativeTool.image_generation()]}, "The model 'gemini-test' does not support image generation."),
        ({"data_stores": [AttachmentStore(id="s", provider="openai")]}, "only supports data stores with provider type"),
    ],
)
def test_construction_errors(kwargs, message):
    model = kwargs.pop("model", MODEL)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        GoogleLMInvoker(model, **kwargs)


def test_thinking_defaults_follow_the_model_name():
    assert GoogleLMInvoker("gemini-2.5-pro").thinking.enabled is True
    assert "thinking_config" not in GoogleLMInvoker(MODEL)._builtin_config
    config = GoogleLMInvoker(MODEL, thinking={"enabled": True, "effort": "low",
                                              "kwargs": {"include_thoughts": False, "thinking_budget": 64}})
    tc = config._builtin_config["thinking_config"]
    assert (tc.thinking_level, tc.include_thoughts, tc.thinking_budget) == ("low", True, 64)


def test_deprecated_features_become_native_tools(caplog):
    with caplog.at_level(logging.WARNING):
        inv = GoogleLMInvoker("gemini-2.5-flash-image", data_stores=[AttachmentStore(id="s1", provider="google")])
    kinds = sorted(t.type for t in inv.native_tools)
    assert kinds == ["data_store", "image_generation"]
    assert inv._image_generation is True
    assert inv._builtin_config["tools"][0].file_search.file_search_store_names == ["s1"]
    with pytest.raises(ValueError):
        inv.set_data_stores([AttachmentStore(id="s2", provider="openai")])
    assert [s.id for s in inv.data_stores] == ["s1"]  # a refused call leaves the invoker as it was
    inv.set_data_stores([])
    assert [t.type for t in inv.native_tools] == ["image_generation"]


def test_namespaces_and_client_are_cached():
    inv = GoogleLMInvoker(MODEL, api_key="k")
    assert inv._client is inv._client and inv.file is inv.file and inv.batch is inv.batch
    assert inv.data_store is inv.data_store
    assert inv.file.supported_methods == {"upload", "list", "retrieve", "delete"}
    vertex = GoogleLMInvoker(MODEL, model_kwargs={"vertexai": True, "project": "p", "location": "l"})
    assert vertex.file.supported_methods == frozenset()


def test_client_errors_surface_at_first_use(monkeypatch):
    for var in ("GOOGLE_API_KEY", "GEMINI_API_KEY"):
        monkeypatch.delenv(var, raising=False)
    inv = GoogleLMInvoker(MODEL)
    with pytest.raises(ValueError, match="No API key was provided"):
        inv._client
    inv = GoogleLMInvoker(MODEL, model_kwargs={"vertexai": True, "api_key": "k", "project": "p"})
    with pytest.raises(ValueError, match="mutually exclusive"):
        inv._client


@pytest.mark.parametrize("url, match", [
    ("https://www.youtube.com/watch?v=x", True), ("youtu.be/abc", True), ("HTTP://M.YOUTUBE.COM", True),
    ("https://music.youtube.com/watch?v=x", False), ("https://youtube.com.evil.org/x", False),
    ("see https://youtube.com", False), ("https://youtube.com.evil.example/watch?v=x", False),
    ("https://youtube.com:443/watch?v=x", False), ("https://youtu.be", True),
])
@pytest.mark.parametrize("how", ["match", "fullmatch"])
def test_youtube_pattern(url, match, how):
    from ravu_inference.lm_invoker.google_lm_invoker import URLPattern

    assert bool(getattr(URLPattern.YOUTUBE, how)(url)) is match


# --- requests ------------------------------------------------------------------------------


async def test_request_body_carries_the_split_config(fake_server):
    route_reply(fake_server, reply({"text": "ok"}))
    inv = invoker(fake_server, tools=[NativeTool.code_interpreter(), WEATHER, NativeTool.web_search(),
                                      NativeTool.data_store([AttachmentStore(id="fileSearchStores/a", provider="google")],
                                                            top_k=3)],
                  thinking={"enabled": True, "effort": "low"})
    out = await inv.invoke([Message(role="system", contents=["be brief"]), Message.user(["hi"])],
                           hyperparameters={"temperature": 0.5, "max_output_tokens": 10,
                                            "safety_settings": [{"category": "HARM_CATEGORY_HATE_SPEECH",
                                                                 "threshold": "BLOCK_NONE"}]})
    assert out.text == "ok"
    body = sent(fake_server)
    assert fake_server.requests[-1].path == model_path() + ":generateContent"
    assert fake_server.requests[-1].headers["x-goog-api-key"] == "g-key"
    assert body["systemInstruction"] == {"parts": [{"text": "be brief"}], "role": "user"}
    assert body["tools"] == [
        {"fileSearch": {"fileSearchStoreNames": ["fileSearchStores/a"], "topK": 3}, "googleSearch": {},
         "codeExecution": {}},
        {"functionDeclarations": [{"description": "Weather of a city", "name": "weather",
                                   "parametersJsonSchema": WEATHER.input_schema}]},
    ]
    assert body["safetySettings"] == [{"category": "HARM_CATEGORY_HATE_SPEECH", "threshold": "BLOCK_NONE"}]
    assert body["generationConfig"] == {"temperature": 0.5, "maxOutputTokens": 10,
                                        "thinkingConfig": {"includeThoughts": True, "thinkingLevel": "LOW"}}
    assert "automaticFunctionCalling" not in json.dumps(body)


class Address(BaseModel):
    street: str
    zip: str | None = None


class Person(BaseModel):
    name: str
    home: Address


async def test_response_schema_is_converted_and_parsed_once(fake_server):
    route_reply(fake_server, reply({"text": '{"name": "Ann", '}, {"text": '"home": {"street": "Main"}}'}))
    inv = invoker(fake_server, response_schema=Person)
    out = await inv.invoke([Message.user(["who"])], event_emitter=Streamer())  # never streamed
    assert [o.type for o in out.outputs] == ["structured"]
    assert out.outputs[0].output == Person(name="Ann", home=Address(street="Main"))
    gen = sent(fake_server)["generationConfig"]
    assert gen["responseMimeType"] == "application/json"
    schema = gen["responseSchema"]
    assert "$defs" not in json.dumps(schema)
    assert schema["type"] == "OBJECT" and schema["propertyOrdering"] == ["name", "home"]
    home = schema["properties"]["home"]
    assert home["type"] == "OBJECT"
    assert home["properties"]["zip"] == {"type": "STRING", "nullable": True, "title": "Zip", "default": None}


async def test_contents_of_every_kind(fake_server, caplog):
    route_reply(fake_server, reply({"text": "ok"}))
    inv = invoker(fake_server, tools=[WEATHER])
    messages = [
        Message.user(["look", Attachment.from_bytes(PNG), URLAttachment(url="https://x.org/a.pdf", mime_type="application/pdf"),
                      UploadedAttachment(id="files/1", provider="google", url="https://g/files/1"),
                      Attachment(data=b"<p>", filename="v.html", extension="html", mime_type="text/html",
                                 url="https://youtu.be/abc")]),
        Message(role=MessageRole.ASSISTANT, contents=[
            Thinking(thinking="hmm"), "calling", ToolCall(id="weather", name="weather", args={"city": "Oslo"}, data=b"\xff\x01"),
            ToolCall(id="call-7", name="weather", args={}),
        ]),
        Message.user([ToolResult(id="weather", output="sunny")]),
        Message.user([ToolResult(id="call-7", output="rain")]),
    ]
    with caplog.at_level(logging.DEBUG):
        await inv.invoke(messages)
    contents = sent(fake_server)["contents"]
    assert [c["role"] for c in contents] == ["user", "model", "user"]
    user = contents[0]["parts"]
    assert user[0] == {"text": "look"}
    assert user[1]["inlineData"]["mimeType"] == "image/png"
    assert base64.urlsafe_b64decode(user[1]["inlineData"]["data"]) == PNG
    assert user[2] == {"fileData": {"fileUri": "https://x.org/a.pdf", "mimeType": "application/pdf"}}
    assert user[3] == {"fileData": {"fileUri": "https://g/files/1"}}
    assert user[4] == {"fileData": {"fileUri": "https://youtu.be/abc", "mimeType": "video/mp4"}}
    assert "YouTube URL attachment has mime_type 'text/html'" in caplog.text
    model = contents[1]["parts"]
    assert model[0] == {"text": "hmm"} and model[1] == {"text": "calling"}
    assert model[2] == {"functionCall": {"args": {"city": "Oslo"}, "name": "weather"},
                        "thoughtSignature": base64.urlsafe_b64encode(b"\xff\x01").decode()}
    assert model[3] == {"functionCall": {"id": "call-7", "args": {}, "name": "weather"}}
    assert contents[2]["parts"] == [  # merged tool results
        {"functionResponse": {"name": "weather", "response": {"content": "sunny"}}},
        {"functionResponse": {"id": "call-7", "name": "weather", "response": {"content": "rain"}}},
    ]


async def test_unknown_configuration_key_is_refused_by_name(fake_server):
    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(Exception, match="temprature"):
        await inv.invoke([Message.user(["hi"])], hyperparameters={"temprature": 1})
    assert fake_server.requests == []


# --- replies -----------------------------------------------------------------------------------


async def test_standard_reply_parts_of_every_kind(fake_server):
    grounding = {"groundingChunks": [
        {"web": {"uri": "https://a.org", "title": "A"}},
        {"retrievedContext": {"text": "passage", "uri": "gs://doc", "title": "Doc"}},
    ]}
    body = reply(
        {"text": "first"},
        {"text": "secret", "thought": True},
        {"functionCall": {"name": "weather", "args": {"city": "Oslo"}}, "thoughtSignature": "_-8"},
        {"functionCall": {"id": "c2", "name": "weather", "args": {}}},
        {"executableCode": {"code": "print(1)", "language": "PYTHON", "id": "x1"}},
        {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": "1\n", "id": "x1"}},
        {"inlineData": {"mimeType": "image/jpeg", "data": base64.b64encode(PNG).decode()}},
        {"text": ""},
        {"text": "last"},
        usage={"promptTokenCount": 100, "toolUsePromptTokenCount": 20, "candidatesTokenCount": 50,
               "thoughtsTokenCount": 30, "cachedContentTokenCount": 40},
    )
    body["candidates"][0]["groundingMetadata"] = grounding
    route_reply(fake_server, body)
    inv = invoker(fake_server, tools=[WEATHER], thinking=True)
    out = await inv.invoke([Message.user(["hi"])])
    assert [o.type for o in out.outputs] == ["text", "thinking", "tool_call", "tool_call", "code_exec_result",
                                             "text", "citation", "citation"]
    assert out.outputs[1].output.thinking == "secret"
    call, second = out.outputs[2].output, out.outputs[3].output
    assert (call.id, call.name, call.args, call.data) == ("weather", "weather", {"city": "Oslo"}, b"\xff\xef")
    assert second.id == "c2"
    code = out.outputs[4].output
    assert (code.id, code.code, code.output) == ("", "print(1)", ["1\n"])
    web, retrieved = out.citations
    assert web.content is None and web.metadata == {"domain": None, "title": "A", "uri": "https://a.org"}
    assert retrieved.content == "passage" and retrieved.metadata["uri"] == "gs://doc"
    assert "text" not in retrieved.metadata and "rag_chunk" in retrieved.metadata
    u = out.token_usage
    assert (u.input_tokens, u.output_tokens) == (120, 80)
    assert (u.input_token_details.cached_tokens, u.input_token_details.uncached_tokens) == (40, 80)
    assert (u.output_token_details.thinking_tokens, u.output_token_details.response_tokens) == (30, 50)
    assert out.finish_details == {"finish_reason": "STOP", "finish_message": None}


async def test_images_with_the_image_generation_tool(fake_server):
    inv = GoogleLMInvoker("gemini-2.5-flash-image", api_key="k", tools=[NativeTool.image_generation()])
    inv.client_params["http_options"]["base_url"] = fake_server.url
    route_reply(fake_server, reply({"inlineData": {"mimeType": "text/plain", "data": base64.b64encode(PNG).decode()}}),
                model="gemini-2.5-flash-image")
    out = await inv.invoke([Message.user(["draw"])])
    assert out.attachments[0].mime_type == "image/png"


@pytest.mark.parametrize(
    "body, finish, usage",
    [
        ({"promptFeedback": {"blockReason": "SAFETY", "blockReasonMessage": "no"}},
         {"finish_reason": "SAFETY", "finish_message": "no"}, None),
        (reply(finish="MAX_TOKENS", usage={}), {"finish_reason": "MAX_TOKENS", "finish_message": None}, (0, 0)),
        ({"candidates": [{"finishReason": "STOP"}]}, {"finish_reason": "STOP", "finish_message": None}, None),
        ({"candidates": []}, {}, None),
    ],
)
async def test_blocked_and_empty_replies_are_successes(fake_server, body, finish, usage):
    route_reply(fake_server, body)
    out = await invoker(fake_server).invoke([Message.user(["hi"])])
    assert out.outputs == [] and out.finish_details == finish
    got = out.token_usage and (out.token_usage.input_tokens, out.token_usage.output_tokens)
    assert got == usage


async def test_usage_that_does_not_reconcile_keeps_the_reply(fake_server):
    route_reply(fake_server, reply({"text": "ok"}, usage={"promptTokenCount": 1, "cachedContentTokenCount": 5}))
    out = await invoker(fake_server).invoke([Message.user(["hi"])])
    assert out.text == "ok" and out.token_usage is None


# --- streams -----------------------------------------------------------------------------------


async def test_stream_events_and_item_order(fake_server):
    chunks = [
        reply({"text": "Hel"}, finish=None), reply({"text": "lo"}, finish=None),
        reply({"executableCode": {"code": "x", "id": "e"}}, {"text": " mid"}, finish=None),
        reply({"text": "think", "thought": True}, finish=None),
        reply({"text": "after"}, {"functionCall": {"name": "weather", "args": {}}}, finish=None),
        {**reply({"text": "tail"}), "candidates": [{**reply({"text": "tail"})["candidates"][0],
                                                   "groundingMetadata": {"groundingChunks": [{"web": {"uri": "u"}}]}}]},
    ]
    route_stream(fake_server, chunks)
    streamer = Streamer()
    inv = invoker(fake_server, tools=[WEATHER], thinking=True)
    out = await inv.invoke([Message.user(["hi"])], event_emitter=streamer)
    kinds = [(str(e.type), e.value) for e in streamer.events]
    assert [k for k, _ in kinds] == [
        "response_start", "response", "response", "code_start", "code", "code_end", "response", "response_end",
        "thinking_start", "thinking", "thinking_end", "response_start", "response", "response_end",
        "response_start", "response", "response_end"]
    ids = [e.id for e in streamer.events]
    assert len({ids[0], ids[3], ids[8], ids[11], ids[14]}) == 5 and ids[0] == ids[7]
    assert [o.type for o in out.outputs] == ["code_exec_result", "text", "thinking", "text", "tool_call", "text",
                                             "citation"]
    assert out.outputs[1].output == "Hello mid" and out.outputs[5].output == "tail"
    assert out.finish_details["finish_reason"] == "STOP"


async def test_stream_without_a_finish_reason_is_incomplete(fake_server):
    route_stream(fake_server, [reply({"text": "Hel"}, finish=None)])
    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(APIConnectionError):
        await inv.invoke([Message.user(["hi"])], event_emitter=Streamer())


async def test_streamed_error_chunk_is_classified(fake_server):
    route_stream(fake_server, [reply({"text": "Hel"}, finish=None),
                               {"error": {"code": 429, "message": "slow down", "status": "RESOURCE_EXHAUSTED"}}])
    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(ProviderRateLimitError):
        await inv.invoke([Message.user(["hi"])], event_emitter=Streamer())


async def test_failing_emitter_closes_the_stream(fake_server):
    route_stream(fake_server, [reply({"text": str(i)}, finish=None) for i in range(200)] + [reply({"text": "!"})],
                 pause=0.01)

    class Failing(Streamer):
        async def emit(self, event):
            raise RuntimeError("emitter broke")

    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(Exception):
        await inv.invoke([Message.user(["hi"])], event_emitter=Failing())
    for _ in range(50):
        if fake_server.requests[-1].disconnected:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests[-1].disconnected


# --- recorded replies ------------------------------------------------------------------------


@pytest.mark.parametrize("name, tools", [("google-text", []), ("google-reasoning", []), ("google-tool-call", [WEATHER])])
async def test_recorded_transcript_equals_its_whole_reply(fake_server, name, tools):
    route_reply(fake_server, recorded_reply(name + ".json"))
    route_stream(fake_server, recorded_chunks(name + ".chunks.txt"))
    tools = [Tool(name="weather", description="w", input_schema={"type": "object"})] if tools else []
    inv = invoker(fake_server, tools=tools)
    whole = await inv.invoke([Message.user(["hi"])])
    streamed = await inv.invoke([Message.user(["hi"])], event_emitter=Streamer())
    assert [o.type for o in streamed.outputs] == [o.type for o in whole.outputs]
    if tools:
        assert streamed.tool_calls[0].name == whole.tool_calls[0].name == "weather"
        assert streamed.tool_calls[0].args == whole.tool_calls[0].args == {"location": "San Francisco"}
        assert isinstance(streamed.tool_calls[0].data, bytes) and streamed.tool_calls[0].data
    else:
        assert streamed.text and whole.text
    assert streamed.finish_details["finish_reason"] == whole.finish_details["finish_reason"] == "STOP"


@pytest.mark.parametrize("name, calls", [
    ("google-stream-no-args-tool-call.chunks.txt",
     [("read_theme", {}), ("read_screen", {"id": "A"}), ("read_screen", {"id": "B"}), ("read_screen", {"id": "C"})]),
    ("google-stream-tool-call-arguments.chunks.txt",
     [("getWeather", {"location": "Boston"}), ("getWeather", {"location": "San Francisco"})]),
])
async def test_recorded_streams_with_thoughts_and_argument_pieces(fake_server, name, calls):
    route_stream(fake_server, recorded_chunks(name))
    inv = invoker(fake_server, tools=[WEATHER], thinking=True)
    out = await inv.invoke([Message.user(["hi"])], event_emitter=Streamer())
    assert [(c.name, c.args) for c in out.tool_calls] == calls
    assert out.tool_calls[0].data  # the first call's thought signature, as bytes
    assert ("thinking" in [o.type for o in out.outputs]) is name.startswith("google-stream-no-args")


async def test_recorded_nested_argument_pieces(fake_server):
    route_stream(fake_server, recorded_chunks("google-vertex-stream-tool-call-arguments-nested.1.chunks.txt"))
    out = await invoker(fake_server, tools=[WEATHER]).invoke([Message.user(["hi"])], event_emitter=Streamer())
    (call,) = out.tool_calls
    recipe = call.args["recipe"]
    assert call.name == "cookRecipe" and recipe["name"] == "Lasagna"
    assert len(recipe["ingredients"]) == 10 and recipe["ingredients"][0] == {"amount": "16 oz", "name": "Lasagna noodles"}
    assert recipe["steps"][1].endswith("drain and set aside.")
    assert recipe["steps"][4] == "In a 9x13 baking dish, spread a thin layer of meat sauce."


@pytest.mark.parametrize("index, error", [
    ("5", None),  # a place past the next element: taken
    ("129", ProviderInternalError), ("2147483647", ProviderInternalError),  # would make that many elements
    ("x", None), ("-1", None),  # no index: the piece is skipped
])
async def test_argument_piece_index_is_bounded(fake_server, index, error):
    chunks = [c.replace("ingredients[4]", f"ingredients[{index}]")
              for c in recorded_chunks("google-vertex-stream-tool-call-arguments-nested.1.chunks.txt")]
    route_stream(fake_server, chunks)
    inv = invoker(fake_server, tools=[WEATHER], retry_config={"max_retries": 0})
    if error:
        with pytest.raises(error, match=f"argument array index beyond the 4 seen: '{index}'"):
            await asyncio.wait_for(inv.invoke([Message.user(["hi"])], event_emitter=Streamer()), 10)
        return
    (call,) = (await inv.invoke([Message.user(["hi"])], event_emitter=Streamer())).tool_calls
    ingredients = call.args["recipe"]["ingredients"]
    assert len(ingredients) == 10 and ingredients[4] is None and ingredients[3]["name"]


# --- errors --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, grpc, expected",
    [
        (400, "INVALID_ARGUMENT", ProviderInvalidArgsError), (401, "UNAUTHENTICATED", ProviderAuthError),
        (403, "PERMISSION_DENIED", ProviderAuthError), (404, "NOT_FOUND", ModelNotFoundError),
        (429, "RESOURCE_EXHAUSTED", ProviderRateLimitError), (500, "INTERNAL", ProviderInternalError),
        (503, "UNAVAILABLE", ProviderOverloadedError), (504, "DEADLINE_EXCEEDED", APITimeoutError),
    ],
)
async def test_error_statuses_are_classified(fake_server, status, grpc, expected):
    route_reply(fake_server, {"error": {"code": status, "message": "nope", "status": grpc}}, status=status)
    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(expected):
        await inv.invoke([Message.user(["hi"])])


async def test_recorded_rate_limit_keeps_its_retry_information(fake_server):
    from ravu_inference._providers.google import APIError

    route_reply(fake_server, recorded_reply("google-429-retry-info.json"), status=429)
    inv = invoker(fake_server, retry_config={"max_retries": 0})
    with pytest.raises(ProviderRateLimitError) as caught:
        await inv.invoke([Message.user(["hi"])])
    assert caught.value.debug_info["original_message"].startswith("429 RESOURCE_EXHAUSTED. You exceeded")
    with pytest.raises(APIError) as raw:
        await inv._client.aio.models.generate_content(model=MODEL, contents="hi")
    assert raw.value.code == 429 and raw.value.status == "RESOURCE_EXHAUSTED"
    assert {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "34.4s"} in raw.value.details


# --- count and context window -------------------------------------------------------------------


@pytest.mark.parametrize("system, tools, warned", [(True, [], True), (False, [], False),
                                                   (False, [NativeTool.data_store([AttachmentStore(id="s", provider="google")])], True)])
async def test_count_input_tokens(fake_server, caplog, system, tools, warned):
    fake_server.route("POST", model_path() + ":countTokens", json={"totalTokens": 12})
    messages = ([Message(role="system", contents=["sys"])] if system else []) + [Message.user(["hi"])]
    with caplog.at_level(logging.WARNING):
        assert await invoker(fake_server, tools=tools).count_input_tokens(messages) == 12
    assert sent(fake_server) == {"contents": [{"parts": [{"text": "hi"}], "role": "user"}]}
    assert ("Due to limitations in the Google GenAI SDK" in caplog.text) is warned


async def test_context_window(fake_server):
    fake_server.route("GET", model_path(), json={"name": "models/gemini-test", "inputTokenLimit": 1048576})
    window = await invoker(fake_server).get_context_window()
    assert (window.max_input_tokens, window.max_output_tokens) == (1048576, None)


async def test_environment_base_url_reaches_the_client(fake_server, monkeypatch):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
    route_reply(fake_server, reply({"text": "env"}))
    out = await GoogleLMInvoker(MODEL, api_key="k").invoke([Message.user(["hi"])])
    assert out.text == "env"


# --- automatic upload ---------------------------------------------------------------------------


@pytest.fixture
def small_threshold(monkeypatch):
    import ravu_inference.lm_invoker.google_lm_invoker as module

    monkeypatch.setattr(module, "MAX_INLINE_ATTACHMENT_SIZE_MB", 0.0001)


def picture(i):
    return Attachment.from_bytes(PNG + bytes([i]) * 200)


def generate_requests(server):
    return [r for r in server.requests if r.path.endswith(":generateContent")]


async def test_large_inputs_upload_their_attachments_once_and_delete_them(fake_server, small_threshold, caplog):
    seen = route_files(fake_server)
    route_reply(fake_server, {"error": {"code": 500, "message": "try again", "status": "INTERNAL"}}, status=500)
    route_reply(fake_server, reply({"text": "done"}))
    inv = invoker(fake_server, retry_config={"max_retries": 1, "base_delay": 0, "jitter": False})
    messages = [Message.user(["two", picture(1), "and", picture(2)]), Message.user([picture(3)])]
    before = [list(m.contents) for m in messages]
    with caplog.at_level(logging.INFO):
        out = await inv.invoke(messages)
    assert out.text == "done" and len(generate_requests(fake_server)) == 2
    assert seen["uploads"] == 3 and sorted(seen["deleted"]) == ["files/f1", "files/f2", "files/f3"]
    assert "Auto uploading attachments to Google's files API." in caplog.text
    for request in generate_requests(fake_server):  # one upload serves every attempt
        parts = request.json()["contents"][0]["parts"]
        assert [list(p) for p in parts] == [["text"], ["fileData"], ["text"], ["fileData"]]
        assert parts[1]["fileData"]["fileUri"].startswith(fake_server.url + "/v1beta/files/f")
    assert [list(m.contents) for m in messages] == before


async def test_a_failed_call_still_deletes_its_uploads(fake_server, small_threshold):
    seen = route_files(fake_server)
    route_reply(fake_server, {"error": {"code": 400, "message": "bad", "status": "INVALID_ARGUMENT"}}, status=400)
    with pytest.raises(ProviderInvalidArgsError):
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke([Message.user([picture(1)])])
    assert seen["deleted"] == ["files/f1"]


async def test_failed_upload_cancels_the_rest_and_deletes_what_was_made(fake_server, small_threshold):
    seen = route_files(fake_server, fail_uploads=1)
    inv = invoker(fake_server, auto_upload={"enabled": True, "max_concurrency": 1}, retry_config={"max_retries": 0})
    with pytest.raises(Exception):
        await inv.invoke([Message.user([picture(1), picture(2), picture(3)])])
    # The permit the failed upload frees may start one more upload before the cancel lands.
    assert seen["uploads"] <= 2 and seen["chunks"] == [] and seen["deleted"] == []
    assert generate_requests(fake_server) == []


async def test_count_uploads_nothing(fake_server, small_threshold):
    seen = route_files(fake_server)
    fake_server.route("POST", model_path() + ":countTokens", json={"totalTokens": 99})
    assert await invoker(fake_server).count_input_tokens([Message.user([picture(1)])]) == 99
    assert seen["uploads"] == 0 and "inlineData" in sent(fake_server)["contents"][0]["parts"][0]


async def test_below_threshold_or_disabled_sends_inline(fake_server):
    seen = route_files(fake_server)
    route_reply(fake_server, reply({"text": "ok"}))
    await invoker(fake_server).invoke([Message.user([picture(1)])])
    assert seen["uploads"] == 0 and "inlineData" in sent(fake_server)["contents"][0]["parts"][0]


async def test_file_upload_waits_for_processing(fake_server, monkeypatch):
    import ravu_inference.lm_invoker.operations.file_operations.google_file_operations  # noqa: F401

    seen = route_files(fake_server, states=("PROCESSING", "ACTIVE"))
    inv = invoker(fake_server)
    uploaded = await inv.file.upload(Attachment.from_bytes(PNG))
    assert uploaded.id == "files/f1" and uploaded.provider == "google"
    assert uploaded.url == fake_server.url + "/v1beta/files/f1"
    assert "state" in uploaded.metadata and "name" not in uploaded.metadata
    assert seen["chunks"] == [("1", "upload, finalize", 0, len(PNG))]
    start = next(r for r in fake_server.requests if r.path == "/upload/v1beta/files")
    assert start.headers["X-Goog-Upload-Protocol"] == "resumable"
    assert start.json() == {"file": {"mimeType": "image/png"}}
    await inv.file.delete(uploaded)
    assert seen["deleted"] == ["files/f1"]


async def test_failed_processing_is_a_file_operation_error(fake_server):
    from ravu_inference.exceptions import FileOperationError

    route_files(fake_server, states=("FAILED",))
    with pytest.raises(FileOperationError, match="Failed to upload file with ID: 'files/f1': "):
        await invoker(fake_server).file.upload(Attachment.from_bytes(PNG))


# --- lifecycle, factory and hooks ------------------------------------------------------------


async def test_release_resources_closes_the_client_and_the_next_use_builds_one(fake_server):
    route_reply(fake_server, reply({"text": "ok"}))
    inv = invoker(fake_server)
    first = inv._client
    await inv.invoke([Message.user(["hi"])])
    await inv.release_resources()
    second = inv._client
    assert second is not first
    assert (await inv.invoke([Message.user(["hi"])])).text == "ok"


@pytest.mark.parametrize("credentials, attribute", [("g-key", "api_key"), ("/nowhere/sa.json", "credentials_path")])
def test_factory_row_builds_the_google_invoker(credentials, attribute):
    from ravu_inference.lm_invoker import build_lm_invoker

    if attribute == "api_key":
        inv = build_lm_invoker("google/gemini-2.5-flash", credentials=credentials)
        assert isinstance(inv, GoogleLMInvoker) and inv.client_params["api_key"] == "g-key"
    else:  # the path reaches google-auth, which reports the missing file
        with pytest.raises(Exception, match="sa.json"):
            build_lm_invoker("google/gemini-2.5-flash", credentials=credentials)


async def test_a_python_subclass_hook_is_honoured(fake_server):
    class Shouting(GoogleLMInvoker):
        async def _process_text(self, part, output, buffer=None, streamer=None):
            if part.text:
                output.add_text(part.text.upper())

    route_reply(fake_server, reply({"text": "quiet"}))
    inv = Shouting(MODEL, api_key="k")
    inv.client_params["http_options"]["base_url"] = fake_server.url
    assert (await inv.invoke([Message.user(["hi"])])).text == "QUIET"


async def test_a_failed_delete_only_warns(fake_server, small_threshold, caplog):
    fake_server.route("DELETE", "/v1beta/files/f1", status=500,  # answered before the files' own route
                      json={"error": {"code": 500, "message": "down", "status": "INTERNAL"}})
    seen = route_files(fake_server)
    route_reply(fake_server, reply({"text": "kept"}))
    with caplog.at_level(logging.WARNING):
        out = await invoker(fake_server).invoke([Message.user([picture(1)])])
    assert out.text == "kept" and seen["uploads"] == 1
    assert "Failed to delete the uploaded file 'files/f1'" in caplog.text
