"""Our Anthropic API client against a local fake Messages server, and against the
`anthropic` package on the same server: same bodies, same accumulated messages."""

import asyncio
import json

import httpx
import pytest
from fakes.anthropic import (
    COUNT_PATH,
    PATH,
    error_body,
    minimal_reply,
    recorded_events,
    route_count,
    route_model,
    route_reply,
    route_stream,
    sse,
    stream_of,
    streams,
)

from ravu_inference._http import RemoteProtocolError
from ravu_inference._providers import anthropic as errors
from ravu_inference._providers.anthropic_client import AsyncAnthropic

anthropic = pytest.importorskip("anthropic")

MESSAGES = [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    for var in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"):
        monkeypatch.delenv(var, raising=False)


def ours(server, **kwargs):
    return AsyncAnthropic(**{"api_key": "sk-ant", "base_url": server.url, **kwargs})


def sdk(server):
    return anthropic.AsyncAnthropic(api_key="sk-ant", base_url=server.url, max_retries=0)


# --- construction and headers ----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, env, expected",
    [
        ({"api_key": "k1"}, {}, {"x-api-key": "k1"}),
        ({}, {"ANTHROPIC_API_KEY": "k-env"}, {"x-api-key": "k-env"}),
        ({"auth_token": "t1"}, {}, {"authorization": "Bearer t1"}),
        ({}, {"ANTHROPIC_AUTH_TOKEN": "t-env"}, {"authorization": "Bearer t-env"}),
        ({"api_key": "k", "default_headers": {"X-Team": "a"}}, {}, {"x-api-key": "k", "x-team": "a"}),
    ],
)
async def test_credentials_and_headers(fake_server, monkeypatch, kwargs, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    route_reply(fake_server, minimal_reply())
    client = AsyncAnthropic(base_url=fake_server.url, **kwargs)
    await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
    headers = fake_server.requests[-1].headers
    assert headers["anthropic-version"] == "2023-06-01"
    for name, value in expected.items():
        assert headers[name] == value


async def test_base_url_from_the_environment(fake_server, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_server.url)
    route_reply(fake_server, minimal_reply())
    client = AsyncAnthropic(api_key="k")
    assert client.base_url == fake_server.url + "/"
    await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
    assert fake_server.requests[-1].path == PATH


async def test_no_credential_fails_before_sending(fake_server):
    client = AsyncAnthropic(base_url=fake_server.url)
    with pytest.raises(TypeError, match="Could not resolve authentication method"):
        await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
    assert fake_server.requests == []


@pytest.mark.parametrize(
    "call",
    [
        lambda c: AsyncAnthropic(api_key="k", organization="x"),
        lambda c: c.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES, temprature=1),
        lambda c: c.beta.messages.count_tokens(model="m", messages=MESSAGES, max_tokens=5),
        lambda c: c.beta.messages.count_tokens(model="m", messages=MESSAGES, container={}),
        lambda c: c.beta.messages.stream(model="m", max_tokens=5, messages=MESSAGES, stream=True),
        lambda c: c.beta.messages.create(model="m", messages=MESSAGES),
        lambda c: c.models.retrieve(),
    ],
)
async def test_bad_arguments_raise_type_error(fake_server, call):
    with pytest.raises(TypeError):
        call(ours(fake_server))
    assert fake_server.requests == []


async def test_lifecycle_close_and_context(fake_server):
    route_reply(fake_server, minimal_reply())
    async with ours(fake_server) as client:
        assert not client.is_closed() and client.max_retries == 2
        await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
    assert client.is_closed()
    with pytest.raises(RuntimeError, match="closed"):
        await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)


async def test_callers_http_client_is_used_and_left_open(fake_server):
    route_reply(fake_server, minimal_reply("via httpx"))
    route_stream(fake_server, stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "yo"}]}))
    async with httpx.AsyncClient() as http:
        client = ours(fake_server, http_client=http)
        reply = await client.beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
        assert reply.content[0].text == "via httpx"
        async with client.beta.messages.stream(model="m", max_tokens=5, messages=MESSAGES) as stream:
            assert (await stream.get_final_message()).content[0].text == "yo"
        await client.close()
        assert not http.is_closed


# --- the same requests as the anthropic package ----------------------------------------

CALLS = [
    ("create", PATH, dict(model="m", max_tokens=9, messages=MESSAGES, system="be brief",
                          betas=["files-api-2025-04-14", "skills-2025-10-02"],
                          tools=[{"name": "t", "description": "d", "input_schema": {"type": "object"}}],
                          tool_choice={"type": "tool", "name": "t"}, thinking={"type": "enabled", "budget_tokens": 1024},
                          container={"skills": [{"type": "custom", "skill_id": "s", "version": "latest"}]},
                          cache_control={"type": "ephemeral"}, extra_headers={"X-Extra": "1"},
                          extra_query={"q": "2"}, extra_body={"top_k": 5})),
    ("count_tokens", COUNT_PATH, dict(model="m", messages=MESSAGES, system="s", betas=["files-api-2025-04-14"],
                                      output_config={"effort": "low"})),
    ("count_tokens", COUNT_PATH, dict(model="m", messages=MESSAGES)),
]


@pytest.mark.parametrize("method, path, kwargs", CALLS)
async def test_requests_match_the_anthropic_package(fake_server, method, path, kwargs):
    fake_server.route("POST", path, json=minimal_reply() if method == "create" else {"input_tokens": 3})
    await getattr(sdk(fake_server).beta.messages, method)(**kwargs)
    await getattr(ours(fake_server).beta.messages, method)(**kwargs)
    theirs, mine = fake_server.requests
    # The package drops its `beta=true` when given an extra query; ours keeps it.
    assert mine.path == theirs.path == path and dict(mine.query) == {"beta": "true", **dict(theirs.query)}
    assert mine.json() == theirs.json()
    for header in ("anthropic-beta", "x-extra"):
        assert mine.headers.get(header) == theirs.headers.get(header)


async def test_stream_request_matches_the_anthropic_package(fake_server):
    route_stream(fake_server, recorded_events("anthropic-text.chunks.txt"))
    kwargs = dict(model="m", max_tokens=9, messages=MESSAGES, betas=["b1"])
    async with sdk(fake_server).beta.messages.stream(**kwargs) as s:
        await s.get_final_message()
    async with ours(fake_server).beta.messages.stream(**kwargs) as s:
        await s.get_final_message()
    theirs, mine = fake_server.requests
    assert mine.json() == theirs.json() and mine.json()["stream"] is True
    assert mine.headers["anthropic-beta"] == theirs.headers["anthropic-beta"] == "b1"


async def test_sampling_fields_the_package_lacks_are_body_fields(fake_server):
    route_reply(fake_server, minimal_reply())
    await ours(fake_server).beta.messages.create(model="m", max_tokens=9, messages=MESSAGES, temperature=0.5,
                                                 top_k=3, top_p=0.9)
    body = fake_server.requests[-1].json()
    assert (body["temperature"], body["top_k"], body["top_p"]) == (0.5, 3, 0.9)


async def test_model_record_path_is_escaped(fake_server):
    route_model(fake_server, "claude-x", max_input=100)
    record = await ours(fake_server).models.retrieve("claude-x")
    assert record.max_input_tokens == 100
    fake_server.route("GET", "/v1/models/a/b c", json={"id": "a/b c"})  # the server decodes the path
    assert (await ours(fake_server).models.retrieve(model_id="a/b c")).id == "a/b c"


# --- streams ----------------------------------------------------------------------------


def plain(message) -> dict:
    return json.loads(message.model_dump_json(exclude_unset=True))


@pytest.mark.parametrize("name", streams())
async def test_streams_accumulate_as_the_anthropic_package(fake_server, name):
    route_stream(fake_server, recorded_events(name))
    kwargs = dict(model="m", max_tokens=9, messages=MESSAGES)
    async with sdk(fake_server).beta.messages.stream(**kwargs) as s:
        theirs_events = [e.type async for e in s]
        theirs = plain(await s.get_final_message())
    async with ours(fake_server).beta.messages.stream(**kwargs) as s:
        events = [e async for e in s]
        mine = (await s.get_final_message()).model_dump()
    wire_types = {"message_start", "message_delta", "message_stop", "content_block_start", "content_block_delta",
                  "content_block_stop"}
    assert [e.type for e in events] == [t for t in theirs_events if t in wire_types]
    assert mine == theirs
    stops = [e for e in events if e.type == "content_block_stop"]
    assert [e.content_block.model_dump() for e in stops] == mine["content"]
    assert events[-1].message.model_dump() == mine


async def test_deltas_after_a_blocks_stop_go_on_from_the_finished_block(fake_server):
    text = {"type": "text_delta", "text": "a"}
    events = stream_of([{"type": "text", "text": ""}], {0: [text]})
    more = [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "b"}},
            {"type": "content_block_stop", "index": 0}]
    events[4:4] = more  # after the block's first stop
    route_stream(fake_server, events)
    kwargs = dict(model="m", max_tokens=9, messages=MESSAGES)
    async with sdk(fake_server).beta.messages.stream(**kwargs) as s:
        async for _ in s:
            pass
        theirs = plain(await s.get_final_message())
    async with ours(fake_server).beta.messages.stream(**kwargs) as s:
        stops = [e.content_block.text async for e in s if e.type == "content_block_stop"]
        mine = (await s.get_final_message()).model_dump()
    assert stops == ["a", "ab"]
    assert mine == theirs and mine["content"][0]["text"] == "ab"


@pytest.mark.parametrize(
    "events, match",
    [
        ([{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "x"}}],
         "before message_start"),
        (stream_of([])[:1] + [{"type": "content_block_delta", "index": 3, "delta": {"type": "text_delta", "text": "x"}}],
         "never started"),
        (stream_of([])[:1] + [{"type": "content_block_stop", "index": 0}], "never started"),
        (stream_of([])[:-1], "message_stop"),
    ],
)
async def test_broken_streams_raise_the_incomplete_stream_error(fake_server, events, match):
    route_stream(fake_server, events)
    async with ours(fake_server).beta.messages.stream(model="m", max_tokens=9, messages=MESSAGES) as s:
        with pytest.raises(RemoteProtocolError, match=match):
            await s.get_final_message()


async def test_bad_tool_input_json_is_refused(fake_server):
    route_stream(fake_server, stream_of([{"type": "tool_use", "id": "t", "name": "f", "input": {}}],
                                        {0: [{"type": "input_json_delta", "partial_json": '{"a": '}]}))
    async with ours(fake_server).beta.messages.stream(model="m", max_tokens=9, messages=MESSAGES) as s:
        with pytest.raises(ValueError, match="Unable to parse tool parameter JSON"):
            await s.get_final_message()


async def test_raw_event_stream_with_stream_true(fake_server):
    route_stream(fake_server, recorded_events("anthropic-text.chunks.txt"))
    stream = await ours(fake_server).beta.messages.create(model="m", max_tokens=9, messages=MESSAGES, stream=True)
    types = [e.type async for e in stream]
    assert types[0] == "message_start" and types[-1] == "message_stop" and "ping" in types


async def test_leaving_a_stream_early_closes_it(fake_server):
    events = stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "x"}] * 200})
    route_stream(fake_server, events, pause=0.01)
    async with ours(fake_server).beta.messages.stream(model="m", max_tokens=9, messages=MESSAGES) as s:
        async for event in s:
            if event.type == "content_block_delta":
                break
    for _ in range(100):
        if fake_server.requests[-1].disconnected:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests[-1].disconnected


# --- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, kind, cls",
    [
        (400, "invalid_request_error", "BadRequestError"),
        (401, "authentication_error", "AuthenticationError"),
        (403, "permission_error", "PermissionDeniedError"),
        (404, "not_found_error", "NotFoundError"),
        (413, "request_too_large", "RequestTooLargeError"),
        (429, "rate_limit_error", "RateLimitError"),
        (500, "api_error", "InternalServerError"),
        (529, "overloaded_error", "OverloadedError"),
    ],
)
async def test_error_statuses_raise_the_family_classes(fake_server, status, kind, cls):
    route_reply(fake_server, error_body(kind, "went wrong"), status=status)
    with pytest.raises(errors.APIStatusError) as info:
        await ours(fake_server).beta.messages.create(model="m", max_tokens=5, messages=MESSAGES)
    assert type(info.value).__name__ == cls
    assert str(info.value) == f"Error code: {status} - went wrong"
    assert info.value.status_code == status and info.value.body["error"]["type"] == kind
    assert info.value.response is not None
    route_stream(fake_server, stream_of([])[:1] + [{"type": "error", "error": {"type": kind, "message": "m"}}])
    with pytest.raises(errors.APIStatusError) as streamed:
        async with ours(fake_server).beta.messages.stream(model="m", max_tokens=5, messages=MESSAGES) as s:
            await s.get_final_message()
    assert type(streamed.value).__name__ == cls
