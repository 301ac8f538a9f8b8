import enum

import pytest

from ravu_inference.utils import (
    build_openai_embedded_error,
    build_openrouter_provider_config,
    coerce_openai_status_code,
    get_openai_model_id_path,
)

DEFAULT = "https://api.openai.com/v1"


class Status(enum.IntEnum):
    NOT_FOUND = 404


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, None), (False, None), (404, 404), (-5, -5), (0, 0), (1000, 1000),
        ("404", 404), ("0429", 429), ("000", 0), ("0" * 5000 + "7", 7),
        ("", None), (" 404", None), ("-5", None), ("40.4", None), ("404a", None), ("+1", None),
        ("²", None), ("٤٠٤", None),  # digits of other scripts are not HTTP statuses
        ("9" * 5000, None),  # beyond the interpreter's conversion limit: no status, no error
        (404.0, None), (None, None), (b"404", None), ([404], None),
    ],
)
def test_coerce_status_code(value, expected):
    assert coerce_openai_status_code(value) == expected


def test_coerce_keeps_integer_objects():
    assert coerce_openai_status_code(Status.NOT_FOUND) is Status.NOT_FOUND


@pytest.mark.parametrize(
    "message, code, status, text, status_code",
    [
        (None, "insufficient_quota", None, "The model provider reported an error in the response.", None),
        ("Slow down", 429, None, "Slow down", 429),
        ("Pay up", "insufficient_quota", "402", "Pay up", 402),
        ("Boom", 500, 0, "Boom", 500),  # a zero status falls back to the code
        ("", "503", "n/a", "The model provider reported an error in the response.", 503),
        ("x", "bad", "bad", "x", None),
    ],
)
def test_embedded_error(message, code, status, text, status_code):
    error = build_openai_embedded_error(message, code, status)
    assert type(error) is Exception
    assert str(error) == text and error.args == (text,)
    assert error.code == code and error.status_code == status_code


def test_embedded_error_status_defaults_to_none():
    assert build_openai_embedded_error("m", "c").status_code is None


@pytest.mark.parametrize(
    "url, expected",
    [
        (DEFAULT, None), (DEFAULT + "/", None), (DEFAULT + "///", None),
        ("https://API.openai.com/v1", "https://API.openai.com/v1"),
        ("http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/"),
        ("https://api.openai.com", "https://api.openai.com"),
    ],
)
def test_model_id_path(url, expected):
    assert get_openai_model_id_path(url) == expected


def test_openrouter_provider_config():
    assert build_openrouter_provider_config("anthropic") == {"order": ["anthropic"]}
    names = ["a", "b"]
    assert build_openrouter_provider_config(names)["order"] is names
    assert build_openrouter_provider_config([]) == {"order": []}
    preference = {"order": ["a"], "allow_fallbacks": False}
    names_tuple = ("a", "b")
    for value in (None, preference, names_tuple):
        assert build_openrouter_provider_config(value) is value
