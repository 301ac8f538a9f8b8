"""The fakes' request checks (fakes.request_schemas): each provider's schema refuses a planted
bad body, naming the offending member's path, and passes the good one; the members allowed by
name pass; and every fake runs the check on what it receives."""

import json

import aiohttp
import pytest

from fakes import request_schemas as rs

CHAT = {"model": "m", "messages": [{"role": "system", "content": "be brief"},
                                   {"role": "user", "content": [{"type": "text", "text": "hi"}]}],
        "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]}
RESPONSE = {"model": "m", "input": [{"role": "user", "content": [{"type": "input_text", "text": "hi"}]}],
            "tools": [{"type": "function", "name": "f", "parameters": {"type": "object"}, "strict": False}]}
MESSAGE = {"model": "m", "max_tokens": 16, "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
           "tools": [{"name": "f", "input_schema": {"type": "object"}}]}
GEMINI = {"contents": [{"role": "user", "parts": [{"text": "hi"}, {"inlineData": {"mimeType": "image/png", "data": "aGk="}}]}],
          "generationConfig": {"temperature": 0.5, "responseMimeType": "application/json"}}
CONVERSE = {"messages": [{"role": "user", "content": [{"text": "hi"}, {"image": {"format": "png", "source": {"bytes": "aGk="}}}]}],
            "inferenceConfig": {"maxTokens": 16}}


def planted(body: dict, path: tuple, value) -> dict:
    """`body` with the member at `path` set to `value` (a dict key that is new is added)."""
    out = json.loads(json.dumps(body))
    node = out
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return out


# (schema, good body, path of the planted member, its bad value, what the report must name)
CASES = [
    ("openai:CreateChatCompletionRequest", CHAT, ("messages", 1, "role"), "usr", "$.messages[1].role"),
    ("openai:CreateChatCompletionRequest", CHAT, ("messages", 1, "content", 0, "text"), 5, "$.messages[1].content[0].text"),
    ("openai:CreateChatCompletionRequest", CHAT, ("temperature",), "hot", "$.temperature"),
    # The document leaves its objects open; the service refuses members it does not know.
    ("openai:CreateChatCompletionRequest", CHAT, ("max_tokns",), 5, "$: Unevaluated properties are not allowed ('max_tokns'"),
    ("openai:CreateChatCompletionRequest", CHAT, ("tools", 0, "function", "strct"), True, "$.tools[0].function: "),
    ("openai:CreateResponse", RESPONSE, ("input", 0, "content", 0, "type"), "input_txt", "$.input[0].content[0].type"),
    ("openai:CreateResponse", RESPONSE, ("tools", 0, "strict"), "no", "$.tools[0].strict"),
    ("openai:CreateResponse", RESPONSE, ("reasoning",), {"effort": "low", "summaries": "auto"}, "$.reasoning: "),
    ("openai:TokenCountsBody", {"model": "m", "input": "hi"}, ("input",), 5, "$.input"),
    ("openai:CreateEmbeddingRequest", {"model": "m", "input": ["a", "b"]}, ("encoding_format",), "int8", "$.encoding_format"),
    ("openai:CreateEmbeddingRequest", {"model": "m", "input": ["a"]}, ("inputs",), ["a"], "'inputs' was unexpected"),
    ("openai:CreateBatchRequest", {"input_file_id": "f", "endpoint": "/v1/responses", "completion_window": "24h"},
     ("completion_window",), "1h", "$.completion_window"),
    ("openai:CreateVectorStoreRequest", {"name": "s"}, ("file_ids",), "f", "$.file_ids"),
    ("openai:CreateVectorStoreFileRequest", {"file_id": "f"}, ("chunking",), {}, "'chunking' was unexpected"),
    ("anthropic:messages", MESSAGE, ("messages", 0, "content", 0, "bogus"), 1, "$.messages[0].content[0].bogus"),
    ("anthropic:messages", MESSAGE, ("messages", 0, "content", 0, "text"), 5, "$.messages[0].content[0].text"),
    ("anthropic:messages", MESSAGE, ("tools", 0, "strict"), "no", "$.tools[0].strict"),
    ("anthropic:messages", MESSAGE, ("max_tokens",), "16", "$.max_tokens"),
    ("anthropic:messages", {k: v for k, v in MESSAGE.items() if k != "tools"}, ("tools",), [{"name": "f"}],
     "$.tools[0].input_schema: Field required"),
    ("anthropic:count_tokens", {k: v for k, v in MESSAGE.items() if k != "max_tokens"}, ("max_tokens",), 16,
     "$.max_tokens"),
    ("anthropic:batches", {"requests": [{"custom_id": "a", "params": MESSAGE}]},
     ("requests", 0, "params", "messages", 0, "role"), "tool", "$.requests[0].params.messages[0].role"),
    ("anthropic:beta:messages", MESSAGE, ("thinking",), {"type": "enabled"}, "$.thinking.budget_tokens"),
    ("gemini:GenerateContentRequest", GEMINI, ("contents", 0, "parts", 0, "txt"), "hi", "$.contents[0].parts[0].txt"),
    ("gemini:GenerateContentRequest", GEMINI, ("generationConfig", "temperature"), "hot", "generationConfig.temperature"),
    ("gemini:BatchEmbedContentsRequest", {"requests": [{"model": "models/m", "content": {"parts": [{"text": "a"}]}}]},
     ("requests", 0, "taskType"), "SORTING", "taskType"),
    ("gemini:batchGenerateContent", {"batch": {"displayName": "b", "inputConfig": {"requests": {"requests": [
        {"request": GEMINI, "metadata": {"key": "a"}}]}}}},
     ("batch", "inputConfig", "requests", "requests", 0, "request", "generationConfig", "topK"), 0.5,
     "$.batch.inputConfig.requests.requests[0].request.generationConfig.topK"),
    ("vertex:GenerateContentRequest", GEMINI, ("generationConfig", "temperatur"), 0.5, "$.generationConfig.temperatur"),
    ("vertex:CountTokensRequest", {"contents": GEMINI["contents"]}, ("contents", 0, "parts", 1, "inlineData", "data"),
     "not base64!", "inlineData.data"),
    ("bedrock:Converse", CONVERSE, ("messages", 0, "content", 0, "txt"), "hi", "messages[0].content[0]"),
    ("bedrock:Converse", CONVERSE, ("inferenceConfig", "maxTokens"), "16", "inferenceConfig.maxTokens"),
    ("bedrock:ConverseStream", CONVERSE, ("toolConfig",), {"toolChoice": {"any": {}}}, "toolConfig"),
    ("bedrock:Converse", CONVERSE, ("modelId",), "m1", "$.modelId: sent in the body, where the model has it in the uri"),
]


@pytest.mark.parametrize("schema,good,path,bad,named", CASES,
                         ids=[f"{c[0]}:{'.'.join(map(str, c[2]))}" for c in CASES])
def test_a_planted_member_is_refused_by_path_and_the_good_body_passes(schema, good, path, bad, named):
    assert rs.problems(schema, good, path="m1") == []
    found = rs.problems(schema, planted(good, path, bad), path="m1")
    assert found and any(named in line for line in found), found


@pytest.mark.parametrize("schema,body", [
    # The Responses API takes an assistant turn's text as output_text parts.
    ("openai:CreateResponse", {"model": "m", "input": [
        {"role": "user", "content": [{"type": "input_text", "text": "hi"}]},
        {"role": "assistant", "content": [{"type": "output_text", "text": "hello"}]}]}),
    # The Messages API takes temperature, top_p and top_k, which anthropic 2.22's types omit.
    ("anthropic:messages", {**MESSAGE, "temperature": 0.5, "top_p": 0.9, "top_k": 40}),
    ("anthropic:batches", {"requests": [{"custom_id": "a", "params": {**MESSAGE, "temperature": 1}}]}),
    # The document's own `nullable: true` members take null.
    ("openai:CreateChatCompletionRequest", {**CHAT, "seed": None, "stop": None}),
])
def test_members_allowed_by_name_pass(schema, body):
    assert rs.problems(schema, body) == []


@pytest.mark.parametrize("schema,body,named", [
    ("anthropic:messages", {**MESSAGE, "temperature": "hot"}, "$.temperature"),
    # Allowed as output_text, never as a part of no kind.
    ("openai:CreateResponse", {"model": "m", "input": [
        {"role": "assistant", "content": [{"type": "output_text", "text": "x", "bogus": 1}]}]}, "$.input[0].content[0]"),
])
def test_a_member_allowed_by_name_is_still_checked(schema, body, named):
    found = rs.problems(schema, body)
    assert any(named in line for line in found), found


def closed(inner_closed: bool = True) -> dict:
    """An object schema whose array items are objects too: closed at every level, or not inside."""
    item = {"type": "object", "properties": {"c": {"type": "integer"}}}
    if inner_closed:
        item |= {"additionalProperties": False, "required": ["c"]}
    return {"type": "object", "additionalProperties": False, "required": ["a", "b"],
            "properties": {"a": {"type": "string"}, "b": {"type": "array", "items": item}}}


@pytest.mark.parametrize("schema,body,where", [
    ("openai:CreateChatCompletionRequest",
     lambda s: {**CHAT, "response_format": {"type": "json_schema", "json_schema": {"name": "r", "strict": True, "schema": s}}},
     "$.response_format.json_schema.schema"),
    ("openai:CreateChatCompletionRequest",
     lambda s: {**CHAT, "tools": [{"type": "function", "function": {"name": "f", "strict": True, "parameters": s}}]},
     "$.tools[0].function.parameters"),
    ("openai:CreateResponse",
     lambda s: {**RESPONSE, "text": {"format": {"type": "json_schema", "name": "r", "strict": True, "schema": s}}},
     "$.text.format.schema"),
    ("openai:CreateResponse",
     lambda s: {**RESPONSE, "tools": [{"type": "function", "name": "f", "strict": True, "parameters": s}]},
     "$.tools[0].parameters"),
])
def test_a_strict_schema_must_close_and_require_every_level(schema, body, where):
    assert rs.problems(schema, body(closed())) == []
    found = rs.problems(schema, body(closed(inner_closed=False)))
    assert found == [f"{where}.properties.b.items: strict mode needs additionalProperties: false",
                     f"{where}.properties.b.items: strict mode needs every property required, not ['c']"], found
    # Without "strict": true the same schema is the caller's to shape.
    loose = json.loads(json.dumps(body(closed(inner_closed=False))).replace('"strict": true', '"strict": false'))
    assert rs.problems(schema, loose) == []


def batch_line(custom_id: str, body: dict, url: str = "/v1/chat/completions") -> bytes:
    return json.dumps({"custom_id": custom_id, "method": "POST", "url": url, "body": body}).encode()


def test_each_line_of_a_batch_file_is_checked_as_its_endpoint_body():
    good = b"\n".join([batch_line("a", CHAT), batch_line("b", RESPONSE, "/v1/responses")])
    assert rs.openai_batch_file_problems(good) == []
    bad = b"\n".join([batch_line("a", CHAT), batch_line("b", planted(CHAT, ("messages", 0, "role"), "boss")),
                      b'{"custom_id": "c", "method": "GET", "url": "/v1/embeddings", "body": {}}'])
    found = rs.openai_batch_file_problems(bad)
    assert any(line.startswith("line 2: $.body.messages[0].role") for line in found), found
    assert any(line.startswith("line 3: $.method") for line in found), found


def test_every_reference_in_the_openai_document_resolves():
    doc = rs._openai_document()
    refs = set(rs._all_refs(doc))
    assert refs and all(r.startswith("#/components/schemas/") for r in refs)


def test_a_reference_to_nothing_is_an_error(monkeypatch):
    import jsonschema
    from referencing.exceptions import Unresolvable

    doc = json.loads(json.dumps(rs._openai_document()))
    doc["components"]["schemas"]["Broken"] = {"$ref": "#/components/schemas/Nowhere"}
    monkeypatch.setattr(rs, "_openai_document", lambda: doc)
    rs._openai_validator.cache_clear()
    try:
        with pytest.raises((Unresolvable, jsonschema.exceptions._WrappedReferencingError)):
            rs.openai_problems("Broken", {})
    finally:
        rs._openai_validator.cache_clear()


def test_a_proto_message_with_unknown_fields_is_refused_by_path():
    from xai_sdk.proto import chat_pb2

    good = chat_pb2.GetCompletionsRequest(model="m", messages=[chat_pb2.Message(role=chat_pb2.ROLE_USER)])
    assert rs.proto_unknown_fields(good) == []
    # Field 999 of a nested message, as a newer or mistaken client would write it.
    raw = chat_pb2.Message(role=chat_pb2.ROLE_USER).SerializeToString() + b"\xb8\x3e\x01"
    request = chat_pb2.GetCompletionsRequest(model="m", messages=[chat_pb2.Message.FromString(raw)])
    assert rs.proto_unknown_fields(request) == ["$.messages[0]: unknown field number 999"]


# ---- the check runs in every fake -------------------------------------------------------------

async def post(url: str, body: bytes, headers: dict | None = None) -> int:
    async with aiohttp.ClientSession() as session:
        async with session.post(url, data=body, headers=headers or {"Content-Type": "application/json"}) as r:
            await r.read()
            return r.status


@pytest.mark.parametrize("path,good,bad,named", [
    ("/v1/chat/completions", CHAT, planted(CHAT, ("messages", 1, "role"), "usr"), "$.messages[1].role"),
    ("/api/v1/chat/completions", CHAT, planted(CHAT, ("n",), "2"), "$.n"),
    ("/v1/responses", RESPONSE, planted(RESPONSE, ("input", 0, "role"), "robot"), "$.input[0]"),
    ("/v1/messages", MESSAGE, planted(MESSAGE, ("system",), 5), "$.system"),
    ("/v1beta/models/m:streamGenerateContent", GEMINI, planted(GEMINI, ("safety",), []), "$.safety"),
    ("/v1beta1/projects/p/locations/l/publishers/google/models/m:generateContent", GEMINI,
     planted(GEMINI, ("contents", 0, "parts", 0, "text"), 1), "text"),
])
async def test_the_fake_server_checks_the_body_a_path_names(fake_server, path, good, bad, named):
    fake_server.route("POST", path, json={})
    await post(fake_server.url + path, json.dumps(good).encode())
    assert rs.take_violations() == []
    await post(fake_server.url + path, json.dumps(bad).encode())
    found = rs.take_violations()
    assert len(found) == 1 and f"POST {path}" in found[0] and named in found[0], found


async def test_a_route_that_names_no_schema_is_not_checked(fake_server):
    fake_server.route("POST", "/v1/chat/completions", json={}, schema=None)
    await post(fake_server.url + "/v1/chat/completions", b'{"not": "a chat request"}')
    assert rs.take_violations() == []


async def test_bedrock_checks_converse_against_botocore(fake_bedrock):
    fake_bedrock.reply("converse", {})
    await post(fake_bedrock.url + "/model/m1/converse", json.dumps(CONVERSE).encode())
    assert rs.take_violations() == []
    await post(fake_bedrock.url + "/model/m1/converse-stream", json.dumps({**CONVERSE, "system": "x"}).encode())
    found = rs.take_violations()
    assert len(found) == 1 and "bedrock:ConverseStream" in found[0] and "system" in found[0], found


async def test_the_openai_operations_fake_checks_uploads_lines_and_batches():
    from fakes.openai_operations import FakeOpenAIOperations

    server = await FakeOpenAIOperations().start()
    try:
        form = aiohttp.FormData()
        form.add_field("purpose", "batch")
        form.add_field("file", batch_line("a", planted(CHAT, ("messages", 0, "content"), 5)), filename="in.jsonl")
        async with aiohttp.ClientSession() as session:
            async with session.post(server.url + "/v1/files", data=form) as r:
                await r.read()
        await post(server.url + "/v1/batches", json.dumps({"input_file_id": "f", "endpoint": "/v1/chat/completions",
                                                           "completion_window": "24h", "priority": 1}).encode())
        found = rs.take_violations()
        assert any("file: line 1: $.body.messages[0].content" in line for line in found), found
        assert any("POST /v1/batches" in line for line in found) or len(found) == 1, found
    finally:
        await server.stop()


async def test_the_anthropic_operations_fake_checks_batches():
    from fakes.anthropic_operations import FakeAnthropicOperations

    server = await FakeAnthropicOperations().start()
    try:
        body = {"requests": [{"custom_id": "a", "params": planted(MESSAGE, ("max_tokens",), None)}]}
        await post(server.url + "/v1/messages/batches", json.dumps(body).encode(),
                   {"Content-Type": "application/json", "anthropic-version": "2023-06-01"})
        found = rs.take_violations()
        assert len(found) == 1 and "$.requests[0].params.max_tokens" in found[0], found
    finally:
        await server.stop()


async def test_the_h2_fake_checks_the_body_a_path_names(h2_server):
    import httpx

    h2_server.route("POST", "/v1/embeddings", body=b"{}")
    async with httpx.AsyncClient(http2=True, verify=False) as client:
        await client.post(h2_server.url + "/v1/embeddings", json={"model": "m", "input": []})
    found = rs.take_violations()
    assert len(found) == 1 and "$.input" in found[0], found


async def test_the_xai_fake_refuses_unknown_fields():
    import grpc
    from xai_sdk.proto import chat_pb2

    from fakes import xai_grpc as fx

    server = await fx.FakeXAI().start()
    try:
        server.script("GetCompletion", fx.Reply([fx.completion("hi")]))
        raw = chat_pb2.GetCompletionsRequest(model="m").SerializeToString() + b"\xb8\x3e\x01"
        async with grpc.aio.insecure_channel(server.host) as channel:
            call = channel.unary_unary("/xai_api.Chat/GetCompletion", request_serializer=lambda b: b,
                                       response_deserializer=chat_pb2.GetChatCompletionResponse.FromString)
            await call(raw)
        found = rs.take_violations()
        assert found == ["gRPC GetCompletion is not a valid xai_api.GetCompletionsRequest: $: unknown field number 999"]
    finally:
        await server.stop()
