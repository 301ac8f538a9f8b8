import pytest

from ravu_inference.schema._helper import ASTERISK, ELLIPSIS, redact_url, truncate_text


def test_constants():
    assert (ELLIPSIS, ASTERISK) == ("...", "***")


@pytest.mark.parametrize("value,max_length,expected", [
    ("abc", 3, "abc"),
    ("abcd", 3, "abc..."),
    ("", 0, ""),
    ("x", 0, "..."),
    ("äöüß", 2, "äö..."),  # code points, not bytes
])
def test_truncate_text(value, max_length, expected):
    assert truncate_text(value, max_length) == expected


@pytest.mark.parametrize("url,expected", [
    # credentials, host case, port, query and fragment
    ("https://alice:s3cret@Host:8443/a/b?token=t0k#frag", "https://***@host:8443/a/b"),
    ("ftp://anonymous@host/x", "ftp://***@host/x"),
    ("http://:pw@host/", "http://***@host/"),
    ("http://@host/", "http://host/"),
    # ports
    ("http://host:0080/", "http://host:80/"),
    ("http://host:0/", "http://host/"),
    ("http://host:/p", "http://host/p"),
    # IPv6 literals lose their brackets; a zone keeps its case
    ("http://[::1]:8080/x", "http://::1:8080/x"),
    ("http://[FE80::1%25Eth0]/x", "http://fe80::1%25Eth0/x"),
    # path parameters of the last segment
    ("http://host/a;b=1/c;d=2?x", "http://host/a;b=1/c"),
    ("HTTPS://HOST/P;x", "https://host/P"),
    # schemes without authority
    ("urn:abc:def", "urn://abc:def"),
    ("localhost:8080", "localhost://8080"),
    ("mailto:someone@example.com", "mailto://someone@example.com"),
    # characters no URL holds are dropped before the split
    ("http://ho\nst/a\tb\r", "http://host/ab"),
    ("", ""),
])
def test_redact_url(url, expected):
    assert redact_url(url) == expected


@pytest.mark.parametrize("url,expected", [
    # no scheme: cut, and still no query, fragment or user information
    ("host/path?q=1", "host/path"),
    ("user:pw@host", "user://pw@host"),
    ("//bob:pw@host/p#f", "//***@host/p"),
    ("/local/file#x", "/local/file"),
    # the split fails: port out of range, bad port, unbalanced or bad brackets
    ("http://u:p@host:99999/x?tok=1", "http://***@host:99999/x"),
    ("http://host:8o/x?k=v", "http://host:8o/x"),
    ("http://alice:pw@[::1/x?k=v", "http://***@[::1/x"),
    ("https://u:p@[1.2.3.4]/x#k", "https://***@[1.2.3.4]/x"),
])
def test_redact_url_fallback_drops_secrets(url, expected):
    assert redact_url(url) == expected


def test_redact_url_lengths():
    base = "https://example.com/"
    exact = base + "a" * (50 - len(base))
    assert redact_url(exact) == exact
    longer = exact + "b"
    assert redact_url(longer) == exact + "..." and len(redact_url(longer)) == 53
    assert redact_url("https://u:p@example.com/" + "x" * 100 + "?q", max_length=30) == \
        "https://***@example.com/xxxxxx..."
    assert redact_url("host/" + "y" * 60) == ("host/" + "y" * 60)[:50] + "..."


def test_redact_url_rejects_non_text():
    with pytest.raises(TypeError):
        redact_url(None)
