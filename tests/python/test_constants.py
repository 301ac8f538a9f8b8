import re

import pytest

from ravu_inference import constants as c


def test_values():
    assert c.AZURE_OPENAI_URL_SUFFIX == "/openai/v1"
    assert (c.BITS_PER_BYTE, c.BITS_PER_KBIT, c.SECONDS_TO_MILLISECONDS) == (8, 1000, 1000)
    assert c.DOCUMENT_MIME_TYPES == {"application", "text"}
    assert c.EMBEDDING_ENDPOINT == "/embeddings"
    assert c.GOOGLE_SCOPES == ["https://www.googleapis.com/auth/cloud-platform"]
    assert c.GRPC_ENABLE_RETRIES_KEY == "grpc.enable_retries"
    assert c.INVOKER_DEFAULT_TIMEOUT == 30.0 and isinstance(c.INVOKER_DEFAULT_TIMEOUT, float)
    assert c.REALTIME_SESSION_DEFAULT_TIMEOUT == 3600 and isinstance(c.REALTIME_SESSION_DEFAULT_TIMEOUT, int)
    assert c.INVOKER_PROPAGATED_MAX_RETRIES == 0
    assert isinstance(c.UPLOAD_FILE_STATUS_CHECK_INTERVAL, float) and c.UPLOAD_FILE_STATUS_CHECK_INTERVAL == 1.0
    for url in (c.JINA_DEFAULT_URL, c.OPENAI_DEFAULT_URL):
        assert url.startswith("https://") and url.endswith("/v1")


@pytest.mark.parametrize("template,keys", [
    ("Hello {a} and {b}!", ["a", "b"]),
    ("{a}{b}", ["a", "b"]),
    ("{{name}}", []), ("{{a}", []), ("{a}}", []),
    ("{{y}} {z}", ["z"]),
    ("{}", [""]),
    ("{ a b }", [" a b "]),
    ("{a{b}", ["a{b"]),
    ("{a}b}", ["a"]),
    ("{a\n}", []),
])
def test_key_extractor(template, keys):
    assert isinstance(c.KEY_EXTRACTOR_REGEX, re.Pattern) and c.KEY_EXTRACTOR_REGEX.flags == re.UNICODE
    assert c.KEY_EXTRACTOR_REGEX.findall(template) == keys
