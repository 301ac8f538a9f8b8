"""Waiting on the running loop in tests of the coroutine bridge: for a condition, and for
a gate of the test extension settled from a loop callback, as the transport settles its
futures."""

from __future__ import annotations

import asyncio


async def eventually(condition, timeout=10.0):
    """Lets the loop run until `condition()` holds (cancellations land a step later)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        assert loop.time() < deadline, "condition not reached"
        await asyncio.sleep(0.001)


async def open_from_loop(gate, value, error=False):
    """Settles `gate` once it is waited on, from a loop callback (no Task runs), as the
    transport does."""
    await eventually(lambda: gate.waited)
    loop = asyncio.get_running_loop()
    opened = loop.create_future()

    def settle():
        gate.open(value, error)
        opened.set_result(None)

    loop.call_soon(settle)
    await opened
