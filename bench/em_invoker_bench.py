"""Own cost of the EM invoker pipeline: everything `invoke` does around a provider hook that
returns at once (the log line, trace attributes, hyperparameters, the content checks, the
span, the retry with its time limit, the vector count check), per single-item call and per
further text item of a 1,000-item list. A plain Python coroutine doing the same checks is
the reference.
"""

import asyncio
import time

from ravu_core import RetryConfig
from ravu_inference.em_invoker import BaseEMInvoker
from ravu_inference.schema import Attachment, ModelId, ModelProvider

CALLS = 3000
ITEMS = 1000
VECTOR = [0.0, 1.0]


class Trivial(BaseEMInvoker):
    async def _invoke(self, content, hyperparameters):
        return [VECTOR] * len(content)


async def python_pipeline(content, supported=frozenset(), defaults={}):
    """The same checks by hand, as a Python base class would make them."""
    is_list = isinstance(content, list)
    hyperparameters = dict(defaults)
    items = content if is_list else [content]
    attachments = [item for item in items if isinstance(item, Attachment)]
    if attachments and not supported:
        raise ValueError("attachments")
    for item in items:
        members = item if isinstance(item, tuple) else (item,)
        for member in members:
            if not isinstance(member, (str, Attachment)):
                raise ValueError("content")
    vectors = [VECTOR] * len(items)
    if len(vectors) != len(items):
        raise ValueError("count")
    del hyperparameters
    return vectors if is_list else vectors[0]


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
    texts = [f"text {i}" for i in range(ITEMS)]

    call = await timed(lambda: inv.invoke("hi"), CALLS)
    call_no_limit = await timed(lambda: no_timeout.invoke("hi"), CALLS)
    py_call = await timed(lambda: python_pipeline("hi"), CALLS)
    print(f"single-item call: {call:7.1f} us  (without a time limit {call_no_limit:.1f} us; "
          f"plain Python checks {py_call:.1f} us)")

    batch = await timed(lambda: inv.invoke(texts), CALLS // 10)
    one = await timed(lambda: inv.invoke(texts[:1]), CALLS // 10)
    py_batch = await timed(lambda: python_pipeline(texts), CALLS // 10)
    py_one = await timed(lambda: python_pipeline(texts[:1]), CALLS // 10)
    per_item = (batch - one) / (ITEMS - 1)
    py_per_item = (py_batch - py_one) / (ITEMS - 1)
    print(f"further text item: {per_item:6.3f} us  (plain Python checks {py_per_item:.3f} us; "
          f"ratio {per_item / py_per_item:.2f})")


asyncio.run(main())
