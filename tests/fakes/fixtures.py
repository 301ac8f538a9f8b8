"""pytest fixtures for the fake servers (imported by tests/python/conftest.py)."""

import pytest

from fakes.http_server import FakeServer, ThreadedServer


@pytest.fixture
async def fake_server():
    """A FakeServer on the test's own event loop."""
    server = await FakeServer().start()
    try:
        yield server
    finally:
        await server.stop()


@pytest.fixture
def threaded_server():
    """A FakeServer on a loop of its own thread, for blocking clients."""
    with ThreadedServer() as server:
        yield server
