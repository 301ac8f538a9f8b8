"""Own cost of the LM invoker pipeline: everything `invoke` does around a provider hook that
returns at once (input processing, the span, the retry with its time limit, the attempt
with its transformer chain, the duration), per non-streamed call and per streamed event.
The same record work done by a plain Python coroutine is the reference.
"""

import asyncio
import time

from ravu_core import RetryConfig
from ravu_core.event import EventEmitter
from ravu_inference.lm_invoker import BaseLMInvoker
from ravu_inference.output_transformer import OutputTransformerChain
from ravu_inference.schema import LMOutput, Message, ModelId, ModelProvider, ResponseEvent

CALLS = 3000
EVENTS = 200
EVENT = ResponseEvent.content("r", "chunk")


class Trivial(BaseLMInvoker):
    events = 0

    async def _invoke(self, messages, config, streamer, stream):
        for _ in range(self.events):
            await streamer.emit(EVENT)
        return LMOutput(outputs=[])

    def _format_messages(self, messages):
        return messages


async def python_pipeline(messages, events, emitter):
    """The same records by hand: one user message, layered configuration, a chain, the
    provider's output and its duration."""
    start = time.monotonic()
    runtime = [Message.user(messages)]
    config = {}
    config.update({})
    chain = OutputTransformerChain.from_configs([], emitter, None)
    for _ in range(events):
        await chain.emit(EVENT)
    output = chain.transform(LMOutput(outputs=[]))
    output.duration = time.monotonic() - start
    return output, runtime


async def timed(factory, n):
    await factory()
    start = time.perf_counter()
    for _ in range(n):
        await factory()
    return (time.perf_counter() - start) / n * 1e6


async def main():
    model = ModelId(provider=ModelProvider.OPENAI, name="bench", path=None)
    inv = Trivial(model)
    no_timeout = Trivial(model, retry_config=RetryConfig(timeout=None))
    emitter = EventEmitter([])

    call = await timed(lambda: inv.invoke("hi"), CALLS)
    call_no_limit = await timed(lambda: no_timeout.invoke("hi"), CALLS)
    py_call = await timed(lambda: python_pipeline("hi", 0, None), CALLS)
    print(f"non-streamed call: {call:7.1f} us  (without a time limit {call_no_limit:.1f} us; "
          f"plain Python records {py_call:.1f} us)")

    inv.events = EVENTS
    streamed = await timed(lambda: inv.invoke("hi", event_emitter=emitter), CALLS // 10)
    inv.events = 0
    streamed_empty = await timed(lambda: inv.invoke("hi", event_emitter=emitter), CALLS // 10)
    py_stream = await timed(lambda: python_pipeline("hi", EVENTS, emitter), CALLS // 10)
    py_empty = await timed(lambda: python_pipeline("hi", 0, emitter), CALLS // 10)
    per_event = (streamed - streamed_empty) / EVENTS
    py_per_event = (py_stream - py_empty) / EVENTS
    print(f"streamed event:    {per_event:7.2f} us  (plain Python chain emit {py_per_event:.2f} us; "
          f"ratio {per_event / py_per_event:.2f})")


asyncio.run(main())
