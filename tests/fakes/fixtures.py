"""pytest fixtures for the fake servers (imported by tests/python/conftest.py)."""

import subprocess
from pathlib import Path

import pytest

from fakes.bedrock import FakeBedrock
from fakes.h2_server import H2Server
from fakes.http_server import FakeServer, ThreadedServer


def pytest_configure(config):
    config.addinivalue_line("markers", "dialect(name): the fakes stand for a provider that speaks a dialect of a "
                            "published API (fakes.request_schemas.DIALECTS)")


def dialect_of(request) -> str | None:
    marker = request.node.get_closest_marker("dialect")
    if marker is None:
        return None
    from fakes.request_schemas import DIALECTS

    if marker.args[0] not in DIALECTS:
        raise ValueError(f"no dialect {marker.args[0]!r} in fakes.request_schemas.DIALECTS")
    return marker.args[0]


@pytest.fixture
async def fake_server(request):
    """A FakeServer on the test's own event loop."""
    server = await FakeServer().start()
    server.dialect = dialect_of(request)
    try:
        yield server
    finally:
        await server.stop()


@pytest.fixture
def threaded_server(request):
    """A FakeServer on a loop of its own thread, for blocking clients."""
    with ThreadedServer() as server:
        server.dialect = dialect_of(request)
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


def make_self_signed(d: Path) -> tuple[Path, Path]:
    """(cert.pem, key.pem) in folder `d`: a self-signed certificate for 127.0.0.1."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", d / "key.pem", "-out", d / "cert.pem"],
        check=True,
        capture_output=True,
    )
    return d / "cert.pem", d / "key.pem"


@pytest.fixture(scope="session")
def self_signed(tmp_path_factory):
    """(cert.pem, key.pem): a self-signed certificate for 127.0.0.1."""
    return make_self_signed(tmp_path_factory.mktemp("tls"))


@pytest.fixture
async def h2_server(self_signed):
    """An H2Server (HTTP/2 and HTTP/1.1 over TLS) on the test's own event loop."""
    server = await H2Server(*self_signed).start()
    try:
        yield server
    finally:
        await server.stop()


@pytest.fixture
async def fake_bedrock():
    """A FakeBedrock on the test's own event loop."""
    server = await FakeBedrock().start()
    try:
        yield server
    finally:
        await server.stop()


@pytest.fixture
def threaded_bedrock():
    """A FakeBedrock on a loop of its own thread, for blocking clients."""
    with ThreadedServer(FakeBedrock()) as server:
        yield server


@pytest.fixture
def aws_env(monkeypatch, tmp_path):
    """No AWS settings from the machine: no AWS variables, empty shared files, no
    instance metadata; the fake's keys in the environment unless a test removes them."""
    import os

    from fakes.bedrock import KEY_ID, SECRET

    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "credentials"))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "config"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY_ID)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    return monkeypatch


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """Fails a test whose requests a fake found outside the provider's published schema
    (fakes.request_schemas), naming each offending member."""
    from fakes.request_schemas import take_violations

    take_violations()  # none from an earlier test's stragglers
    result = yield
    found = take_violations()
    if found:
        pytest.fail("requests outside the provider's schema:\n  " + "\n  ".join(found), pytrace=False)
    return result
