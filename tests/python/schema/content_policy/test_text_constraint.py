import pytest

from ravu_inference.schema import TruncateSide
from ravu_inference.schema.content_policy import TextConstraint, TextUnit


def test_fields_and_defaults():
    assert list(TextConstraint.model_fields) == ["max_size", "min_size", "on_violation",
                                                  "transform_func", "unit", "truncate_side"]
    constraint = TextConstraint(max_size=3)
    assert (constraint.unit, constraint.truncate_side) == (TextUnit.CHARS, TruncateSide.RIGHT)
    assert TextConstraint(max_size=3, unit="chars", truncate_side="LEFT").truncate_side is \
        TruncateSide.LEFT
    assert TextUnit.__doc__ == "Enumeration for text constraint units."


@pytest.mark.parametrize("side, text, limit, expected", [
    ("RIGHT", "hello world", 5, "hello"),
    (None, "hello world", 5, "hello"),
    ("LEFT", "hello world", 5, "world"),
    # code points, never bytes or UTF-16 units, on both sides
    ("RIGHT", "ééééééé", 5, "ééééé"),
    ("LEFT", "ééééééé", 5, "ééééé"),
    ("RIGHT", "😀😁😂🤣😃", 2, "😀😁"),
    ("LEFT", "😀😁😂🤣😃", 2, "🤣😃"),
    # a combining mark is a character of its own
    ("RIGHT", "e\u0301e\u0301", 3, "e\u0301e"),
    ("LEFT", "e\u0301e\u0301", 3, "\u0301e\u0301"),
])
def test_truncation_at_code_points(side, text, limit, expected):
    assert TextConstraint(max_size=limit, truncate_side=side).enforce(text) == expected


def test_measure_counts_code_points():
    constraint = TextConstraint(max_size=5)
    assert constraint._measure("ééééé", None) == 5
    assert constraint._measure("😀😀", None) == 2
    assert constraint._measure("", None) == 0


def test_an_empty_text_violates_any_min_size():
    with pytest.raises(ValueError, match=r"min_size=1 \(chars\), actual size=0\."):
        TextConstraint(min_size=1, on_violation="raise").enforce("")
    with pytest.raises(ValueError, match=r"^Size is now 0 \(chars\), still outside "
                                         r"\[min_size=1, max_size=None\]\.$"):
        TextConstraint(min_size=1).enforce("")


def test_transform_func_ignores_truncate_side():
    constraint = TextConstraint(max_size=3, truncate_side="LEFT", transform_func=lambda s: s[:3])
    assert constraint.enforce("abcdef") == "abc"
