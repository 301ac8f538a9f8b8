import asyncio
import threading

import pydantic
import pytest

from ravu_inference.schema import Attachment, UploadedAttachment, URLAttachment
from ravu_inference.schema.attachment import async_namespace

from .samples import JPEG, PNG, TEXT


# --- the descriptor ---------------------------------------------------------------------

def test_each_read_is_a_new_namespace_bound_to_the_class_read_on():
    first, second = Attachment.aio, Attachment.aio
    assert first is not second and first._cls is Attachment and second._cls is Attachment
    assert type(first) is async_namespace._AttachmentAIO
    assert type(URLAttachment.aio) is async_namespace._URLAttachmentAIO
    assert URLAttachment.aio._cls is URLAttachment
    assert type(UploadedAttachment.aio) is async_namespace._AttachmentAIO
    assert UploadedAttachment.aio._cls is UploadedAttachment
    assert issubclass(async_namespace._URLAttachmentAIO, async_namespace._AttachmentAIO)


def test_operations_on_offer():
    for name in ("from_url", "from_path", "create"):
        assert callable(getattr(URLAttachment.aio, name))
    assert hasattr(Attachment.aio, "from_url") and hasattr(Attachment.aio, "from_path")
    assert not hasattr(Attachment.aio, "create")


def test_reads_through_an_instance_bind_to_its_class():
    class Mine(Attachment):
        pass

    assert Mine.aio._cls is Mine
    assert Mine.from_bytes(PNG).aio._cls is Mine
    assert Attachment.from_bytes(PNG).aio._cls is Attachment


# --- from_path ------------------------------------------------------------------------

async def test_from_path_reads_without_blocking(tmp_path):
    path = tmp_path / "photo.jpeg"
    path.write_bytes(JPEG)
    a = await Attachment.aio.from_path(str(path))
    assert type(a) is Attachment
    assert (a.data, a.filename, a.mime_type, a.extension, a.url) == (JPEG, "photo.jpeg", "image/jpeg", "jpeg", None)
    b = await Attachment.aio.from_path(str(path), "", {"k": 1})
    assert (b.filename, b.metadata) == ("photo.jpeg", {"k": 1})
    c = await Attachment.aio.from_path(path=str(path), filename="given.bin")
    assert c.filename == "given.bin"


async def test_subclass_hooks_are_used_through_its_namespace(tmp_path):
    class Tagged(Attachment):
        @classmethod
        def from_bytes(cls, bytes, filename=None, metadata=None):
            return super().from_bytes(bytes, filename, {"tagged": True})

        @staticmethod
        def _parse_filename(string):
            return "parsed-" + string.rsplit("/", 1)[-1]

    path = tmp_path / "notes.txt"
    path.write_bytes(TEXT)
    a = await Tagged.aio.from_path(str(path))
    assert type(a) is Tagged and a.filename == "parsed-notes.txt" and a.metadata == {"tagged": True}
    b = await Tagged.from_bytes(PNG).aio.from_path(str(path))
    assert type(b) is Tagged


async def test_from_path_through_url_attachment(tmp_path, monkeypatch):
    monkeypatch.setattr(URLAttachment, "_detect_mime_type", staticmethod(lambda url: pytest.fail("no probe")))
    path = tmp_path / "a.png"
    path.write_bytes(PNG)
    a = await URLAttachment.aio.from_path(str(path))
    assert type(a) is URLAttachment
    assert (a.data, a.mime_type, a.extension, a.url) == (PNG, "image/png", "png", None)
    assert "data" not in a.model_dump()


@pytest.mark.parametrize("name,error", [("missing.bin", FileNotFoundError), ("", IsADirectoryError)])
async def test_from_path_errors_are_the_file_systems(tmp_path, name, error):
    target = str(tmp_path / name) if name else str(tmp_path)
    with pytest.raises(error) as info:
        await Attachment.aio.from_path(target)
    assert info.value.filename == target


async def test_many_reads_run_at_once(tmp_path):
    paths = []
    for i in range(20):
        p = tmp_path / f"f{i}.txt"
        p.write_bytes(TEXT + str(i).encode())
        paths.append(str(p))
    results = await asyncio.gather(*(Attachment.aio.from_path(p) for p in paths))
    assert [r.filename for r in results] == [f"f{i}.txt" for i in range(20)]
    assert results[7].data.endswith(b"7")


# --- create -------------------------------------------------------------------------

@pytest.fixture
def probe_calls(monkeypatch):
    """Records which thread each probe ran on; answers image/png."""
    calls = []

    def detect(url):
        calls.append((url, threading.get_ident()))
        return "image/png"

    monkeypatch.setattr(URLAttachment, "_detect_mime_type", staticmethod(detect))
    return calls


async def test_create_with_a_mime_type_sends_nothing(probe_calls):
    a = await URLAttachment.aio.create("https://cdn.example.com/x", mime_type="image/jpeg")
    assert type(a) is URLAttachment and probe_calls == []
    assert (a.url, a.mime_type, a.extension, a.filename, a.metadata) == \
        ("https://cdn.example.com/x", "image/jpeg", "jpg", "", {})


@pytest.mark.parametrize("mime_type", [None, ""])
async def test_create_probes_on_a_worker_thread(probe_calls, mime_type):
    a = await URLAttachment.aio.create("https://cdn.example.com/x", mime_type=mime_type)
    assert a.mime_type == "image/png" and a.extension == "png"
    ((url, thread),) = probe_calls
    assert url == "https://cdn.example.com/x" and thread != threading.get_ident()


async def test_create_passes_fields_by_position_and_keeps_given_ones(probe_calls):
    a = await URLAttachment.aio.create("https://cdn.example.com/x", "cat.png", "image/png", ".PNG", {"k": 1})
    assert (a.filename, a.mime_type, a.extension, a.metadata) == ("cat.png", "image/png", ".PNG", {"k": 1})


async def test_create_refuses_unsafe_urls_before_any_request(probe_calls):
    with pytest.raises(ValueError) as info:
        await URLAttachment.aio.create("http://bob:pw@10.0.0.7:81/internal?key=abc")
    assert str(info.value) == "Invalid or unsafe URL: http://***@10.0.0.7:81/internal"
    assert probe_calls == []


async def test_create_builds_the_bound_subclass(probe_calls):
    class Mine(URLAttachment):
        @staticmethod
        def _detect_mime_type(url):
            return "application/pdf"

    a = await Mine.aio.create("https://example.com/doc")
    assert type(a) is Mine and a.mime_type == "application/pdf" and probe_calls == []


async def test_create_probe_errors_reach_the_caller(monkeypatch):
    def fail(url):
        raise RuntimeError("probe failed")

    monkeypatch.setattr(URLAttachment, "_detect_mime_type", staticmethod(fail))
    with pytest.raises(RuntimeError, match="^probe failed$"):
        await URLAttachment.aio.create("https://example.com/x")


async def test_create_probes_the_fake_server(fake_server, local_urls_allowed):
    # The probe blocks a worker thread, so the server on this loop keeps answering.
    fake_server.route("HEAD", "/v.mp4", status=405)
    fake_server.route("GET", "/v.mp4", status=206, headers={"Content-Type": "video/mp4"}, body=b"\0")
    a = await URLAttachment.aio.create(fake_server.url + "/v.mp4")
    assert (a.mime_type, a.extension) == ("video/mp4", "mp4")
    assert [r.method for r in fake_server.requests] == ["HEAD", "GET"]


# --- through classes that need more fields --------------------------------------------

async def test_uploaded_attachment_downloads_then_fails_validation(fake_server):
    fake_server.route("GET", "/f.png", body=PNG)
    with pytest.raises(pydantic.ValidationError):
        await UploadedAttachment.aio.from_url(fake_server.url + "/f.png")
    assert [r.path for r in fake_server.requests] == ["/f.png"]
