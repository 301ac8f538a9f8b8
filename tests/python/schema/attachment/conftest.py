import logging

import pytest


@pytest.fixture
def attachment_logs(caplog):
    """Records of the attachment modules' loggers, from debug level on."""
    caplog.set_level(logging.DEBUG, logger="ravu_inference.schema.attachment")
    return caplog


@pytest.fixture
def local_urls_allowed(monkeypatch, request):
    """Lets the URL checks accept the fake server on 127.0.0.1 (the real check refuses
    loopback addresses), and the probe connect to that server's port only."""
    from ravu_core.utils import is_valid_url
    from ravu_inference.schema.attachment import async_namespace, attachment, url_attachment

    def allow_local(url):
        return isinstance(url, str) and url.startswith("http://127.0.0.1:") or is_valid_url(url)

    monkeypatch.setattr(url_attachment, "is_valid_url", allow_local)
    monkeypatch.setattr(async_namespace, "is_valid_url", allow_local)
    servers = [request.getfixturevalue(name) for name in ("threaded_server", "fake_server")
               if name in request.fixturenames]
    monkeypatch.setattr(attachment, "_allowed_peers", frozenset(f"127.0.0.1:{s.port}" for s in servers))


@pytest.fixture(params=["loopback", "loopback name", "unspecified", "nothing listening", "ipv6 loopback"])
def inner_url(request):
    """A URL of a non-public address on this machine, and a check that nothing connected
    to its listener (an address must be refused before any connection is made)."""
    import socket

    with socket.socket() as listener, socket.socket() as closed:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections fail
        url = {
            "loopback": f"http://127.0.0.1:{port}/x",
            "loopback name": f"http://localhost:{port}/x",
            "unspecified": f"http://0.0.0.0:{port}/x",
            "nothing listening": f"http://127.0.0.1:{closed.getsockname()[1]}/x",
            "ipv6 loopback": f"http://[::1]:{closed.getsockname()[1]}/x",
        }[request.param]

        def nothing_connected():
            listener.setblocking(False)
            with pytest.raises(BlockingIOError):
                listener.accept()

        yield url, nothing_connected
