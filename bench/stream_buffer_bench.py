"""Cost per streamed delta of the stream buffer, against the same mixin written in Python.

A response of text, thinking and tool-call deltas is fed the way a streaming invoker feeds it
(switch to the delta's kind, emit its content event, append it), into an emitter that does
nothing. Three hosts: the mixin written in Python with a Python host loop, a Python host loop
on our mixin, and our C++ per-delta road (what C++ invokers use). The floor is building and
emitting the content events alone; the figures after "+" are each road's own cost on top.
"""

import asyncio
import json
import time
import uuid

from ravu_inference.lm_invoker.mixin import StreamingBufferMixin
from ravu_inference.lm_invoker.mixin import streaming_buffer_mixin as engine
from ravu_inference.schema import (
    LMOutput,
    ResponseEvent,
    StreamBuffer,
    StreamBufferType as T,
    Thinking,
    ThinkingConfig,
    ThinkingEvent,
    ToolCall,
)


class PyMixin:
    async def _switch_buffer(self, type_, buffer, output, streamer):
        if buffer.type == type_:
            return
        await self._flush_thinking_buffer(buffer, output, streamer)
        await self._flush_text_buffer(buffer, output, streamer)
        self._flush_tool_call_buffer(buffer, output)
        buffer.type = type_
        buffer.id = ""
        if type_ == T.TEXT:
            buffer.id = str(uuid.uuid4())
            await streamer.emit(ResponseEvent.start(buffer.id))
        elif type_ == T.THINKING:
            buffer.id = str(uuid.uuid4())
            await streamer.emit(ThinkingEvent.start(buffer.id))

    async def _flush_thinking_buffer(self, buffer, output, streamer):
        if not self.thinking.enabled:
            return
        if buffer.type == T.THINKING and buffer.thinking:
            await streamer.emit(ThinkingEvent.end(buffer.id))
            output.add_thinking(Thinking(thinking=buffer.thinking))
            buffer.thinking = ""

    async def _flush_text_buffer(self, buffer, output, streamer):
        if buffer.type == T.TEXT and buffer.text:
            await streamer.emit(ResponseEvent.end(buffer.id))
            output.add_text(buffer.text)
            buffer.text = ""

    def _flush_tool_call_buffer(self, buffer, output):
        if buffer.type == T.TOOL_CALL and buffer.tool_call:
            function = buffer.tool_call["function"]
            output.add_tool_call(ToolCall(id=buffer.tool_call["id"], name=function["name"],
                                          args=json.loads(function["arguments"])))
            buffer.tool_call.clear()


class PyHost(PyMixin):
    thinking = ThinkingConfig()


class OurHost(StreamingBufferMixin):
    thinking = ThinkingConfig()


class Streamer:
    async def emit(self, event):
        pass


def script(blocks=20, per_block=50):
    deltas = []
    for b in range(blocks):
        kind = ("thinking", "text", "tool")[b % 3]
        for i in range(per_block):
            if kind == "tool":
                piece = ('{"k": "' if i == 0 else "") + "x" + ('"}' if i == per_block - 1 else "")
                deltas.append(("tool", {"index": b, "id": f"c{b}", "type": "function",
                                        "function": {"name": "f", "arguments": piece}}))
            else:
                deltas.append((kind, f"piece {i} "))
    return deltas


async def python_road(host, deltas, buffer, output, streamer):
    for kind, value in deltas:
        if kind == "thinking":
            await host._switch_buffer(T.THINKING, buffer, output, streamer)
            await streamer.emit(ThinkingEvent.content(buffer.id, value))
            buffer.thinking += value
        elif kind == "text":
            await host._switch_buffer(T.TEXT, buffer, output, streamer)
            await streamer.emit(ResponseEvent.content(buffer.id, value))
            buffer.text += value
        else:
            await host._switch_buffer(T.TOOL_CALL, buffer, output, streamer)
            key = str(value["index"])
            if key == buffer.id:
                buffer.tool_call["function"]["arguments"] += value["function"]["arguments"]
            else:
                host._flush_tool_call_buffer(buffer, output)
                buffer.id = key
                buffer.tool_call = value
    await host._switch_buffer("", buffer, output, streamer)


async def engine_road(host, deltas, buffer, output, streamer):
    stream_thinking, stream_text, stream_tool_call = (
        engine._stream_thinking, engine._stream_text, engine._stream_tool_call)
    for kind, value in deltas:
        if kind == "thinking":
            await stream_thinking(host, value, buffer, output, streamer)
        elif kind == "text":
            await stream_text(host, value, buffer, output, streamer)
        else:
            await host._switch_buffer(T.TOOL_CALL, buffer, output, streamer)
            stream_tool_call(host, str(value["index"]), value, buffer, output)
    await host._switch_buffer("", buffer, output, streamer)


async def floor_road(host, deltas, buffer, output, streamer):
    for kind, value in deltas:
        if kind == "thinking":
            await streamer.emit(ThinkingEvent.content("id", value))
        elif kind == "text":
            await streamer.emit(ResponseEvent.content("id", value))


async def per_delta(road, host, rounds=30):
    best = float("inf")
    for _ in range(rounds):
        deltas, buffer, output, streamer = script(), StreamBuffer(), LMOutput(), Streamer()
        start = time.perf_counter()
        await road(host, deltas, buffer, output, streamer)
        best = min(best, time.perf_counter() - start)
    return best / len(deltas)


async def main():
    floor = await per_delta(floor_road, OurHost())
    python = await per_delta(python_road, PyHost())
    ours_py = await per_delta(python_road, OurHost())
    ours = await per_delta(engine_road, OurHost())
    print(f"{len(script())} deltas in 20 blocks (thinking, text, tool call)")
    print(f"{'events alone (floor)':34s} {floor * 1e6:6.2f} us per delta")
    for name, value in [("Python mixin, Python host", python),
                        ("our mixin, Python host", ours_py),
                        ("our engine, C++ road", ours)]:
        print(f"{name:34s} {value * 1e6:6.2f} us per delta  (+{(value - floor) * 1e6:.2f} us)"
              f"  ratio {(value - floor) / (python - floor):.2f}")


asyncio.run(main())
