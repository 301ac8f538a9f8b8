"""A streamed call that stops half-way gives its connection back at once, whatever the
provider: when the peer reports a failure and keeps the connection open, when the task
awaiting the call is cancelled, and when the caller's event handler raises. Counted
with the garbage collector off, right after the call ends: nothing waits for a
collection to let the transfer go. Over HTTP the client's sockets to the fake server are
counted; over gRPC (xAI, one shared connection per loop) the server sees the call's
stream reset."""

import asyncio
import gc
import json
import os

import pytest
from fakes import anthropic, google_genai, openai_chat_completions as chat, openai_responses as responses
from fakes import xai_grpc
from fakes.bedrock import event_frame, exception_frame, scripted
from fakes.grpc_h2 import RawGrpcServer, grpc_frame
from fakes.invokers import lm_invoker

from ravu_core import EventEmitter
from ravu_inference.exceptions import BaseInvokerError

RETRY = {"max_retries": 0, "timeout": 30}
HELD = 30.0  # seconds the peer keeps the connection open after what it sent
WAYS = ["peer-fails", "cancelled", "handler-raises"]
HTTP = ["chat", "responses", "anthropic", "google", "bedrock"]
PATHS = {"chat": chat.PATH, "responses": responses.PATH, "anthropic": anthropic.PATH,
         "google": google_genai.model_path() + ":streamGenerateContent"}


def sse(name: str, payload: dict) -> bytes:
    return (f"event: {name}\n" if name else "").encode() + b"data: " + json.dumps(payload).encode() + b"\n\n"


def first_events(api: str) -> bytes:
    """The start of a stream, up to an event that reaches the event handler."""
    if api == "chat":
        return sse("", chat.chunk({"role": "assistant", "content": "Hel"}))
    if api == "responses":
        started = responses.minimal_reply("") | {"status": "in_progress", "output": []}
        return sse("response.created", {"type": "response.created", "response": started}) + sse(
            "response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1",
                                           "output_index": 0, "content_index": 0, "delta": "Hel"})
    if api == "anthropic":
        stream = anthropic.stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "Hel"}]})
        upto = next(i for i, e in enumerate(stream) if e["type"] == "content_block_delta")
        return b"".join(sse(e["type"], e) for e in stream[:upto + 1])
    if api == "google":
        return sse("", google_genai.reply({"text": "Hel"}, finish=None))
    return b"".join(event_frame(*e) for e in [("messageStart", {"role": "assistant"}),
                                              ("contentBlockDelta", {"contentBlockIndex": 0,
                                                                     "delta": {"text": "Hel"}})])


def failure(api: str) -> bytes:
    """An event reporting that the model failed, the stream staying open after it."""
    if api == "chat":
        return sse("", {"error": {"message": "The model failed.", "code": "server_error"}})
    if api == "responses":
        return sse("error", {"type": "error", "error": {"message": "The model failed.", "code": "server_error"}})
    if api == "anthropic":
        return sse("error", {"type": "error", "error": {"type": "api_error", "message": "The model failed."}})
    if api == "google":
        return sse("", {"error": {"code": 500, "message": "The model failed.", "status": "INTERNAL"}})
    return exception_frame("internalServerException", "The model failed.")


def invoker(api: str, url: str):
    return lm_invoker(api, url, RETRY)


def sockets_to(port: int) -> int:
    """This process's open TCP sockets whose peer is `port`: the client's side of each
    connection to a server in this process."""
    inodes = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as f:
            for line in list(f)[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port:
                    inodes.add(f"socket:[{fields[9]}]")
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") in inodes
        except OSError:
            pass
    return n


async def stopped_half_way(inv, way: str) -> BaseException:
    """Runs a streamed call that `way` stops after its first event; what it raised."""
    seen = asyncio.Event()

    def handler(event):
        seen.set()
        if way == "handler-raises":
            raise RuntimeError("The event handler failed.")

    task = asyncio.ensure_future(inv.invoke("hi", event_emitter=EventEmitter([handler])))
    async with asyncio.timeout(20):
        await seen.wait()
        if way == "cancelled":
            task.cancel()
        with pytest.raises(BaseException) as caught:
            await task
    return caught.value


def check_raised(error: BaseException, way: str) -> None:
    if way == "cancelled":
        assert isinstance(error, asyncio.CancelledError)
    elif way == "peer-fails":
        assert isinstance(error, BaseInvokerError) and "The model failed." in str(error), repr(error)
    else:
        assert "The event handler failed." in str(error), repr(error)


@pytest.fixture
def no_gc():
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("api", HTTP)
async def test_an_http_stream_stopped_half_way_releases_its_connection_at_once(
        fake_server, fake_bedrock, aws_env, no_gc, api, way):
    parts = [first_events(api) + (failure(api) if way == "peer-fails" else b""), first_events(api)]
    if api == "bedrock":
        server = fake_bedrock
        server.respond("converse_stream", lambda r: scripted(
            200, b"", {"Content-Type": "application/vnd.amazon.eventstream"}, parts, pause=HELD))
    else:
        server = fake_server
        server.route("POST", PATHS[api], chunks=parts, pause=HELD, headers={"Content-Type": "text/event-stream"})
    error = await stopped_half_way(invoker(api, server.url), way)
    assert sockets_to(server.port) == 0
    check_raised(error, way)


@pytest.mark.parametrize("way", WAYS)
async def test_a_grpc_stream_stopped_half_way_is_reset_at_once(no_gc, way):
    async def script(connection):
        while True:
            stream_id = (await connection.request()).stream_id
            connection.headers(stream_id)
            connection.data(stream_id, grpc_frame(xai_grpc.chunk("Hel").SerializeToString()))
            if way == "peer-fails":  # a message that is no chunk: the client gives up on the call
                connection.data(stream_id, grpc_frame(b"\xff\xff\xff"))

    server = await RawGrpcServer(script).start()
    try:
        error = await stopped_half_way(invoker("xai", server.host), way)
        async with asyncio.timeout(5):  # the reset crosses the connection
            while server.connections[0].resets == 0:
                await asyncio.sleep(0.01)
        assert server.connections[0].resets == 1 and not server.connections[0].closed.is_set()
    finally:
        await server.stop()
    if way == "peer-fails":
        assert isinstance(error, BaseInvokerError), repr(error)
    else:
        check_raised(error, way)
