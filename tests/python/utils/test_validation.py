import enum
import logging
import sys

import pytest

from ravu_inference.utils import TraceValue, is_valid_url, validate_os, validate_trace_attributes
from ravu_inference.utils import validation

MODULE = "ravu_inference.x.streamer"


@pytest.mark.parametrize(
    "platform, supported, message",
    [
        ("darwin", "darwin", None),
        ("win32", "win", None),  # a plain prefix test
        ("linux", ("darwin", "linux"), None),
        ("darwin", "", None),  # every identifier starts with the empty text
        ("darwin", "Darwin", f"The '{MODULE}' is only supported on the following systems: Darwin."),
        ("darwin", "linux", f"The '{MODULE}' is only supported on the following systems: linux."),
        ("darwin", ("linux", "win"), f"The '{MODULE}' is only supported on the following systems: linux, win."),
        ("linux", (), f"The '{MODULE}' is not supported on any operating system."),
    ],
)
def test_validate_os(monkeypatch, platform, supported, message):
    monkeypatch.setattr(sys, "platform", platform)
    if message is None:
        assert validate_os(supported, MODULE) is None
    else:
        with pytest.raises(OSError) as info:
            validate_os(supported, MODULE)
        assert str(info.value) == message


class Color(enum.StrEnum):
    RED = "red"


def test_trace_attributes_keep_scalars_in_order_and_skip_the_rest(caplog):
    logger = logging.getLogger("tests.utils.trace")
    caplog.set_level(logging.WARNING, logger="tests.utils.trace")
    given = {"s": "x", "list": [1], "b": True, "i": 3, "none": None, "f": 1.5, "e": Color.RED, "d": {}}
    kept = validate_trace_attributes(given, logger)
    assert list(kept.items()) == [("s", "x"), ("b", True), ("i", 3), ("f", 1.5), ("e", Color.RED)]
    assert kept["e"] is Color.RED
    assert len(given) == 8  # the input is left as it was
    assert [r.getMessage() for r in caplog.records] == [
        "Skipping trace attribute 'list' with unsupported value type 'list'.",
        "Skipping trace attribute 'none' with unsupported value type 'NoneType'.",
        "Skipping trace attribute 'd' with unsupported value type 'dict'.",
    ]


@pytest.mark.parametrize("given", [None, {}])
def test_trace_attributes_empty(given):
    class Silent:
        def warning(self, *args):  # pragma: no cover - must not be called
            raise AssertionError(args)

    result = validate_trace_attributes(given, Silent())
    assert result == {} and result is not given


def test_trace_value_is_the_scalar_union():
    assert TraceValue.__args__ == (str, bool, int, float)


def test_deprecated_url_check_warns_each_call(caplog):
    caplog.set_level(logging.WARNING, logger=validation.__name__)
    assert is_valid_url("https://example.com/a") is True
    assert is_valid_url("not a url") is False
    messages = [r.getMessage() for r in caplog.records if r.name == validation.__name__]
    assert messages == [
        "Importing 'is_valid_url' from 'ravu_inference.utils.validation' is deprecated. Please use "
        "'from ravu_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0."
    ] * 2
