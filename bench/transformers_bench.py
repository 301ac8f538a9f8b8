"""Cost of the output transformer chain on a streamed answer: each chunk passes the chain and
reaches an emitter without handlers. The think-tag chain is set against the same chain
without transformers (the floor: event records and emission) and against a plain Python
splitter of the same stream, driven the same way.
"""

import asyncio
import time
import uuid

from ravu_core.event import EventEmitter
from ravu_inference.output_transformer import OutputTransformerChain, ThinkTagOutputTransformer
from ravu_inference.output_transformer.output_transformer import BaseOutputTransformer
from ravu_inference.schema.events import ResponseEvent, ThinkingEvent

TEXT = "<think>" + "Let me weigh the options carefully. " * 40 + "</think>" + "The answer is 42, because. " * 40
CHUNKS = [TEXT[i : i + 6] for i in range(0, len(TEXT), 6)]


class PythonThinkTag(BaseOutputTransformer):
    """The splitter written in Python, without held-back tails."""

    def __init__(self):
        super().__init__()
        self.thinking, self.response_id, self.thinking_id = False, "", ""

    def _transform_output_item(self, output_item):
        return [output_item]

    def _transform_event(self, event):
        if event.type == "response_start":
            return []
        if event.type == "response_end":
            events = []
            self._close(events)
            return events
        if event.type != "response":
            return [event]
        events, text = [], event.value
        while text:
            tag = "</think>" if self.thinking else "<think>"
            head, found, text = text.partition(tag)
            if head:
                if self.thinking:
                    events.append(ThinkingEvent.content(self.thinking_id, head))
                else:
                    if not self.response_id:
                        self.response_id = str(uuid.uuid4())
                        events.append(ResponseEvent.start(self.response_id))
                    events.append(ResponseEvent.content(self.response_id, head))
            if found:
                if self.thinking:
                    events.append(ThinkingEvent.end(self.thinking_id))
                    self.thinking, self.thinking_id = False, ""
                else:
                    self._close(events)
                    self.thinking, self.thinking_id = True, str(uuid.uuid4())
                    events.append(ThinkingEvent.start(self.thinking_id))
        return events

    def _close(self, events):
        if self.thinking_id:
            events.append(ThinkingEvent.end(self.thinking_id))
            self.thinking, self.thinking_id = False, ""
        if self.response_id:
            events.append(ResponseEvent.end(self.response_id))
            self.response_id = ""


async def per_chunk(make_transformers, rounds=30):
    events = [ResponseEvent.content("p", chunk) for chunk in CHUNKS]
    best = float("inf")
    for _ in range(rounds):
        chain = OutputTransformerChain(make_transformers(), EventEmitter())
        start = time.perf_counter()
        for event in events:
            await chain.emit(event)
        await chain.flush()
        best = min(best, time.perf_counter() - start)
    return best / len(events)


async def main():
    floor = await per_chunk(list)
    ours = await per_chunk(lambda: [ThinkTagOutputTransformer()])
    python = await per_chunk(lambda: [PythonThinkTag()])
    print(f"{len(CHUNKS)} chunks of 6 characters")
    print(f"{'chain without transformers':32s} {floor * 1e6:7.2f} us per chunk")
    print(f"{'think-tag chain':32s} {ours * 1e6:7.2f} us per chunk  (+{(ours - floor) * 1e6:.2f} us)")
    print(f"{'Python think-tag chain':32s} {python * 1e6:7.2f} us per chunk  (+{(python - floor) * 1e6:.2f} us)"
          f"  ratio {(ours - floor) / (python - floor):.2f}")


asyncio.run(main())
