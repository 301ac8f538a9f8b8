import copy
import importlib
import inspect
import logging
import pickle
import sys

import pydantic
import pytest

import _rt_testing as t


def test_record_fields_defaults_and_validators():
    assert t.Point(x="origin") == t.Point(x=0, y=0, tags=[])
    a, b = t.Point(x=1), t.Point(x=1)
    a.tags.append("x")
    assert b.tags == []  # a new list per instance
    assert t.Point(x=1, y=2).norm1() == 3
    assert list(t.Point.model_fields) == ["x", "y", "tags"]


@pytest.mark.parametrize("kwargs,fragment", [
    ({"x": 1, "y": -1}, "y must not be negative"),
    ({"x": 13}, "13 is not allowed"),
    ({"x": 1, "z": 2}, "Extra inputs are not permitted"),
    ({"x": "a"}, "valid integer"),
    ({}, "Field required"),
])
def test_record_validation_errors(kwargs, fragment):
    with pytest.raises(pydantic.ValidationError) as info:
        t.Point(**kwargs)
    assert fragment in str(info.value)
    assert isinstance(info.value, ValueError)


def test_named_model_validator_is_a_class_attribute():
    raw = {}
    assert t.Labelled.model_validate(raw).label == "none" and raw == {"label": "none"}
    assert t.Labelled(label="x").label == "x"
    assert "_fill_label" in t.Labelled.__pydantic_decorators__.model_validators


def test_record_copy_pickle_and_subclass():
    p = t.Point(x=2, tags=["a"])
    assert copy.deepcopy(p) == p and pickle.loads(pickle.dumps(p)) == p
    assert p.model_copy(update={"y": 5}).y == 5

    class P3(t.Point):
        z: int = 0

        def norm1(self):
            return super().norm1() + self.z

    assert P3(x=1, y=1, z=1).norm1() == 3


def test_abstract_class_and_init_subclass():
    with pytest.raises(TypeError, match="Can't instantiate abstract class Shape"):
        t.Shape()

    class Square(t.Shape):
        def area(self):
            return 4

    class Big(Square):
        pass

    assert Square().describe() == "area 4"
    assert Square.subclass_count == 1 and Big.subclass_count == 2
    assert Square.unit() == 1 and Square().unit() == 1
    assert t.Shape.area.__isabstractmethod__
    assert t.Shape.describe.__qualname__ == "Shape.describe"
    assert t.Shape.describe.__module__ == "_rt_testing"


def test_enum_builder():
    assert [m.value for m in t.Color] == ["red", "dark-blue"]
    assert t.Color("dark-blue") is t.Color.DARK_BLUE and t.Color.__doc__ == "Colours."
    assert pickle.loads(pickle.dumps(t.Color.RED)) is t.Color.RED
    with pytest.raises(ValueError):
        t.Color("DARK_BLUE")


@pytest.mark.parametrize("text", ["abc", "it's", 'say "hi"', "both ' and \"", "tab\tnew\nline", "é\x00"])
def test_quoted_matches_repr(text):
    assert t.quoted(text) == repr(text)


def test_logging_bridge(caplog):
    with caplog.at_level(logging.INFO, logger="rt.test"):
        t.log_info("rt.test", "100% done")
    assert caplog.records[-1].getMessage() == "100% done"
    assert caplog.records[-1].name == "rt.test"


def test_lazy_module_is_created_on_first_import():
    t.define_lazy("_rt_lazy_example")
    assert "_rt_lazy_example" not in sys.modules
    mod = importlib.import_module("_rt_lazy_example")
    assert mod.VALUE == 42 and mod.__doc__ == "A lazy module."
    assert importlib.import_module("_rt_lazy_example") is mod
