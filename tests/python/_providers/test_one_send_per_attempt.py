"""Every send of a call is one its retry configuration asked for, whatever the provider,
the client's lifecycle or the answer's form: a kept-alive connection on which the server
reads the next request whole and then resets or closes it unanswered ends that attempt
with a connection error, and `max_retries` alone decides whether the request goes out
again. A connection the server closed while idle is noticed before reuse: the next call
goes out once. Counted by a raw server in front of each API's fake, which hands the first
request of each connection to the fake, relays its answer and keeps the connection."""

from __future__ import annotations

import asyncio
import socket
import struct

import pytest
from fakes import anthropic, embeddings, google_genai, openai_chat_completions as chat
from fakes import openai_responses as responses
from fakes.bedrock import recorded_events, recorded_reply
from fakes.invokers import lm_invoker
from fakes.streamer import Streamer

from ravu_inference.em_invoker import OpenAIEMInvoker
from ravu_inference.exceptions import APIConnectionError


class CuttingFront:
    """A raw HTTP/1.1 server on 127.0.0.1 in front of a fake at `backend` (a port). The
    first request of each connection goes to the fake, whose answer is relayed on a
    connection kept open; a later request on it is read whole and then met by `cut`:
    "reset" (TCP RST), "fin" (closed), or None (relayed too)."""

    def __init__(self, backend: int, cut: str | None):
        self.backend, self.cut = backend, cut
        self.requests = 0  # requests read whole, on every connection
        self._waiting: set[asyncio.StreamWriter] = set()  # connections idle between requests

    async def start(self) -> CuttingFront:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = "http://127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        self._server.close()
        for writer in list(self._waiting):
            writer.close()
        await self._server.wait_closed()

    async def close_idle(self) -> None:
        """Closes every connection waiting for its next request (its FIN is sent on return)."""
        for writer in list(self._waiting):
            writer.close()
            await writer.wait_closed()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            for n in range(1_000):
                self._waiting.add(writer)
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                finally:
                    self._waiting.discard(writer)
                length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                request = head + await reader.readexactly(length)
                self.requests += 1
                if n and self.cut == "reset":
                    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                               struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                if n and self.cut == "fin":
                    return
                writer.write(await self._relay(request))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def _relay(self, request: bytes) -> bytes:
        """The fake's answer to `request`, on a connection of its own that it closes; the
        answer's own framing keeps ours open."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.backend)
        line, _, rest = request.partition(b"\r\n")
        writer.write(line + b"\r\nConnection: close\r\n" + rest)
        answer = await reader.read()
        writer.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        head = b"\r\n".join(h for h in head.split(b"\r\n") if not h.lower().startswith(b"connection:"))
        return head + b"\r\n\r\n" + body


def chat_stream(server):
    chat.route_stream(server, [chat.chunk({"role": "assistant", "content": "hi"}),
                               chat.chunk({}, finish_reason="stop")])


def responses_stream(server):
    responses.route_stream(server, [{"type": "response.completed", "response": responses.minimal_reply()}])


def anthropic_stream(server):
    anthropic.route_stream(server, anthropic.stream_of([{"type": "text", "text": ""}],
                                                       {0: [{"type": "text_delta", "text": "hi"}]}))


# Each call: its API, how the API's fake answers it, and whether it is streamed.
CALLS = {
    "chat": ("chat", lambda s: chat.route_reply(s, chat.reply()), False),
    "chat_stream": ("chat", chat_stream, True),
    "responses": ("responses", lambda s: responses.route_reply(s, responses.minimal_reply()), False),
    "responses_stream": ("responses", responses_stream, True),
    "anthropic": ("anthropic", lambda s: anthropic.route_reply(s, anthropic.minimal_reply()), False),
    "anthropic_stream": ("anthropic", anthropic_stream, True),
    "google": ("google", lambda s: google_genai.route_reply(s, google_genai.reply({"text": "hi"})), False),
    "google_stream": ("google", lambda s: google_genai.route_stream(s, [google_genai.reply({"text": "hi"})]), True),
    "bedrock": ("bedrock", lambda s: s.reply("converse", recorded_reply("amazon-bedrock-text.json")), False),
    "bedrock_stream": ("bedrock", lambda s: s.stream(recorded_events("amazon-bedrock-text.chunks.txt")), True),
    "embeddings": ("embeddings", embeddings.route_openai, False),
}


@pytest.fixture(params=list(CALLS))
def call(request, fake_server, fake_bedrock, aws_env):
    """(the API's fake, caller(url, retry_config, lifecycle)): the caller runs the call with
    one invoker, and checks its answer."""
    api, route, streamed = CALLS[request.param]
    server = fake_bedrock if api == "bedrock" else fake_server
    route(server)

    def caller(url, retry_config, lifecycle):
        config = {"lifecycle": lifecycle}
        if api == "embeddings":
            inv = OpenAIEMInvoker("text-embedding-3-small", api_key="sk-test", base_url=url + "/v1",
                                  retry_config=retry_config, client_config=config)
        else:
            inv = lm_invoker(api, url, retry_config, client_config=config)

        async def run():
            if api == "embeddings":
                assert await inv.invoke("hi") == embeddings.vector(0)
            else:
                assert (await inv.invoke("hi", event_emitter=Streamer() if streamed else None)).text

        return run

    return server, caller


@pytest.mark.parametrize("lifecycle", ["ephemeral", "persistent"])
@pytest.mark.parametrize("cut", ["reset", "fin"])
@pytest.mark.parametrize("max_retries", [0, 1])
async def test_a_kept_connection_cut_under_a_request_sends_it_once_per_attempt(call, lifecycle, cut, max_retries):
    server, caller = call
    front = await CuttingFront(server.port, cut).start()
    # The policy's own retry passes each failure through the translators before it sends
    # again; a resend of the transport's own would reach the server with none seen.
    failures = []

    def seen(error):
        failures.append(front.requests - sent)
        return error

    retry = {"max_retries": max_retries, "base_delay": 0, "timeout": 10, "error_translators": [seen]}
    run = caller(front.url, retry, lifecycle)
    try:
        await run()  # the connection is kept
        sent = front.requests
        if max_retries:
            await run()
        else:
            with pytest.raises(APIConnectionError):
                await run()
        assert front.requests - sent == 1 + max_retries
        # One failure, seen after the first send alone: a second send came from the policy.
        assert failures == [1]
    finally:
        await front.stop()


@pytest.mark.parametrize("lifecycle", ["ephemeral", "persistent"])
async def test_a_connection_closed_while_idle_is_not_reused(call, lifecycle):
    server, caller = call
    front = await CuttingFront(server.port, "fin").start()
    run = caller(front.url, {"max_retries": 0, "timeout": 10}, lifecycle)
    try:
        await run()
        await front.close_idle()
        sent = front.requests
        await run()
        assert front.requests - sent == 1
    finally:
        await front.stop()
