import enum
import inspect
import logging
import math

import pytest

from ravu_core.utils import cosine, get_value_repr, is_valid_url, validate_enum
from ravu_core.utils.imports import check_optional_packages, deprecated


class Color(enum.StrEnum):
    RED = "red"
    BLUE = "blue"


def test_validate_enum():
    assert validate_enum(Color, "red") is Color.RED
    assert validate_enum(Color, Color.BLUE) is Color.BLUE
    with pytest.raises(ValueError, match=r"Invalid value 'green' for Color. Valid values: 'red', 'blue'."):
        validate_enum(Color, "green")


def test_get_value_repr_cuts_long_values_inside_containers():
    long_text = "x" * 500
    value = {"a": long_text, "b": [b"\0" * 300, 1], "c": ("short",)}
    shown = get_value_repr(value)
    assert shown["a"] == "x" * 100 + "..."
    assert shown["b"] == [b"\0" * 100 + b"...", 1]
    assert shown["c"] == ("short",)
    assert value["a"] == long_text  # the input is not changed
    assert get_value_repr(None) is None


URLS = [
    # well-formed public URLs
    ("https://example.com", True),
    ("http://example.com:8080/path?q=1#frag", True),
    ("HTTPS://Example.COM/a", True),
    ("https://user:pw@example.com/", True),
    ("https://8.8.8.8/", True),
    ("https://[2606:4700:4700::1111]/", True),
    ("http://127.0.0.1@example.com/", True),  # the host is example.com
    ("https://example.com./", True),
    ("https://bücher.example/", True),
    # schemes and form
    ("javascript:alert(1)", False),
    ("data:text/html,hi", False),
    ("file:///etc/passwd", False),
    ("ftp://example.com/", False),
    ("example.com", False),
    ("http:/example.com", False),
    ("http://", False),
    ("http://exa mple.com", False),
    ("http://example.com:99999/", False),
    ("http://example.com:/", False),
    ("http://example.com\\@127.0.0.1/", False),
    ("http://bad_host!.com/", False),
    ("", False),
    (None, False),
    (42, False),
    # IPv4 private, loopback, link-local, unspecified, in every spelling
    ("http://127.0.0.1/", False),
    ("http://127.1/", False),
    ("http://2130706433/", False),
    ("http://0x7f000001/", False),
    ("http://0x7f.0.0.1/", False),
    ("http://017700000001/", False),
    ("http://0177.0.0.1/", False),
    ("http://127.0.0.1./", False),
    ("http://0/", False),
    ("http://0.0.0.0/", False),
    ("http://10.1.2.3/", False),
    ("http://172.16.0.1/", False),
    ("http://172.31.255.255/", False),
    ("http://192.168.1.1/", False),
    ("http://169.254.169.254/latest/meta-data", False),
    ("http://100.64.0.1/", False),
    ("http://224.0.0.1/", False),
    ("http://255.255.255.255/", False),
    ("http://%31%32%37.0.0.1/", False),
    ("http://１２７.０.０.１/", False),
    ("http://256.0.0.1/", False),  # not an address and not a name
    ("http://1.2.3.4.5/", False),
    ("http://172.32.0.1/", True),
    ("http://11.0.0.1/", True),
    # IPv6
    ("http://[::1]/", False),
    ("http://[::]/", False),
    ("http://[0:0:0:0:0:0:0:1]/", False),
    ("http://[fe80::1]/", False),
    ("http://[fe80::1%25eth0]/", False),
    ("http://[fc00::1]/", False),
    ("http://[fd12:3456::1]/", False),
    ("http://[ff02::1]/", False),
    ("http://[::ffff:127.0.0.1]/", False),
    ("http://[::ffff:7f00:1]/", False),
    ("http://[::ffff:10.0.0.1]/", False),
    ("http://[::127.0.0.1]/", False),
    ("http://[64:ff9b::192.168.0.1]/", False),
    ("http://[2002:c0a8:0101::1]/", False),
    ("http://[::ffff:8.8.8.8]/", True),
    ("http://[::1/", False),
    ("http://[example.com]/", False),
    # localhost names
    ("http://localhost/", False),
    ("http://LOCALHOST:8000/", False),
    ("http://localhost./", False),
    ("http://api.localhost/", False),
    ("http://notlocalhost.com/", True),
]


@pytest.mark.parametrize(("url", "expected"), URLS)
def test_is_valid_url(url, expected):
    assert is_valid_url(url) is expected


def test_cosine_in_order_with_zero_vectors():
    got = cosine([1.0, 0.0], [[2.0, 0.0], [0.0, 3.0], [1.0, 1.0], [0.0, 0.0]])
    assert got[:2] == [1.0, 0.0]
    assert math.isclose(got[2], 1 / math.sqrt(2))
    assert got[3] == 0.0
    assert cosine([1, 2], []) == []
    with pytest.raises(ValueError, match="dimensions"):
        cosine([1, 2], [[1, 2, 3]])


def test_check_optional_packages():
    check_optional_packages("json")
    check_optional_packages(["json", "os.path"], extras=["x"])
    with pytest.raises(ImportError) as info:
        check_optional_packages("no_such_pkg_abc", extras="openai")
    assert "no_such_pkg_abc" in str(info.value) and info.value.name == "no_such_pkg_abc"
    assert "Install it with the extra 'openai': pip install" in str(info.value)
    assert str(info.value).endswith('[openai]".')
    # The distribution is the calling module's top-level package.
    caller = {"__name__": "my_app.loaders", "check": check_optional_packages}
    with pytest.raises(ImportError, match=r'pip install "my-app\[a,b\]"\.$'):
        exec("check('no_such_pkg_abc', extras=['a', 'b'])", caller)
    with pytest.raises(ImportError, match="^Pillow is required to process image attachments."):
        check_optional_packages("no_such_pkg_abc", error_message="Pillow is required to process image attachments.", extras="image")


def test_deprecated_keeps_name_signature_result_and_warns_once(caplog):
    @deprecated(deprecated_in="0.5.0", removed_in="0.7.0", details="Use new().")
    def old(a: int, b: int = 2) -> int:
        """Adds."""
        if a < 0:
            raise ValueError("negative")
        return a + b

    assert old.__name__ == "old" and old.__doc__ == "Adds."
    assert str(inspect.signature(old)) == "(a: int, b: int = 2) -> int"
    with caplog.at_level(logging.WARNING):
        assert old(1) == 3
        assert old(1, b=5) == 6
        with pytest.raises(ValueError):
            old(-1)
    warnings = [r.getMessage() for r in caplog.records]
    assert len(warnings) == 1
    assert "0.7.0" in warnings[0] and "old" in warnings[0] and "Use new()." in warnings[0]


async def test_deprecated_async_function_and_method():
    class Store:
        @deprecated(deprecated_in="1", removed_in="2")
        async def fetch(self, key):
            return key * 2

    import asyncio

    assert asyncio.iscoroutinefunction(Store.fetch)
    assert await Store().fetch(3) == 6
