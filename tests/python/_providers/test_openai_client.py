"""The OpenAI API client: construction, calls, replies and streams against a fake server."""

import asyncio
import json

import httpx
import pytest

from fakes.shared import RECORDED
from ravu_inference._providers import _client
from ravu_inference._providers.openai_client import AsyncOpenAI

HI = [{"role": "user", "content": "hi"}]  # the API takes no empty conversation


def recorded_events(name):
    return [json.loads(line) for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def recorded_body(name):
    return json.loads((RECORDED / name).read_text())


@pytest.fixture
def env(monkeypatch):
    for var in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


@pytest.fixture
async def client(fake_server, env):
    c = AsyncOpenAI(api_key="sk-test", base_url=fake_server.url + "/v1")
    yield c
    await c.close()


# --- construction ------------------------------------------------------------------


def test_api_key_falls_back_to_the_environment(env):
    env.setenv("OPENAI_API_KEY", "sk-env")
    assert AsyncOpenAI().api_key == "sk-env"
    assert AsyncOpenAI(api_key=None).api_key == "sk-env"
    assert AsyncOpenAI(api_key="sk-arg").api_key == "sk-arg"


def test_missing_api_key_fails_as_the_library_does(env):
    with pytest.raises(ValueError, match="OPENAI_API_KEY environment variable"):
        AsyncOpenAI()


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"api_key": "k", "proxies": {}}, "unexpected keyword argument 'proxies'"),
        ({"api_key": 1}, "api_key"),
        ({"api_key": "k", "max_retries": None}, "max_retries"),
        ({"api_key": "k", "timeout": "soon"}, "timeout"),
        ({"api_key": "k", "default_headers": ["X"]}, "default_headers"),
        ({"api_key": "k", "http_client": object()}, "build_request"),
    ],
)
def test_bad_construction_arguments_raise_type_errors(env, kwargs, error):
    with pytest.raises(TypeError, match=error):
        AsyncOpenAI(**kwargs)
    with pytest.raises(TypeError):
        AsyncOpenAI("positional")


@pytest.mark.parametrize(
    "base_url, path",
    [
        ("{url}/v1", "/v1/responses"),
        ("{url}/v1/", "/v1/responses"),
        ("{url}/openai/v1", "/openai/v1/responses"),
        ("{url}", "/responses"),
    ],
)
async def test_base_url_is_joined_as_the_library_joins_it(fake_server, env, base_url, path):
    fake_server.route("POST", path, json={"id": "r"})
    async with AsyncOpenAI(api_key="k", base_url=base_url.format(url=fake_server.url)) as c:
        assert (await c.responses.create(model="m", input="hi")).id == "r"
        assert c.base_url.endswith("/")
    assert fake_server.requests[-1].path == path


async def test_base_url_falls_back_to_the_environment(fake_server, env):
    env.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    fake_server.route("POST", "/v1/responses", json={"id": "r"})
    async with AsyncOpenAI(api_key="k") as c:
        await c.responses.create(model="m")


async def test_headers_and_query_of_client_and_call(fake_server, env):
    fake_server.route("POST", "/v1/chat/completions", json={"id": "c"})
    env.setenv("OPENAI_PROJECT_ID", "proj-env")
    c = AsyncOpenAI(
        api_key="sk-secret", base_url=fake_server.url + "/v1", organization="org-1",
        default_headers={"X-Team": "a", "accept": "application/x-test"}, default_query={"api-version": "1"},
    )
    await c.chat.completions.create(
        model="m", messages=HI, extra_headers={"X-Team": "b", "X-Call": "1"}, extra_query={"trace": True},
    )
    r = fake_server.requests[-1]
    assert r.headers["Authorization"] == "Bearer sk-secret"
    assert r.headers["OpenAI-Organization"] == "org-1" and r.headers["OpenAI-Project"] == "proj-env"
    assert r.headers["X-Team"] == "b" and r.headers["X-Call"] == "1"
    assert r.headers.getall("Accept") == ["application/x-test"]
    assert r.headers["Content-Type"] == "application/json"
    assert dict(r.query) == {"api-version": "1", "trace": "true"}
    assert "sk-secret" not in repr(c) and c.max_retries == 2 and c.organization == "org-1"
    await c.close()


async def test_lifecycle_close_and_async_with(fake_server, env):
    c = AsyncOpenAI(api_key="k", base_url=fake_server.url)
    assert not c.is_closed()
    async with c as entered:
        assert entered is c
    assert c.is_closed()
    with pytest.raises(RuntimeError, match="client has been closed"):
        await c.responses.create(model="m")
    await c.close()  # twice is fine


async def test_clients_of_one_loop_share_connections_and_close_only_their_own_transfers(fake_server, env):
    fake_server.route("POST", "/v1/chat/completions", json=recorded_body("chat-completions/openai-text.json"))
    fake_server.route("POST", "/v1/responses", sse=[{"data": {"type": "x", "n": i}} for i in range(20)], pause=0.05)
    for _ in range(3):  # a client per call, as an invoker's default lifecycle makes them
        async with AsyncOpenAI(api_key="k", base_url=fake_server.url + "/v1") as c:
            await c.chat.completions.create(model="m", messages=HI)
    assert len({r.peer for r in fake_server.requests}) == 1
    one, other = (AsyncOpenAI(api_key="k", base_url=fake_server.url + "/v1") for _ in range(2))
    closing, going_on = [await c.responses.create(model="m", stream=True) for c in (one, other)]
    await closing.__anext__()
    await one.close()
    with pytest.raises(Exception, match="The client was closed"):
        async for _ in closing:
            pass
    assert len([e async for e in going_on]) == 20
    await other.close()


# --- calls -------------------------------------------------------------------------


async def test_body_keeps_key_order_merges_extra_body_and_sends_stream_false(client, fake_server):
    fake_server.route("POST", "/v1/responses", json={"id": "r"})
    await client.responses.create(
        model="gpt", input=[{"role": "user", "content": "héllo 😀"}], temperature=None,
        tools=[], extra_body={"temperature": 0.5, "metadata": {"a": "1"}},
    )
    body = fake_server.requests[-1].body
    assert list(json.loads(body)) == ["model", "input", "temperature", "tools", "stream", "metadata"]
    assert json.loads(body)["temperature"] == 0.5 and json.loads(body)["stream"] is False
    assert "héllo 😀".encode() in body  # UTF-8, compact
    assert b'"model":"gpt"' in body


async def test_unknown_keywords_and_missing_required_ones_raise_type_errors(client, fake_server):
    with pytest.raises(TypeError, match="unexpected keyword argument 'temprature'"):
        client.responses.create(model="m", temprature=1)
    with pytest.raises(TypeError, match="missing required keyword argument: 'messages'"):
        client.chat.completions.create(model="m")
    with pytest.raises(TypeError, match="extra_body must be a dict"):
        client.responses.create(model="m", extra_body=[1])
    with pytest.raises(ValueError, match="Out of range float"):
        client.responses.create(model="m", temperature=float("nan"))
    assert fake_server.requests == []


async def test_wire_objects_and_pydantic_models_are_written_into_bodies(client, fake_server):
    import pydantic

    class Tool(pydantic.BaseModel):
        type: str = "function"
        name: str
        description: str | None = None
        parameters: dict | None = None
        strict: bool | None = None

    first = recorded_body("openai-responses/openai-reasoning-encrypted-content.1.json")
    fake_server.route("POST", "/v1/responses", json=first)
    reply = await client.responses.create(model="m", input="hi")
    await client.responses.create(model="m", input=reply.output,
                                  tools=[Tool(type="function", name="f", parameters={"type": "object"}, strict=False)])
    sent = fake_server.requests[-1].json()
    assert sent["input"] == first["output"]
    # only the fields that were set
    assert sent["tools"] == [{"type": "function", "name": "f", "parameters": {"type": "object"}, "strict": False}]


async def test_input_tokens_count(client, fake_server):
    fake_server.route("POST", "/v1/responses/input_tokens", json={"object": "response.input_tokens", "input_tokens": 7})
    result = await client.responses.input_tokens.count(model="m", input="hi", tools=[])
    assert result.input_tokens == 7
    assert "stream" not in fake_server.requests[-1].json()
    with pytest.raises(TypeError, match="unexpected keyword argument 'include'"):
        client.responses.input_tokens.count(model="m", include=[])


@pytest.mark.parametrize(
    "path, fixture, create",
    [
        ("/v1/responses", "openai-responses/openai-web-search-tool.1.json", lambda c: c.responses.create(model="m", input="x")),
        ("/v1/chat/completions", "chat-completions/openai-text.json",
         lambda c: c.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}])),
    ],
)
async def test_replies_become_wire_objects(client, fake_server, path, fixture, create):
    body = recorded_body(fixture)
    fake_server.route("POST", path, json=body)
    reply = await create(client)
    assert reply.model_dump() == body
    assert reply.id == body["id"]
    if "choices" in body:
        assert reply.choices[0].message.content == body["choices"][0]["message"]["content"]
        assert reply.usage.prompt_tokens == body["usage"]["prompt_tokens"]
    else:
        assert [item.type for item in reply.output] == [item["type"] for item in body["output"]]


async def test_per_call_timeout_applies(client, fake_server):
    fake_server.route("POST", "/v1/responses", json={"id": "late"}, delay=1.0)
    with pytest.raises(Exception) as failure:
        await client.responses.create(model="m", timeout=0.2)
    assert type(failure.value).__name__ == "ReadTimeout"
    assert (await client.responses.create(model="m", timeout=5)).id == "late"


# --- streams -----------------------------------------------------------------------


def sse_of(events, done=False):
    out = [{"event": e["type"], "data": e} if "type" in e else {"data": e} for e in events]
    return out + (["data: [DONE]"] if done else [])


@pytest.mark.parametrize(
    "path, fixture, create, done",
    [
        ("/v1/responses", "openai-responses/openai-web-search-tool.1.chunks.txt",
         lambda c: c.responses.create(model="m", input="x", stream=True), False),
        ("/v1/chat/completions", "chat-completions/openai-text.chunks.txt",
         lambda c: c.chat.completions.create(model="m", messages=HI, stream=True), True),
    ],
)
async def test_streams_yield_one_wire_object_per_event(client, fake_server, path, fixture, create, done):
    events = recorded_events(fixture)
    fake_server.route("POST", path, sse=sse_of(events, done) + ([": keep-alive"] if done else []))
    stream = await create(client)
    assert isinstance(stream, _client.AsyncStream)
    got = [event.model_dump() async for event in stream]
    assert got == events
    assert fake_server.requests[-1].json()["stream"] is True
    assert stream.response.status_code == 200


async def test_stream_is_read_at_the_consumers_pace_and_closes_early(client, fake_server):
    event = {"type": "response.output_text.delta", "delta": "x" * 4096}
    answer = fake_server.route("POST", "/v1/responses", sse=[{"data": event}] * 3000)
    async with await client.responses.create(model="m", stream=True) as stream:
        first = await stream.__anext__()
        assert first.delta == event["delta"]
        await asyncio.sleep(0.3)
        # Back-pressure: the server is held well short of the whole body.
        assert answer.sent < 3000 * 4096 / 2
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    for _ in range(100):
        if fake_server.requests[-1].disconnected:
            break
        await asyncio.sleep(0.05)
    assert fake_server.requests[-1].disconnected


async def test_stream_cut_by_the_server_raises_the_transport_error(client, fake_server):
    first, rest = b'data: {"type": "a"}\n\n', b'data: {"type": "b"' + b" " * 1000
    fake_server.route("POST", "/v1/responses", chunks=[first, rest], pause=0.2, close_after=len(first) + 100)
    stream = await client.responses.create(model="m", stream=True)
    assert (await stream.__anext__()).type == "a"
    with pytest.raises(Exception) as failure:
        await stream.__anext__()
    assert type(failure.value).__module__ == "ravu_inference._http"
    with pytest.raises(RuntimeError, match="interrupted"):
        await stream.__anext__()


# --- error statuses ----------------------------------------------------------------


@pytest.mark.parametrize(
    "status, fixture, cls, code",
    [
        (429, "openai-responses/openai-error.1.json", "RateLimitError", "insufficient_quota"),
        (400, "openai-responses/reasoning-model-temperature-error.json", "BadRequestError", None),
        (400, "chat-completions/reasoning-model-legacy-parameter-error.json", "BadRequestError", "unsupported_parameter"),
        (401, None, "AuthenticationError", None),
        (503, "text", "InternalServerError", None),
    ],
)
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
async def test_error_statuses_raise_the_family_classes(client, fake_server, status, fixture, cls, code, stream):
    from ravu_inference._providers import openai as errors

    if fixture == "text":
        fake_server.route("POST", "/v1/responses", status=status, body="upstream down\n")
    elif fixture:
        fake_server.route("POST", "/v1/responses", status=status, json=recorded_body(fixture))
    else:
        fake_server.route("POST", "/v1/responses", status=status, body=b"")
    with pytest.raises(errors.APIStatusError) as failure:
        await client.responses.create(model="m", stream=stream)
    e = failure.value
    assert type(e) is getattr(errors, cls)
    assert e.status_code == status and e.code == code
    assert e.response.status_code == status
    text = str(e)
    assert text.startswith(f"Error code: {status} - ") and "\n" not in text
    if fixture and fixture != "text":
        message = recorded_body(fixture)["error"]["message"]
        assert message in text and e.body["message"] == message
    assert "sk-test" not in text and "sk-test" not in repr(e.args)


# --- a caller's httpx client ---------------------------------------------------------


class CountingTransport(httpx.AsyncHTTPTransport):
    def __init__(self):
        super().__init__()
        self.requests = []

    async def handle_async_request(self, request):
        self.requests.append(request)
        return await super().handle_async_request(request)


@pytest.fixture
async def httpx_client():
    transport = CountingTransport()
    async with httpx.AsyncClient(transport=transport) as http:
        http.transport = transport
        yield http


async def test_a_callers_httpx_client_carries_every_request_and_stays_open(fake_server, env, httpx_client):
    fake_server.route("POST", "/v1/responses", json={"id": "r", "output": []})
    fake_server.route("POST", "/v1/chat/completions", sse=[{"data": {"n": 1}}, {"data": {"n": 2}}, "data: [DONE]"])
    fake_server.route("POST", "/v1/responses/input_tokens", status=404, json={"error": {"message": "nope"}})
    c = AsyncOpenAI(api_key="sk-x", base_url=fake_server.url + "/v1", http_client=httpx_client,
                    default_query={"v": "1"}, timeout=7)
    assert (await c.responses.create(model="m", extra_headers={"X-Call": "1"})).id == "r"
    stream = await c.chat.completions.create(model="m", messages=HI, stream=True)
    assert isinstance(stream.response, httpx.Response)
    assert [chunk.n async for chunk in stream] == [1, 2]
    from ravu_inference._providers import openai as errors

    with pytest.raises(errors.NotFoundError, match="nope") as failure:
        await c.responses.input_tokens.count(model="m")
    assert isinstance(failure.value.response, httpx.Response)
    await c.close()
    assert c.is_closed() and not httpx_client.is_closed
    sent = httpx_client.transport.requests
    assert len(sent) == 3 == len(fake_server.requests)
    assert sent[0].headers["authorization"] == "Bearer sk-x" and sent[0].headers["x-call"] == "1"
    assert sent[0].url.params["v"] == "1"
    assert json.loads(sent[0].content) == {"model": "m", "stream": False}
    assert sent[0].extensions["timeout"] == {"connect": 7.0, "read": 7.0, "write": 7.0, "pool": 7.0}


async def test_early_close_of_a_stream_through_httpx(fake_server, env, httpx_client):
    fake_server.route("POST", "/responses", sse=[{"data": {"i": i}} for i in range(1000)], pause=0.01)
    c = AsyncOpenAI(api_key="k", base_url=fake_server.url, http_client=httpx_client)
    stream = await c.responses.create(model="m", stream=True)
    assert (await stream.__anext__()).i == 0
    await stream.close()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    for _ in range(100):
        if fake_server.requests[-1].disconnected:
            break
        await asyncio.sleep(0.05)
    assert fake_server.requests[-1].disconnected
