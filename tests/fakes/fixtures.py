"""pytest fixtures for the fake servers (imported by tests/python/conftest.py)."""

import subprocess

import pytest

from fakes.h2_server import H2Server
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


@pytest.fixture
def answerless_port():
    """A 127.0.0.1 port whose connections are made (the kernel completes them) and never
    answered."""
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield listener.getsockname()[1]


@pytest.fixture(scope="session")
def self_signed(tmp_path_factory):
    """(cert.pem, key.pem): a self-signed certificate for 127.0.0.1."""
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", d / "key.pem", "-out", d / "cert.pem"],
        check=True,
        capture_output=True,
    )
    return d / "cert.pem", d / "key.pem"


@pytest.fixture
async def h2_server(self_signed):
    """An H2Server (HTTP/2 and HTTP/1.1 over TLS) on the test's own event loop."""
    server = await H2Server(*self_signed).start()
    try:
        yield server
    finally:
        await server.stop()
