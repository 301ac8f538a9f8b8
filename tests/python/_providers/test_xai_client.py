"""Our xAI client against a grpcio server built on xai-sdk's servicer stubs."""

import asyncio

import grpc
import pytest

from fakes import xai_grpc as fx
from ravu_inference._providers import xai
from ravu_inference._providers.xai import chat as xchat


@pytest.fixture
async def fake():
    server = await fx.FakeXAI().start()
    yield server
    await server.stop()


@pytest.fixture
async def tls_fake(self_signed):
    """A fake served over TLS with the test CA's certificate (not trusted until a test says so)."""
    cert, key = self_signed
    server = await fx.FakeXAI().start(credentials=grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())]))
    server.cert = cert
    yield server
    await server.stop()


def client(fake, **kw):
    return xai.AsyncClient(api_key="sk-secret", api_host=fake.host, use_insecure_channel=True, **kw)


async def test_unary_call_sends_the_request_with_key_and_metadata(fake):
    fake.script("GetCompletion", fx.Reply([fx.completion("hello", usage=fx.usage())]))
    async with client(fake, metadata=(("x-team", "blue"),)) as c:
        conv = c.chat.create("grok-test", messages=[xchat.system("be brief"), xchat.user("hi")],
                             temperature=0.25, max_tokens=7)
        response = await conv.sample()
    assert response.content == "hello"
    assert response.finish_reason == "REASON_STOP"
    assert response._choice.finish_reason == "REASON_STOP"
    assert response.usage.prompt_tokens == 10
    got = fake.received[0]
    assert got.metadata["authorization"] == "Bearer sk-secret"
    assert got.metadata["x-team"] == "blue"
    assert [m.content[0].text for m in got.request.messages] == ["be brief", "hi"]
    assert got.request.temperature == 0.25 and got.request.max_tokens == 7
    assert "sk-secret" not in repr(c)


async def test_stream_gives_snapshots_and_chunks(fake):
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk("Hel"), fx.chunk("lo", finish=1, usage=fx.usage())]))
    async with client(fake) as c:
        pairs = [(r, ch.content) async for r, ch in c.chat.create("grok-test", messages=[xchat.user("hi")]).stream()]
    assert [content for _, content in pairs] == ["Hel", "lo"]
    assert pairs[-1][0].content == "Hello"
    assert pairs[-1][0].usage.completion_tokens == 5


def multi_chunk(*outputs):
    """One chunk holding an output delta per (index, content)."""
    from xai_sdk.proto import chat_pb2
    return chat_pb2.GetChatCompletionChunk(id="resp-1", model="grok-test", outputs=[
        chat_pb2.CompletionOutputChunk(index=i, delta=chat_pb2.Delta(role=chat_pb2.ROLE_ASSISTANT, content=text))
        for i, text in outputs])


@pytest.mark.parametrize("far", [2147483647, 1000, 129])
async def test_stream_refuses_an_output_index_far_past_those_seen(fake, far):
    # A few indexes ahead are taken (answers may start out of order); one far past them
    # would make that many outputs: it ends the stream with a typed error, the snapshot
    # unchanged by the chunk that carried it.
    from ravu_inference._providers._errors import UnusableReplyError
    fake.script("GetCompletionChunk", fx.Reply([multi_chunk((0, "a"), (3, "d")), multi_chunk((0, "b"), (far, "x")),
                                                fx.chunk("never")]))
    async with client(fake) as c:
        snapshots = []
        with pytest.raises(UnusableReplyError) as e:
            async for response, _ in c.chat.create("grok-test", messages=[xchat.user("hi")]).stream():
                snapshots.append(response)
    assert str(e.value) == f"The stream sent an output index beyond the 4 seen: '{far}'"
    [response] = snapshots
    assert [(o.index, o.message.content) for o in response.proto.outputs] == [(0, "a"), (0, ""), (0, ""), (3, "d")]


@pytest.mark.parametrize("code", [c for c in grpc.StatusCode if c != grpc.StatusCode.OK])
async def test_every_status_is_raised_with_its_details(fake, code):
    fake.script("GetCompletion", fx.Reply(code=code, details="bad thing: ✓ 100%"))
    async with client(fake) as c:
        with pytest.raises(xai.AioRpcError) as e:
            await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
    assert e.value.code().name == code.name
    assert e.value.details() == "bad thing: ✓ 100%"


async def test_status_after_chunks_in_trailers(fake):
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk("a")], code=grpc.StatusCode.RESOURCE_EXHAUSTED, details="slow down"))
    async with client(fake) as c:
        seen = []
        with pytest.raises(xai.AioRpcError) as e:
            async for _, ch in c.chat.create("grok-test", messages=[xchat.user("hi")]).stream():
                seen.append(ch.content)
    assert seen == ["a"]
    assert e.value.code() == xai.StatusCode.RESOURCE_EXHAUSTED


async def test_deadline_refused_connection_and_oversized_message(fake):
    fake.script("GetCompletion", fx.Reply([fx.completion("late")], hang=2.0))
    async with client(fake, timeout=0.3) as c:
        with pytest.raises(xai.AioRpcError) as e:
            await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
    assert e.value.code() == xai.StatusCode.DEADLINE_EXCEEDED

    async with xai.AsyncClient(api_key="k", api_host="127.0.0.1:1", use_insecure_channel=True) as c:
        with pytest.raises(xai.AioRpcError) as e:
            await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
    assert e.value.code() == xai.StatusCode.UNAVAILABLE

    fake.script("GetCompletion", fx.Reply([fx.completion("x" * 2000)]))
    async with client(fake, channel_options=[("grpc.max_receive_message_length", 1000)]) as c:
        with pytest.raises(xai.AioRpcError) as e:
            await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
    assert e.value.code() == xai.StatusCode.RESOURCE_EXHAUSTED


async def test_cancelled_stream_raises_cancelled_error(fake):
    fake.script("GetCompletionChunk", fx.Reply([fx.chunk("a"), fx.chunk("b")], delay=0.5))
    async with client(fake) as c:
        async def consume():
            async for _ in c.chat.create("grok-test", messages=[xchat.user("hi")]).stream():
                pass
        task = asyncio.create_task(consume())
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


async def test_image_and_models(fake):
    fake.script("GenerateImage", fx.Reply([fx.image_reply("data:image/png;base64,iVBO")]))
    fake.script("GetLanguageModel", fx.Reply([fx.language_model(4096)]))
    async with client(fake) as c:
        image = await c.image.sample(prompt="a cat", model="grok-image", image_format="base64")
        model = await c.models.get_language_model("grok-test")
    assert image.base64 == "data:image/png;base64,iVBO"
    assert fake.received[0].request.prompt == "a cat"
    assert fake.received[0].request.format == 1  # IMG_FORMAT_BASE64
    assert model.max_prompt_length == 4096


def test_construction_errors(monkeypatch):
    monkeypatch.delenv("XAI_API_KEY", raising=False)
    with pytest.raises(ValueError, match="XAI_API_KEY"):
        xai.AsyncClient()
    with pytest.raises(TypeError):
        xai.AsyncClient(api_key="k", nope=1)
    c = xai.AsyncClient(api_key="k")
    with pytest.raises(ValueError, match="Invalid reasoning effort"):
        c.chat.create("m", reasoning_effort="extreme")



def _flatten(prefix, messages, enums, out):
    for e in enums:
        out[prefix + e.name] = {v.name: v.number for v in e.value}
    for m in messages:
        out[prefix + m.name] = {f.name: (f.number, f.type, f.label, f.type_name, f.proto3_optional) for f in m.field}
        _flatten(prefix + m.name + ".", m.nested_type, m.enum_type, out)


def test_our_protos_equal_xai_sdk_descriptors():
    # Every message, field (name, number, type, label) and enum value we declare is xAI's.
    from google.protobuf import descriptor_pb2
    from xai_sdk.proto import chat_pb2, deferred_pb2, documents_pb2, files_pb2, image_pb2, models_pb2, sample_pb2, usage_pb2

    ours, theirs = {}, {}
    for data in xai._file_descriptors():
        fd = descriptor_pb2.FileDescriptorProto.FromString(data)
        assert fd.package == "xai_api"
        _flatten("", fd.message_type, fd.enum_type, ours)
    for module in (chat_pb2, deferred_pb2, documents_pb2, files_pb2, image_pb2, models_pb2, sample_pb2, usage_pb2):
        fd = descriptor_pb2.FileDescriptorProto()
        module.DESCRIPTOR.CopyToProto(fd)
        _flatten("", fd.message_type, fd.enum_type, theirs)
    assert {"GetCompletionsRequest", "GetChatCompletionChunk", "ImageResponse", "LanguageModel"} <= ours.keys()
    for name, fields in ours.items():
        assert fields == theirs[name], name


async def test_tls_with_a_test_ca(tls_fake, monkeypatch):
    server = tls_fake
    server.script("GetCompletion", fx.Reply([fx.completion("secure")]), fx.Reply([fx.completion("again")]))
    # Not trusted: the handshake fails and the call never starts.
    async with xai.AsyncClient(api_key="k", api_host=server.host) as c:
        with pytest.raises(xai.AioRpcError) as e:
            await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
    assert e.value.code() == xai.StatusCode.UNAVAILABLE
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(server.cert))
    async with xai.AsyncClient(api_key="k", api_host=server.host) as c:
        conversation = c.chat.create("grok-test", messages=[xchat.user("hi")])
        response = await conversation.sample()
        second = await conversation.sample()  # on the same connection
    assert (response.content, second.content) == ("secure", "again")
    assert server.received[-1].metadata["authorization"] == "Bearer k"


async def test_streams_and_unary_calls_share_the_tls_connection_through_a_cancel(tls_fake, monkeypatch):
    server = tls_fake
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(server.cert))
    long_text = "".join(chr(0x61 + i % 26) for i in range(300_000))  # larger than any upload buffer
    server.script("GetCompletionChunk", fx.Reply([fx.chunk(f"{i} ") for i in range(50)], delay=0.02),
                  fx.Reply([fx.chunk("x")] * 100, delay=0.3))
    server.script("GetCompletion", *[fx.Reply([fx.completion(f"u{i}")]) for i in range(4)])
    async with asyncio.timeout(20):
        async with xai.AsyncClient(api_key="k", api_host=server.host) as c:
            async def streamed():
                return "".join([chunk.content async for _, chunk in c.chat.create(
                    "grok-test", messages=[xchat.user("hi")]).stream()])

            async def held():
                async for _ in c.chat.create("grok-test", messages=[xchat.user("hold")]).stream():
                    pass

            async def sample(text="hi"):
                return (await c.chat.create("grok-test", messages=[xchat.user(text)]).sample()).content

            stream, hold = asyncio.create_task(streamed()), asyncio.create_task(held())
            assert [await sample(), await sample(long_text)] == ["u0", "u1"]  # beside both streams
            while len(server.received) < 4:
                await asyncio.sleep(0.01)
            hold.cancel()
            with pytest.raises(asyncio.CancelledError):
                await hold
            while not server.cancelled:  # the server saw the held stream stop
                await asyncio.sleep(0.01)
            assert await stream == "".join(f"{i} " for i in range(50))
            assert [await sample(), await sample()] == ["u2", "u3"]
    assert long_text in [r.request.messages[0].content[0].text for r in server.received]
    assert len(server.peers) == 1 and server.cancelled == 1


async def test_large_replies_in_flight_together_on_the_tls_connection_arrive_whole(tls_fake, monkeypatch):
    # Replies larger than what a stream buffers before pausing, five at once on the one
    # shared connection: none may end short.
    server = tls_fake
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(server.cert))
    texts = [chr(0x61 + i) * 300_000 for i in range(5)]
    server.script("GetCompletion", *[fx.Reply([fx.completion(t)]) for t in texts])
    async with asyncio.timeout(20):
        async with xai.AsyncClient(api_key="k", api_host=server.host) as c:
            async def sample():
                return (await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()).content
            got = await asyncio.gather(*[sample() for _ in texts])
    assert sorted(got) == texts
    assert len(server.peers) == 1


def _tool_settings(chat, tools):
    return {"tools": [chat.tool("weather", "Weather of a city", {"type": "object", "properties": {"city": {"type": "string"}}}),
                      tools.web_search(allowed_domains=["a.example"], enable_image_search=True),
                      tools.x_search(allowed_x_handles=["xai"]), tools.code_execution()],
            "tool_choice": "required", "parallel_tool_calls": False, "include": ["code_execution_call_output"]}


SETTINGS = [
    ({"temperature": 0.25, "top_p": 0.5, "max_tokens": 7, "seed": 3, "stop": ["\n"], "frequency_penalty": 0.5,
      "presence_penalty": -0.5, "user": "u-1", "logprobs": True, "top_logprobs": 2}, None),
    ({"reasoning_effort": "low", "response_format": "json_object", "service_tier": "priority"}, None),
    ({}, _tool_settings),
    ({"response_format": "text", "store_messages": True, "previous_response_id": "r-0", "max_turns": 3}, None),
]


@pytest.mark.parametrize("plain, built", SETTINGS, ids=["sampling", "enums", "tools", "store"])
async def test_requests_equal_xai_sdks(fake, plain, built):
    # The same conversation and settings through xai-sdk's client and ours reach the
    # server as equal messages.
    import xai_sdk
    from xai_sdk import chat as sdk_chat, tools as sdk_tools

    from ravu_inference._providers.xai import tools as our_tools

    fake.script("GetCompletion", fx.Reply([fx.completion("a")]), fx.Reply([fx.completion("b")]))
    sdk = xai_sdk.AsyncClient(api_key="k", api_host=fake.host, use_insecure_channel=True)
    messages = lambda chat: [chat.system("be brief"), chat.user("hi", chat.image("https://x.example/a.png")),
                             chat.assistant("hello"), chat.user("again")]
    extra = built(sdk_chat, sdk_tools) if built else {}
    await sdk.chat.create("grok-test", messages=messages(sdk_chat), **plain, **extra).sample()
    async with client(fake) as c:
        extra = built(xchat, our_tools) if built else {}
        await c.chat.create("grok-test", messages=messages(xchat), **plain, **extra).sample()
    theirs, ours = fake.received[0].request, fake.received[1].request
    assert str(ours) == str(theirs)

