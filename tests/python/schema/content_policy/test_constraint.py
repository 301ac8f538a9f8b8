import logging

import pydantic
import pytest

from ravu_inference.schema.content_policy import OnViolation, TextConstraint
from ravu_inference.schema.content_policy.constraint import BaseConstraint, _LazyLoad

LOGGER = "ravu_inference.schema.content_policy.constraint"


class Counting(BaseConstraint):
    """A constraint over lists, counting how often each hook runs."""

    unit: str = "items"
    calls: dict = pydantic.Field(
        default_factory=lambda: {"load": 0, "measure": 0, "transform": 0})

    def _load(self, item):
        self.calls["load"] += 1
        return len(item)

    def _measure(self, item, loaded):
        self.calls["measure"] += 1
        return loaded.get()

    def _default_transform(self, item, loaded):
        self.calls["transform"] += 1
        return item[: self.max_size]


def test_module_surface():
    assert OnViolation.__doc__ == "Enumeration for behavior when a constraint is exceeded."
    assert [m.value for m in OnViolation] == ["transform", "raise"]
    assert list(BaseConstraint.model_fields) == ["max_size", "min_size", "on_violation",
                                                  "transform_func"]
    assert _LazyLoad.__slots__ == ("_loader", "_value", "_is_loaded")
    with pytest.raises(TypeError):
        BaseConstraint(max_size=1)


def test_a_subclass_must_implement_measure_and_transform():
    class Partial(BaseConstraint):
        def _measure(self, item, loaded):
            return 0

    with pytest.raises(TypeError, match="_default_transform"):
        Partial(max_size=1)


@pytest.mark.parametrize("fields, message", [
    ({}, "At least one of `max_size` or `min_size` must be set."),
    ({"min_size": 6, "max_size": 5}, r"min_size \(6\) cannot be greater than max_size \(5\)\."),
    ({"max_size": 0}, "greater than or equal to 1"),
    ({"min_size": 0}, "greater than or equal to 1"),
])
def test_invalid_bounds(fields, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        TextConstraint(**fields)


def test_axis_bounds_message_names_the_axis():
    with pytest.raises(ValueError, match=r"^min_size width \(10\) cannot be greater than "
                                         r"max_size width \(5\)\.$"):
        BaseConstraint._validate_axis_bounds(10, 5, "width")
    BaseConstraint._validate_axis_bounds(5, 5, "width")
    BaseConstraint._validate_axis_bounds(None, 5)


def test_equal_bounds_and_an_item_at_the_bound_pass_untouched(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    constraint = TextConstraint(min_size=5, max_size=5)
    text = "exact"
    assert constraint.enforce(text) is text
    assert TextConstraint(max_size=10).enforce("0123456789") == "0123456789"
    assert caplog.records == []


@pytest.mark.parametrize("fields, text, message", [
    ({"max_size": 100}, "x" * 150,
     "Content violates TextConstraint constraint: max_size=100 (chars), actual size=150."),
    ({"min_size": 5, "max_size": 9}, "abc",
     "Content violates TextConstraint constraint: min_size=5 (chars), actual size=3."),
])
def test_raise_names_the_crossed_bound_and_logs_nothing(caplog, fields, text, message):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(ValueError) as info:
        TextConstraint(on_violation="raise", **fields).enforce(text)
    assert str(info.value) == message
    assert caplog.records == []


def test_transform_logs_one_info_line(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert TextConstraint(max_size=100).enforce("y" * 150) == "y" * 100
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "Content size 150 violates TextConstraint constraint (max_size=100, "
                 "min_size=None, unit=chars); transforming.")]


@pytest.mark.parametrize("fields, text, message", [
    # A shrink-only rewrite cannot cure a text that is too short.
    ({"min_size": 5}, "abc", "Size is now 3 (chars), still outside [min_size=5, max_size=None]."),
    ({"max_size": 4, "transform_func": lambda s: s[:6]}, "abcdefgh",
     "Size is now 6 (chars), still outside [min_size=None, max_size=4]."),
])
def test_a_rewrite_still_out_of_bounds_is_refused(fields, text, message):
    with pytest.raises(ValueError) as info:
        TextConstraint(**fields).enforce(text)
    assert str(info.value) == message


def test_one_decode_per_item_and_one_more_after_the_rewrite():
    constraint = Counting(max_size=3)
    assert constraint.enforce([1, 2]) == [1, 2]
    assert constraint.calls == {"load": 1, "measure": 1, "transform": 0}
    constraint = Counting(max_size=3)
    assert constraint.enforce([1, 2, 3, 4, 5]) == [1, 2, 3]
    # measured once before and once after; the rewrite reused the first decode
    assert constraint.calls == {"load": 2, "measure": 2, "transform": 1}


def test_transform_func_replaces_the_default_transform():
    seen = []
    constraint = Counting(max_size=2, transform_func=lambda item: seen.append(item) or item[-2:])
    assert constraint.enforce([1, 2, 3]) == [2, 3]
    assert seen == [[1, 2, 3]]
    assert constraint.calls["transform"] == 0


def test_transform_func_is_left_out_of_dumps_and_schema():
    constraint = TextConstraint(max_size=3, transform_func=str.upper)
    assert "transform_func" not in constraint.model_dump()
    assert "transform_func" not in TextConstraint.model_json_schema()["properties"]
    with pytest.raises(pydantic.ValidationError):
        TextConstraint(max_size=3, transform_func="not callable")


def test_hook_errors_pass_through_and_the_item_is_kept():
    class Failing(Counting):
        def _load(self, item):
            raise RuntimeError("cannot decode")

    item = [1, 2, 3]
    with pytest.raises(RuntimeError, match="cannot decode"):
        Failing(max_size=1).enforce(item)
    assert item == [1, 2, 3]


def test_lazy_load_memoises_and_retries_after_a_failure():
    calls = []

    def loader():
        calls.append(1)
        if len(calls) == 1:
            raise OSError("first try fails")
        return "value"

    lazy = _LazyLoad(loader)
    assert (lazy._value, lazy._is_loaded) == (None, False)
    with pytest.raises(OSError):
        lazy.get()
    assert lazy.get() == "value"
    assert lazy.get() == "value"
    assert len(calls) == 2
    with pytest.raises(AttributeError):
        lazy.other = 1


def test_python_overrides_of_the_hooks_are_used():
    class Words(TextConstraint):
        def _measure(self, item, loaded):
            return len(item.split())

        def _default_transform(self, item, loaded):
            return " ".join(item.split()[: self.max_size])

    constraint = Words(max_size=2)
    assert constraint.enforce("one two three") == "one two"
    assert constraint.enforce("a-long-single-word") == "a-long-single-word"
    with pytest.raises(ValueError, match=r"actual size=3\.$"):
        Words(max_size=2, on_violation="raise").enforce("one two three")

    class Strict(TextConstraint):
        def _check_bounds(self, size):
            return (True, False)

    with pytest.raises(ValueError, match=r"^Size is now 1 \(chars\)"):
        Strict(max_size=5).enforce("x")
