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
    from ravu_inference.schema.attachment import async_namespace, url_attachment

    def allow_local(url):
        return isinstance(url, str) and url.startswith("http://127.0.0.1:") or is_valid_url(url)

    monkeypatch.setattr(url_attachment, "is_valid_url", allow_local)
    monkeypatch.setattr(async_namespace, "is_valid_url", allow_local)
    servers = [request.getfixturevalue(name) for name in ("threaded_server", "fake_server")
               if name in request.fixturenames]
    monkeypatch.setattr(url_attachment, "_allowed_peers", frozenset(f"127.0.0.1:{s.port}" for s in servers))
