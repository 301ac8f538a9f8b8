import base64
import binascii
import copy
import logging
import os
import pickle
import re

import pydantic
import pytest

import ravu_inference.schema as schema
import ravu_inference.schema.attachment as package
from ravu_inference.schema import Attachment, ModelProvider
from ravu_inference.schema.attachment import constants

from .samples import JPEG, MP4, PDF, PNG, TEXT, WAV

UUID_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.(.*)$")
LOGGER = "ravu_inference.schema.attachment.attachment"


def text_attachment(**fields):
    values = dict(data=b"abc", filename="a.txt", mime_type="text/plain", extension="txt")
    values.update(fields)
    return Attachment(**values)


# --- package surface ------------------------------------------------------------------

def test_package_exports_in_order_and_schema_reexports_the_same_objects():
    assert package.__all__ == [
        "CONTENT_TYPE_PARAM_SEPARATOR", "DATA_URL_SEPARATOR", "DEFAULT_MIME_TYPE",
        "GET_REQUEST_HEADERS", "HEX_REPR_LENGTH", "Attachment", "AttachmentContextConfig",
        "ContextConfig", "ContextField", "ContextPlacement", "HTTPConfig", "Key",
        "UploadedAttachment", "URLAttachment"]
    from ravu_core.schema import ContextConfig
    from ravu_inference.schema.attachment.url_attachment import URLAttachment
    assert package.ContextConfig is ContextConfig
    for name in ["Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField",
                 "ContextPlacement", "UploadedAttachment", "URLAttachment"]:
        assert getattr(schema, name) is getattr(package, name)
        assert name in schema.__all__
    assert schema.URLAttachment is URLAttachment
    assert "DATA_URL_SEPARATOR" not in schema.__all__


def test_constants():
    assert (constants.DATA_URL_SEPARATOR, constants.HEX_REPR_LENGTH, constants.DEFAULT_MIME_TYPE,
            constants.CONTENT_TYPE_PARAM_SEPARATOR) == (";base64,", 10, "application/octet-stream", ";")
    assert constants.GET_REQUEST_HEADERS == {"Range": "bytes=0-0"}
    assert (constants.Key.METADATA, constants.Key.URL, constants.Key.MIME_TYPE,
            constants.Key.EXTENSION) == ("metadata", "url", "mime_type", "extension")
    http = constants.HTTPConfig
    assert (http.HEADER_CONTENT_TYPE, http.METHOD_HEAD, http.METHOD_GET, http.TIMEOUT) == \
        ("Content-Type", "HEAD", "GET", 5)
    assert type(http.TIMEOUT) is int


# --- the record -----------------------------------------------------------------------

def test_record_fields_defaults_and_conversions():
    assert list(Attachment.model_fields) == [
        "data", "filename", "mime_type", "extension", "url", "metadata", "provider_config",
        "context_config"]
    a, b = text_attachment(), text_attachment()
    assert a.url is None and a.context_config is None
    assert a.metadata == {} and a.metadata is not b.metadata
    assert a.provider_config == {} and a.provider_config is not b.provider_config
    empty = Attachment(data=b"", filename="", mime_type="", extension="")
    assert empty.data == b""
    c = text_attachment(provider_config={"openai": {"detail": "high"}})
    (key,) = c.provider_config
    assert key is ModelProvider.OPENAI
    c.url = 123  # assignment is not validated again
    assert c.url == 123


@pytest.mark.parametrize("fields", [
    dict(filename="a", mime_type="t", extension="e"),
    dict(data=b"x", filename=1, mime_type="t", extension="e"),
    dict(data=b"x", filename="a", mime_type="t", extension="e", provider_config={"nope": {}}),
    dict(data=b"x", filename="a", mime_type="t", extension="e", metadata={1: "x"}),
])
def test_record_rejects_missing_or_wrong_fields(fields):
    with pytest.raises(pydantic.ValidationError):
        Attachment(**fields)


def test_aio_is_no_field_and_copies_keep_everything():
    a = text_attachment(metadata={"k": [1]})
    assert "aio" not in Attachment.model_fields and "aio" not in a.model_dump()
    assert copy.deepcopy(a) == a and pickle.loads(pickle.dumps(a)) == a


# --- sniffing -------------------------------------------------------------------------

@pytest.mark.parametrize("data,mime_type,extension", [
    (PNG, "image/png", "png"),
    (JPEG, "image/jpeg", "jpg"),
    (PDF, "application/pdf", "pdf"),
    (WAV, "audio/wav", "wav"),
    (MP4, "video/mp4", "mp4"),
    (TEXT, "text/plain", "txt"),               # libmagic, then the registry's extension
    (b'{"key": [1, 2, 3]}\n', "application/json", "json"),
    (b"", "application/x-empty", "x-empty"),   # registry lists none: the subtype
])
def test_from_bytes_sniffs_type_and_extension(data, mime_type, extension):
    a = Attachment.from_bytes(data)
    assert (a.mime_type, a.extension, a.data, a.url) == (mime_type, extension, data, None)
    match = UUID_NAME.match(a.filename)
    assert match and match.group(1) == extension


def test_generated_names_are_fresh_version_4_uuids():
    a, b = Attachment.from_bytes(PNG), Attachment.from_bytes(PNG)
    assert len(a.filename) == 40 and a.filename != b.filename


@pytest.mark.parametrize("filename,extension", [
    ("archive.tar.gz", "gz"),
    ("Report.PDF", "PDF"),
    ("photo.jpg", "jpg"),   # the name never changes the MIME type
    ("README", "png"),      # no dot: the sniffed extension stays
    ("ends.", ""),
    ("dir.v2/file", "v2/file"),
])
def test_from_bytes_extension_from_file_name(filename, extension):
    a = Attachment.from_bytes(PNG, filename)
    assert (a.filename, a.mime_type, a.extension) == (filename, "image/png", extension)


@pytest.mark.parametrize("metadata", [None, {}])
def test_from_bytes_empty_metadata_is_a_new_mapping(metadata):
    a = Attachment.from_bytes(PNG, metadata=metadata)
    b = Attachment.from_bytes(PNG, metadata=metadata)
    assert a.metadata == {} and a.metadata is not b.metadata


def test_from_bytes_keeps_given_metadata_and_accepts_bytearray():
    meta = {"page": 3}
    a = Attachment.from_bytes(bytearray(TEXT), filename="", metadata=meta)
    assert a.metadata == meta and a.data == TEXT and UUID_NAME.match(a.filename)


def test_from_bytes_builds_the_class_it_is_called_on():
    class Mine(Attachment):
        pass

    assert type(Mine.from_bytes(PNG)) is Mine
    assert type(Mine.from_base64(base64.b64encode(PNG).decode())) is Mine


# --- Base64 and data URLs -------------------------------------------------------------

@pytest.mark.parametrize("data", [PNG, JPEG, TEXT, bytes(range(256)), b"a", b"ab"])
def test_base64_and_data_url_round_trips(data):
    a = Attachment.from_bytes(data, "f.bin")
    text = a.to_base64()
    assert text == base64.b64encode(data).decode()
    assert Attachment.from_base64(text, "f.bin").data == data
    url = a.to_data_url()
    assert url == f"data:{a.mime_type};base64,{text}"
    back = Attachment.from_data_url(url, "f.bin")
    assert (back.data, back.mime_type, back.url) == (data, a.mime_type, None)


def test_from_base64_is_lenient_about_stray_characters():
    text = base64.b64encode(PNG).decode()
    wrapped = "\n".join(text[i:i + 8] for i in range(0, len(text), 8)) + "\n"
    assert Attachment.from_base64(wrapped).data == PNG
    assert Attachment.from_base64("YWJj!!").data == b"abc"


@pytest.mark.parametrize("text,error,message", [
    ("YWJjZA", binascii.Error, "Incorrect padding"),
    ("YWJjZ", binascii.Error, "cannot be 1 more than a multiple of 4"),
    ("YWJj\u00e9", ValueError, "string argument should contain only ASCII characters"),
])
def test_from_base64_errors(text, error, message):
    with pytest.raises(error, match=message) as info:
        Attachment.from_base64(text)
    assert isinstance(info.value, ValueError)


def test_data_url_declared_type_is_ignored():
    b64 = base64.b64encode(PNG).decode()
    assert Attachment.from_data_url("data:image/jpeg;base64," + b64).mime_type == "image/png"
    assert Attachment.from_data_url("xyz;base64," + b64).data == PNG


def test_data_url_without_separator():
    with pytest.raises(ValueError) as info:
        Attachment.from_data_url("data:image/png," + base64.b64encode(PNG).decode())
    assert str(info.value) == "not enough values to unpack (expected 2, got 1)"


def test_to_data_url_and_its_errors():
    assert text_attachment().to_data_url() == "data:text/plain;base64,YWJj"
    with pytest.raises(ValueError) as info:
        text_attachment(data=b"", mime_type="").to_data_url()
    assert str(info.value) == "Attachment mime type is empty."
    for op in ("to_base64", "to_data_url"):
        with pytest.raises(ValueError) as info:
            getattr(text_attachment(data=b""), op)()
        assert str(info.value) == "Attachment data is empty."


# --- file names, paths and files ------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("https://host/a/b.png?x=1", "b.png?x=1"),
    ("https://host/dir/", ""),
    ("https://example.com", "example.com"),
    ("no-slash.txt", "no-slash.txt"),
    ("C:\\dir\\f.txt", "C:\\dir\\f.txt"),
    ("", ""),
])
def test_parse_filename(text, expected):
    assert Attachment._parse_filename(text) == expected


def test_from_path(tmp_path):
    path = tmp_path / "scan.pdf"
    path.write_bytes(PDF)
    a = Attachment.from_path(str(path))
    assert (a.filename, a.mime_type, a.extension, a.data, a.url) == \
        ("scan.pdf", "application/pdf", "pdf", PDF, None)
    b = Attachment.from_path(str(path), "", {"k": 1})
    assert b.filename == "scan.pdf" and b.metadata == {"k": 1}
    assert Attachment.from_path(str(path), "named").filename == "named"


@pytest.mark.parametrize("name,error", [("missing.bin", FileNotFoundError), ("", IsADirectoryError)])
def test_from_path_errors_are_the_file_systems(tmp_path, name, error):
    target = str(tmp_path / name) if name else str(tmp_path)
    with pytest.raises(error) as info:
        Attachment.from_path(target)
    assert info.value.filename == target


def test_write_to_file_with_a_path(tmp_path, attachment_logs):
    target = str(tmp_path / "out.png")
    assert Attachment.from_bytes(PNG, "x.png").write_to_file(target) is None
    assert open(target, "rb").read() == PNG
    assert attachment_logs.record_tuples == [(LOGGER, logging.INFO, f"Attachment written to file: {target!r}")]
    text_attachment().write_to_file(target)  # truncates
    assert open(target, "rb").read() == b"abc"


@pytest.mark.parametrize("filename", ["report.txt", "../../escape.txt", "/etc/cron.d/evil.txt",
                                      "sub/dir/nested.txt"])
def test_write_to_file_without_a_path_stays_in_the_current_directory(tmp_path, monkeypatch,
                                                                     attachment_logs, filename):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    text_attachment(filename=filename).write_to_file()
    base = filename.rsplit("/", 1)[-1]
    assert os.listdir(work) == [base] and (work / base).read_bytes() == b"abc"
    assert attachment_logs.messages == [f"Attachment written to file: {base!r}"]


def test_write_to_file_failure_is_logged_not_raised(tmp_path, attachment_logs):
    target = str(tmp_path / "missing-dir" / "out.txt")
    assert text_attachment().write_to_file(target) is None
    assert not (tmp_path / "missing-dir").exists()
    expected = f"[Errno 2] No such file or directory: {target!r}"
    assert attachment_logs.record_tuples == [
        (LOGGER, logging.ERROR, f"Failed to write attachment to file: {expected}")]


# --- provider options and text form ---------------------------------------------------

def test_with_kwargs_merges_per_provider_and_chains():
    a = text_attachment()
    assert a.with_kwargs("openai", a=1, b=2) is a
    assert a.with_kwargs(ModelProvider.OPENAI, b=3, c=4) is a
    assert a.provider_config == {ModelProvider.OPENAI: {"a": 1, "b": 3, "c": 4}}
    a.with_kwargs("anthropic", cache=True)
    assert list(a.provider_config) == [ModelProvider.OPENAI, ModelProvider.ANTHROPIC]


def test_with_kwargs_rejects_unknown_provider():
    a = text_attachment().with_kwargs("openai", a=1)
    with pytest.raises(ValueError, match="not a valid ModelProvider"):
        a.with_kwargs("no-such-provider", a=2)
    assert a.provider_config == {ModelProvider.OPENAI: {"a": 1}}


@pytest.mark.parametrize("data,shown", [
    (b"abc", "'616263...'"),
    (b"", "'...'"),
    (b"abcd", "'61626364...'"),
    (b"abcde", "'6162636465...'"),
    (PNG, "'89504e470d...'"),
])
def test_repr_shows_a_hex_prefix(data, shown):
    a = text_attachment(data=data)
    text = ("Attachment(data=" + shown + ", filename='a.txt', mime_type='text/plain', "
            "extension='txt', url=None, metadata={})")
    assert repr(a) == text and str(a) == text


def test_repr_uses_the_display_value_of_metadata():
    from ravu_core.utils import get_value_repr
    meta = {"note": "x" * 500}
    a = text_attachment(metadata=meta, url="https://h/a.txt", filename="it's.txt")
    assert repr(a) == (
        "Attachment(data='616263...', filename=\"it's.txt\", mime_type='text/plain', "
        f"extension='txt', url='https://h/a.txt', metadata={get_value_repr(meta)!r})")


def test_str_goes_through_the_instances_repr():
    class Quiet(Attachment):
        def __repr__(self):
            return "quiet"

    assert str(Quiet(data=b"", filename="", mime_type="", extension="")) == "quiet"


@pytest.mark.parametrize("call", [
    lambda: Attachment.from_bytes("text, not bytes"),
    lambda: Attachment.from_bytes(PNG, filename=3),
    lambda: Attachment.from_path(3),
])
def test_constructor_arguments_of_the_wrong_type(call):
    with pytest.raises(TypeError):
        call()
