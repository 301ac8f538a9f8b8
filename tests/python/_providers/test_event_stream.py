"""Event streams decoded in C++: SSE and JSON Lines, over our transport and over httpx."""

import asyncio
import json

import httpx
import pytest

from ravu_inference import _http
from ravu_inference._providers import _client

EVENTS = [{"i": i, "text": "é" * (i % 7), "nested": {"ok": i % 2 == 0}} for i in range(200)]


@pytest.fixture(params=["ours", "httpx"])
async def open_stream(request):
    """Opens a streamed GET with either transport and wraps it as an AsyncStream."""
    if request.param == "ours":
        client = _http.AsyncClient()

        async def open_(url, framing):
            return _client.AsyncStream(await client.request("GET", url, stream=True), framing)

        yield open_
        await client.aclose()
    else:
        async with httpx.AsyncClient() as client:

            async def open_(url, framing):
                response = await client.send(client.build_request("GET", url), stream=True)
                return _client.AsyncStream(response, framing)

            yield open_


def route(server, framing, events, **kwargs):
    if framing == "sse":
        text = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in events) + b"data: [DONE]\n\n"
        return server.route("GET", "/s", chunks=[text], **kwargs)
    return server.route("GET", "/s", chunks=[b"\n".join(json.dumps(e).encode() for e in events) + b"\r\n\n"], **kwargs)


@pytest.mark.parametrize("framing", ["sse", "jsonl"])
async def test_python_iteration_gives_wire_objects(fake_server, open_stream, framing):
    route(fake_server, framing, EVENTS)
    stream = await open_stream(fake_server.url + "/s", framing)
    got = [e async for e in stream]
    assert [e.model_dump() for e in got] == EVENTS
    assert got[3].nested.ok is False and got[5].text == "ééééé"


@pytest.mark.parametrize("framing", ["sse", "jsonl"])
async def test_cpp_consumption_waits_only_on_an_empty_buffer(fake_server, open_stream, framing):
    route(fake_server, framing, EVENTS)  # everything arrives at once
    stream = await open_stream(fake_server.url + "/s", framing)
    count, waits, last = await _client._consume(stream)
    assert count == len(EVENTS) and json.loads(last) == EVENTS[-1]
    assert waits <= 10  # a handful of reads for 200 events, not one per event


async def test_cpp_consumption_of_paced_events(fake_server, open_stream):
    fake_server.route("GET", "/s", sse=[{"data": e} for e in EVENTS[:20]], pause=0.01)
    stream = await open_stream(fake_server.url + "/s", "sse")
    count, waits, _ = await _client._consume(stream)
    assert count == 20 and waits >= 10  # each paced event had to be waited for


async def test_split_frames_and_keep_alives(fake_server, open_stream):
    body = b': ping\r\n\r\nevent: a\r\ndata: {"x"\r\ndata: : 1}\r\n\r\ndata:\n\ndata: {"y": 2}'
    fake_server.route("GET", "/s", chunks=[body[i : i + 3] for i in range(0, len(body), 3)])
    stream = await open_stream(fake_server.url + "/s", "sse")
    assert [e.model_dump() async for e in stream] == [{"x": 1}, {"y": 2}]


async def test_events_after_done_are_not_yielded(fake_server, open_stream):
    fake_server.route("GET", "/s", sse=[{"data": {"a": 1}}, "data: [DONE]", {"data": {"b": 2}}])
    stream = await open_stream(fake_server.url + "/s", "sse")
    assert [e.a async for e in stream] == [1]


async def test_invalid_event_json_raises(fake_server, open_stream):
    fake_server.route("GET", "/s", sse=["data: {not json"])
    stream = await open_stream(fake_server.url + "/s", "sse")
    with pytest.raises(json.JSONDecodeError):
        await stream.__anext__()


def test_bad_arguments():
    with pytest.raises(ValueError, match="framing"):
        _client.AsyncStream(object(), "xml")
    with pytest.raises(TypeError, match="streamed response"):
        _client.AsyncStream(object())


async def test_a_cancelled_read_stops_the_stream_and_later_reads_fail(fake_server, open_stream):
    fake_server.route("GET", "/s", sse=[{"data": {"i": i}} for i in range(3)], pause=0.3)
    stream = await open_stream(fake_server.url + "/s", "sse")
    assert (await stream.__anext__()).i == 0
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), 0.05)
    with pytest.raises(RuntimeError, match="interrupted"):  # never a quietly short stream
        await stream.__anext__()
    await stream.close()


@pytest.mark.parametrize("framing", ["sse", "jsonl"])
async def test_a_line_over_the_bound_ends_the_stream_with_the_refusal(fake_server, open_stream, framing):
    first, head = (b'data: {"i": 1}\n\n', b"data: ") if framing == "sse" else (b'{"i": 1}\n', b"")
    fake_server.route("GET", "/s", chunks=[first, head] + [b"x" * (1 << 20)] * 40)
    stream = await open_stream(fake_server.url + "/s", framing)
    got = []
    with pytest.raises(_http.ResponseTooLargeError, match=r"^A line of the streamed reply passed the client's limit of 16 MiB"):
        async for e in stream:
            got.append(e.i)
    assert got == [1]


@pytest.mark.parametrize("chunks, headers, taken, message", [
    ([b"<html>Sign in</html>"], {"Content-Type": "text/html"}, [],
     r"^The provider's reply to a stream request holds no event \(content type 'text/html'\): '<html>Sign in</html>'$"),
    ([b"{\"i\": 1}"], {}, [],
     r"^The provider's reply to a stream request holds no event \(content type 'application/octet-stream'\): '\{\"i\": 1\}'$"),
    ([b'data: {"i": 1}\n\n', b'event: delta\ndata: {"i": "caf\xc3"}\n\n'], {"Content-Type": "text/event-stream"}, [1],
     "^The provider sent text that is not UTF-8 in event 2 of the stream \\(delta\\), at byte 10: "
     "'\\{\"i\": \"caf\ufffd\"\\}'$"),
], ids=["html", "json", "not-utf-8"])
async def test_what_is_not_an_event_stream_is_named(fake_server, open_stream, chunks, headers, taken, message):
    from ravu_inference._providers._errors import UnusableReplyError

    fake_server.route("GET", "/s", chunks=chunks, headers=headers)
    stream = await open_stream(fake_server.url + "/s", "sse")
    got = []
    with pytest.raises(UnusableReplyError, match=message):
        async for e in stream:
            got.append(e.i)
    assert got == taken


async def test_a_cut_last_line_of_json_lines_is_named_as_a_whole_reply(fake_server, open_stream):
    from ravu_inference._providers._errors import UnusableReplyError

    fake_server.route("GET", "/s", chunks=[b'{"i": 1}\n{"i": 2'])
    stream = await open_stream(fake_server.url + "/s", "jsonl")
    got = []
    with pytest.raises(UnusableReplyError, match=r"^The reply ended inside its last line: '\{\"i\": 2'$"):
        async for e in stream:
            got.append(e.i)
    assert got == [1]
