import base64
import itertools
import logging

import pytest

from ravu_inference.utils import base64_to_bytes
from ravu_inference.utils.io_utils import DEFAULT_BASE64_ALLOWED_MIMETYPES

from ..schema.attachment.samples import JPEG, MP4, PDF, PNG, TEXT, WAV

LOGGER = "ravu_inference.utils.io_utils"
NOT_BASE64 = "Value is not valid base64, returning original string."


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_default_patterns():
    assert DEFAULT_BASE64_ALLOWED_MIMETYPES == ("image/*", "audio/*", "video/*")


@pytest.mark.parametrize(
    "data, patterns, decoded",
    [
        (PNG, DEFAULT_BASE64_ALLOWED_MIMETYPES, True),
        (JPEG, DEFAULT_BASE64_ALLOWED_MIMETYPES, True),
        (WAV, DEFAULT_BASE64_ALLOWED_MIMETYPES, True),
        (MP4, DEFAULT_BASE64_ALLOWED_MIMETYPES, True),
        (TEXT, DEFAULT_BASE64_ALLOWED_MIMETYPES, False),
        (PDF, DEFAULT_BASE64_ALLOWED_MIMETYPES, False),
        (b"", DEFAULT_BASE64_ALLOWED_MIMETYPES, False),  # libmagic's type of nothing is no media
        (TEXT, None, True),
        (b"", None, True),
        (PNG, (), False),
        (PNG, ["image/png"], True),
        (JPEG, ["image/png"], False),
        (PNG, ["IMAGE/*"], False),  # case-sensitive
        (PNG, ["*"], True),
        (PNG, ["image/p?g"], True),
        (PNG, ["image/[!j]*"], True),
        (JPEG, ["image/[!j]*"], False),
        (PDF, ["application/pdf"], True),
        (PNG, ["text/*", "image/*"], True),
    ],
)
def test_detection(records, data, patterns, decoded):
    text = b64(data)
    result = base64_to_bytes(text, allowed_mimetypes=patterns)
    if decoded:
        assert result == data and type(result) is bytes
    else:
        assert result is text
    assert records() == []


@pytest.mark.parametrize(
    "text",
    [
        b64(PNG)[:40] + "\n" + b64(PNG)[40:],  # wrapped lines
        b64(b"ab")[:-1],  # missing padding
        base64.urlsafe_b64encode(b"\xfb\xff" * 10).decode(),
        " " + b64(PNG),
        b64(b"ab") + "=",  # data after the padding that completes the group
        "=" + b64(PNG),
        "YQ==YQ==",
        "Y",
        "=",
        "añb=",
    ],
)
def test_invalid_base64_comes_back(records, text):
    assert base64_to_bytes(text) is text
    assert records() == [(logging.DEBUG, NOT_BASE64)]


def test_decoding_matches_the_strict_host_decoder():
    # Every text of up to six characters over a small alphabet, padding included.
    for n in range(7):
        for chars in itertools.product("AQZ/+=-", repeat=n):
            text = "".join(chars)
            try:
                expected = base64.b64decode(text, validate=True)
            except ValueError:
                expected = text
            assert base64_to_bytes(text, allowed_mimetypes=None) == expected, text


@pytest.mark.parametrize("value", [b"aGk=", 42, None, ["aGk="]])
def test_non_text_input(value):
    with pytest.raises(ValueError, match=r"^Input must be a string\.$"):
        base64_to_bytes(value)


def test_string_subclass_is_text():
    class Text(str):
        pass

    assert base64_to_bytes(Text(b64(PNG))) == PNG


@pytest.mark.parametrize("patterns", [[7], [b"image/*"], 5])
def test_bad_patterns_are_logged_at_debug(records, patterns):
    text = b64(PNG)
    assert base64_to_bytes(text, allowed_mimetypes=patterns) is text
    assert records() == [(logging.DEBUG, NOT_BASE64)]


def test_other_errors_are_logged_at_error(records):
    class Broken:
        def __iter__(self):
            raise RuntimeError("no patterns today")

    text = b64(PNG)
    assert base64_to_bytes(text, allowed_mimetypes=Broken()) is text
    assert records() == [(logging.ERROR, "Unexpected error while decoding base64: no patterns today")]


def test_allowed_mimetypes_is_keyword_only():
    with pytest.raises(TypeError):
        base64_to_bytes(b64(PNG), None)
