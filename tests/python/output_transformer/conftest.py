import asyncio

import pytest

from ravu_core.event import EventEmitter


class Recorder:
    """An emitter whose handler suspends on every event, as a network sink would."""

    def __init__(self, fail_on=None):
        self.events = []
        self.fail_on = fail_on
        self.emitter = EventEmitter([self.handle])

    async def handle(self, event):
        await asyncio.sleep(0)
        if self.fail_on is not None and event.type == self.fail_on:
            raise RuntimeError("sink down")
        self.events.append(event)


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def make_recorder():
    return Recorder
