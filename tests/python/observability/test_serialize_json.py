import enum
import json
import math

import pytest

from ravu_inference.observability import LMSpanAttributeSetter

serialize = LMSpanAttributeSetter._serialize_json
LIMIT = "Serialized trace content exceeds the configured attribute size limit."


class Color(enum.StrEnum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class Items(dict):
    pass


class Reversed(dict):
    def items(self):
        return list(reversed(list(super().items())))


class Broken(dict):
    def items(self):
        return [1]


CANONICAL = [
    None,
    "plain",
    [{"type": "text", "content": "hi"}],
    {"é": "naïve ☃ 😀", "quote\"back\\slash/": "\b\f\n\r\t\x00\x1f\x7f"},
    [1, -0, 10**30, 1.5, 1e16, 1e-7, -0.0, 0.1 + 0.2, True, False, None, [], {}, ()],
    {1: "int", 2.5: "float", True: "bool", None: "none", "s": (1, [2, {"x": Color.RED}])},
    {"enum": [Color.RED, Level.HIGH], "sub": Items(a=1), "rev": Reversed(a=1, b=2)},
]


@pytest.mark.parametrize("content", CANONICAL)
def test_matches_compact_json_dumps(content):
    assert serialize(content) == json.dumps(content, ensure_ascii=False, separators=(",", ":"))


def test_one_text_part_layout():
    assert serialize([{"type": "text", "content": "a b"}]) == '[{"type":"text","content":"a b"}]'


def test_non_finite_floats_become_null():
    assert serialize([math.nan, math.inf, -math.inf, {"x": math.nan}]) == '[null,null,null,{"x":null}]'


@pytest.mark.parametrize(
    "content, error, message",
    [
        ([b"bytes"], TypeError, "Object of type bytes is not JSON serializable"),
        ([{(1, 2): "tuple key"}], TypeError, "keys must be str, int, float, bool or None, not tuple"),
        ([{1, 2}], TypeError, "Object of type set is not JSON serializable"),
        ([Broken(a=1)], ValueError, "items must return tuples of length 2"),
    ],
)
def test_values_json_cannot_hold_are_errors(content, error, message):
    with pytest.raises(error, match=message):
        serialize(content)


def test_self_containing_and_too_deep_content_are_errors():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        serialize(loop)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        serialize(deep)
    shared = [1]
    assert serialize([shared, shared]) == "[[1],[1]]"  # seen twice is not a cycle


@pytest.mark.parametrize(
    "text, limit, fits",
    [
        ("abc", 5, True),  # '"abc"' is five bytes
        ("abc", 4, False),
        ("é", 4, True),  # U+00E9 counts two bytes
        ("é", 3, False),
        ("😀", 6, True),  # outside the Basic Multilingual Plane: four bytes
        ("😀", 5, False),
        ("", 2, True),
        ("", 0, False),
        ("", -1, False),
        ("x" * 100_000, None, True),
    ],
)
def test_byte_limit_counts_utf8_and_refuses_whole(text, limit, fits):
    if fits:
        assert serialize(text, limit) == f'"{text}"'
    else:
        with pytest.raises(ValueError, match=LIMIT):
            serialize(text, limit)
