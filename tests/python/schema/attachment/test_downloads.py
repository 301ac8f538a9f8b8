"""`from_url`, blocking and asynchronous, against a local server."""
import asyncio
import gzip

import pytest

from ravu_inference._http import ForbiddenAddressError, HTTPStatusError, TimeoutException
from ravu_inference.schema import Attachment, URLAttachment
from ravu_inference.schema.attachment.constants import HTTPConfig

from .samples import PDF, PNG


@pytest.fixture(params=["blocking", "aio"])
def download(request, threaded_server):
    """from_url of a class, blocking or through its `aio` namespace (both against the
    threaded server, so the blocking client does not hold up the server's loop)."""
    def run(cls, url, *args, **kwargs):
        if request.param == "blocking":
            return cls.from_url(url, *args, **kwargs)
        return asyncio.run(cls.aio.from_url(url, *args, **kwargs))

    return run


def test_redirects_are_followed_and_the_callers_url_is_kept(threaded_server, download):
    threaded_server.route("GET", "/files/report.pdf", status=301, headers={"Location": "/step"})
    threaded_server.route("GET", "/step", status=302, headers={"Location": "/final.bin"})
    threaded_server.route("GET", "/final.bin", body=PDF)
    url = threaded_server.url + "/files/report.pdf"
    a = download(Attachment, url, metadata={"source": "test"})
    assert type(a) is Attachment
    assert (a.data, a.mime_type, a.extension, a.filename, a.url, a.metadata) == \
        (PDF, "application/pdf", "pdf", "report.pdf", url, {"source": "test"})


@pytest.fixture
def public_server(threaded_server, monkeypatch):
    """The threaded server, counted as a public host by the downloads."""
    from ravu_inference.schema.attachment import attachment

    monkeypatch.setattr(attachment, "_allowed_peers", frozenset({f"127.0.0.1:{threaded_server.port}"}))
    return threaded_server


def test_a_redirect_from_a_public_host_to_an_inner_address_is_refused(public_server, download, inner_url,
                                                                      monkeypatch):
    monkeypatch.setattr(HTTPConfig, "TIMEOUT", 1.0)
    target, nothing_connected = inner_url
    public_server.route("GET", "/hop", status=302, headers={"Location": target})
    with pytest.raises(ForbiddenAddressError,
                       match="^Refused to connect to .*: a redirect from a public address may not lead to "
                             "one that is not"):
        download(Attachment, public_server.url + "/hop")
    nothing_connected()
    assert [r.path for r in public_server.requests] == ["/hop"]


@pytest.mark.parametrize("public", [True, False])
def test_redirects_within_one_side_are_followed(threaded_server, download, monkeypatch, public):
    from ravu_inference.schema.attachment import attachment

    port = threaded_server.port
    if public:  # public to public: the same server counted as public, under its address
        monkeypatch.setattr(attachment, "_allowed_peers", frozenset({f"127.0.0.1:{port}"}))
        target = f"http://127.0.0.1:{port}/final.png"
    else:  # private to private: the caller's local URL, then a local name
        target = f"http://localhost:{port}/final.png"
    threaded_server.route("GET", "/hop", status=302, headers={"Location": target})
    threaded_server.route("GET", "/final.png", body=PNG)
    assert download(Attachment, threaded_server.url + "/hop").data == PNG


@pytest.mark.parametrize("path,filename,extension", [
    ("/dir/", None, "png"),            # empty last segment: a generated name
    ("/b.png?x=1", "b.png?x=1", "png?x=1"),
    ("/pic", "pic", "png"),
])
def test_file_names_come_from_the_url(threaded_server, download, path, filename, extension):
    threaded_server.route("GET", path.split("?")[0], body=PNG)
    a = download(Attachment, threaded_server.url + path)
    assert a.extension == extension and a.mime_type == "image/png"
    if filename is None:
        assert len(a.filename) == 40 and a.filename.endswith(".png")
    else:
        assert a.filename == filename
    assert download(Attachment, threaded_server.url + path, "").filename == a.filename or filename is None


def test_content_encoding_is_undone(threaded_server, download):
    threaded_server.route("GET", "/z", body=gzip.compress(PNG), headers={"Content-Encoding": "gzip"})
    assert download(Attachment, threaded_server.url + "/z").data == PNG


@pytest.mark.parametrize("status", [404, 500, 304])
def test_error_statuses_raise_and_build_nothing(threaded_server, download, status):
    threaded_server.route("GET", "/gone", status=status, body=b"<html>error page</html>")
    with pytest.raises(HTTPStatusError) as info:
        download(Attachment, threaded_server.url + "/gone?token=secret")
    assert info.value.status_code == status
    assert "secret" not in str(info.value)


def test_downloads_time_out(threaded_server, download, monkeypatch):
    monkeypatch.setattr(HTTPConfig, "TIMEOUT", 0.2)
    threaded_server.route("GET", "/slow", body=PNG, delay=1.5)
    with pytest.raises(TimeoutException):
        download(Attachment, threaded_server.url + "/slow")


def test_through_url_attachment_the_bytes_are_kept(threaded_server, download, local_urls_allowed):
    threaded_server.route("GET", "/a.png", body=PNG)
    url = threaded_server.url + "/a.png"
    a = download(URLAttachment, url)
    assert type(a) is URLAttachment
    assert (a.data, a.mime_type, a.url, a.filename) == (PNG, "image/png", url, "a.png")
    assert "data" not in a.model_dump()
    assert [r.method for r in threaded_server.requests] == ["GET"]  # no probe


async def test_cancelling_a_download_closes_its_connection(fake_server):
    fake_server.route("GET", "/stall", chunks=[PNG] * 200, pause=0.05)
    task = asyncio.create_task(Attachment.aio.from_url(fake_server.url + "/stall"))
    for _ in range(200):
        if fake_server.requests:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(200):
        if fake_server.requests[0].disconnected:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests[0].disconnected


async def test_closing_a_suspended_download_releases_its_client(fake_server):
    fake_server.route("GET", "/stall", chunks=[PNG] * 200, pause=0.05)
    c = Attachment.aio.from_url(fake_server.url + "/stall")
    waiting = c.send(None)  # suspended on the response future
    for _ in range(200):
        if fake_server.requests:
            break
        await asyncio.sleep(0.02)
    c.close()  # the client goes with the frame; the loop still holds its callbacks
    assert waiting.cancelled()
    for _ in range(200):
        if fake_server.requests[0].disconnected:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests[0].disconnected
