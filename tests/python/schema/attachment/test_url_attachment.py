import logging

import pydantic
import pytest

from ravu_inference.schema import URLAttachment
from ravu_inference.schema.attachment import url_attachment as module

LOGGER = "ravu_inference.schema.attachment.url_attachment"
SECRET_URL = "https://alice:hunter2@files.example.com/docs/a.pdf?token=tok-123#frag"


@pytest.fixture
def no_requests(monkeypatch):
    def refuse(url, head=True):
        raise AssertionError("no request may be sent")

    monkeypatch.setattr(URLAttachment, "_fetch_content_type", staticmethod(refuse))


@pytest.fixture
def scripted_probe(monkeypatch):
    """Replaces the probe's requests with scripted (content type, success) answers."""
    calls = []
    answers = {}

    def fetch(url, head=True):
        calls.append("HEAD" if head else "GET")
        return answers["HEAD" if head else "GET"]

    monkeypatch.setattr(URLAttachment, "_fetch_content_type", staticmethod(fetch))
    return answers, calls


# --- construction without the network ------------------------------------------------

def test_given_mime_type_sends_nothing(no_requests):
    a = URLAttachment(url="https://cdn.example.com/i/cat.png", mime_type="image/png")
    assert (a.url, a.mime_type, a.extension, a.filename, a.data, a.metadata) == \
        ("https://cdn.example.com/i/cat.png", "image/png", "png", "", b"", {})
    b = URLAttachment(url="https://cdn.example.com/i/cat.png", mime_type="image/png")
    assert a.metadata is not b.metadata


@pytest.mark.parametrize("mime_type,extension,expected", [
    ("image/jpeg", "jpeg", "jpeg"),
    ("image/jpeg", ".jpeg", ".jpeg"),
    ("image/jpeg", None, "jpg"),
    ("application/x-not-listed", None, ""),
    ("TEXT/PLAIN", "", "txt"),
])
def test_extension_given_or_from_the_registry(no_requests, mime_type, extension, expected):
    fields = {"url": "https://example.com/f", "mime_type": mime_type}
    if extension is not None:
        fields["extension"] = extension
    assert URLAttachment(**fields).extension == expected


def test_no_url_means_no_check_and_no_request(no_requests, monkeypatch):
    monkeypatch.setattr(module, "is_valid_url", lambda url: pytest.fail("no check expected"))
    a = URLAttachment(mime_type="image/png", extension="png")
    assert a.url is None and a.metadata == {}
    with pytest.raises(pydantic.ValidationError):
        URLAttachment(mime_type="image/png")
    with pytest.raises(pydantic.ValidationError):
        URLAttachment(mime_type="image/png", extension="png", metadata=None)


@pytest.mark.parametrize("url,shown", [
    ("http://alice:pw@127.0.0.1:8080/a?token=s3cret", "http://***@127.0.0.1:8080/a"),
    ("javascript:alert(1)", "javascript://alert(1)"),
    ("file:///etc/passwd", "file:///etc/passwd"),
])
def test_unsafe_url_is_refused_with_the_url_redacted(no_requests, url, shown):
    with pytest.raises(pydantic.ValidationError) as info:
        URLAttachment(url=url)
    text = str(info.value)
    assert "Invalid or unsafe URL: " + shown in text
    assert "s3cret" not in text.split("input_value")[0]


def test_text_form_and_dumps(no_requests):
    a = URLAttachment(url=SECRET_URL, mime_type="application/pdf", metadata={"k": 1},
                      data=b"kept", filename="kept.pdf")
    text = f"URLAttachment(url={SECRET_URL!r}, mime_type='application/pdf', metadata={{'k': 1}})"
    assert repr(a) == text and str(a) == text
    assert (a.data, a.filename) == (b"kept", "kept.pdf")
    dump = a.model_dump()
    assert list(dump) == ["mime_type", "extension", "url", "metadata", "provider_config", "context_config"]
    again = URLAttachment.model_validate(dump)
    assert (again.url, again.mime_type, again.extension) == (SECRET_URL, "application/pdf", "pdf")
    assert URLAttachment.model_validate(URLAttachment(mime_type="a/b", extension="").model_dump()).url is None


def test_byte_operations_see_no_data(no_requests):
    a = URLAttachment(url="https://example.com/a.png", mime_type="image/png")
    for op in (a.to_base64, a.to_data_url):
        with pytest.raises(ValueError, match="^Attachment data is empty.$"):
            op()


def test_input_hook_completes_the_given_mapping(no_requests):
    raw = {"url": "https://example.com/a.png", "mime_type": "image/png"}
    URLAttachment.model_validate(raw)
    assert raw["metadata"] == {} and raw["extension"] == "png"


# --- the probe's decisions --------------------------------------------------------------

@pytest.mark.parametrize("content_type,expected", [
    ("text/plain; charset=utf-8", "text/plain"),
    ("Text/Plain", "Text/Plain"),          # case is the fetch's business
    ("  image/png  ", "image/png"),
    (" ;charset=utf-8", "application/octet-stream"),
    ("", "application/octet-stream"),
    (None, "application/octet-stream"),
])
def test_parse_content_type(content_type, expected):
    assert URLAttachment._parse_content_type(content_type) == expected


def test_head_answer_is_enough(scripted_probe, attachment_logs):
    answers, calls = scripted_probe
    answers["HEAD"] = ("image/webp", True)
    assert URLAttachment(url="https://example.com/x").mime_type == "image/webp"
    assert calls == ["HEAD"] and attachment_logs.records == []


def test_get_is_asked_when_head_has_no_type(scripted_probe):
    answers, calls = scripted_probe
    answers["HEAD"], answers["GET"] = ("", False), ("video/mp4", True)
    a = URLAttachment(url="https://example.com/x")
    assert (a.mime_type, a.extension, calls) == ("video/mp4", "mp4", ["HEAD", "GET"])


def test_no_usable_type_falls_back_with_an_error_line(scripted_probe, attachment_logs):
    answers, _ = scripted_probe
    answers["HEAD"], answers["GET"] = ("", True), ("", False)
    a = URLAttachment(url=SECRET_URL)
    assert (a.mime_type, a.extension) == ("application/octet-stream", "bin")
    assert attachment_logs.record_tuples == [(
        LOGGER, logging.ERROR,
        "Invalid MIME type detected for URL: https://***@files.example.com/docs/a.pdf. "
        "Using default MIME type: application/octet-stream")]


def test_both_requests_failing_raises_unchanged(scripted_probe):
    answers, _ = scripted_probe
    answers["HEAD"] = answers["GET"] = ("", False)
    with pytest.raises(RuntimeError) as info:
        URLAttachment(url=SECRET_URL)
    assert str(info.value) == ("Failed to detect MIME type for URL: "
                               "https://***@files.example.com/docs/a.pdf. Both HEAD and GET requests failed.")


def test_subclass_probe_is_used_by_its_input_hook():
    class Known(URLAttachment):
        @staticmethod
        def _detect_mime_type(url):
            return "audio/mpeg"

    a = Known(url="https://example.com/sound")
    assert type(a) is Known and (a.mime_type, a.extension) == ("audio/mpeg", "mp3")


# --- the probe against a local server -------------------------------------------------

@pytest.fixture
def server(threaded_server, local_urls_allowed):
    return threaded_server


def test_probe_head_answered(server, attachment_logs):
    server.route("HEAD", "/doc", headers={"Content-Type": "Text/Plain; charset=UTF-8"})
    a = URLAttachment(url=server.url + "/doc")
    assert (a.mime_type, a.extension) == ("text/plain", "txt")
    assert [r.method for r in server.requests] == ["HEAD"]
    assert attachment_logs.records == []


def test_probe_head_refused_then_ranged_get(server, attachment_logs):
    server.route("HEAD", "/clip", status=405)
    server.route("GET", "/clip", status=206, headers={"Content-Type": "video/mp4"}, body=b"\0")
    url = server.url + "/clip?sig=abc"
    a = URLAttachment(url=url)
    assert (a.mime_type, a.extension) == ("video/mp4", "mp4")
    assert [(r.method, r.headers.get("Range")) for r in server.requests] == [("HEAD", None), ("GET", "bytes=0-0")]
    ((name, level, message),) = attachment_logs.record_tuples
    assert (name, level) == (LOGGER, logging.WARNING)
    assert message.startswith(f"HEAD request failed for URL: {server.url}/clip. Error: ")
    assert "405" in message and "sig=abc" not in message


def test_probe_without_content_type(server, attachment_logs):
    server.route("HEAD", "/blob", headers={})
    server.route("GET", "/blob", status=500)
    a = URLAttachment(url=server.url + "/blob")
    assert a.mime_type == "application/octet-stream"
    levels = [(r.levelno, r.getMessage().split(" for URL")[0]) for r in attachment_logs.records]
    assert levels == [(logging.WARNING, "GET request failed"), (logging.ERROR, "Invalid MIME type detected")]


def test_probe_head_redirects(server):
    server.route("HEAD", "/page", status=302, headers={"Location": "/elsewhere", "Content-Type": "text/html"})
    assert URLAttachment(url=server.url + "/page").mime_type == "text/html"
    server.route("HEAD", "/moved", status=301, headers={"Location": "/file"})
    server.route("GET", "/moved", status=301, headers={"Location": "/file"})
    server.route("GET", "/file", status=206, headers={"Content-Type": "application/pdf"}, body=b"%")
    assert URLAttachment(url=server.url + "/moved").mime_type == "application/pdf"
    assert [(r.method, r.path) for r in server.requests][-3:] == [
        ("HEAD", "/moved"), ("GET", "/moved"), ("GET", "/file")]


def test_probe_with_nothing_listening(local_urls_allowed, attachment_logs, monkeypatch):
    import socket

    from ravu_inference.schema.attachment import attachment
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(attachment, "_allowed_peers", frozenset({f"127.0.0.1:{port}"}))  # as a public host
    with pytest.raises(RuntimeError, match="Both HEAD and GET requests failed."):
        URLAttachment(url=f"http://127.0.0.1:{port}/x")
    assert [r.getMessage().split(" request")[0] for r in attachment_logs.records] == ["HEAD", "GET"]


def test_probe_refuses_a_redirect_to_an_inner_address_before_connecting(server, inner_url, attachment_logs):
    target, nothing_connected = inner_url
    server.route("HEAD", "/doc", headers={})  # answered, without a type: the GET decides
    server.route("GET", "/doc", status=302, headers={"Location": target})
    url = server.url + "/doc"
    with pytest.raises(pydantic.ValidationError, match=f"Invalid or unsafe URL: {url}"):
        URLAttachment(url=url)
    nothing_connected()
    assert attachment_logs.records == []


@pytest.mark.parametrize("how", ["redirect", "name"])
def test_probe_refuses_connections_to_loopback_as_the_literal_is(server, answerless_port, monkeypatch, how):
    target = f"http://127.0.0.1:{answerless_port}/x"
    with pytest.raises(pydantic.ValidationError, match=f"Invalid or unsafe URL: {target}"):
        URLAttachment(url=target)  # the literal address
    if how == "redirect":
        server.route("HEAD", "/hop", status=405)
        server.route("GET", "/hop", status=302, headers={"Location": target})
        url = server.url + "/hop"
    else:  # a name the text check passes, resolving to a loopback address
        monkeypatch.setattr(module, "is_valid_url", lambda url: True)
        url = f"http://localhost:{answerless_port}/x"
    with pytest.raises(pydantic.ValidationError, match=f"Invalid or unsafe URL: {url}"):
        URLAttachment(url=url)
