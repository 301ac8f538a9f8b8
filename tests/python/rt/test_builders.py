import copy
import importlib
import inspect
import logging
import pickle
import pydoc
import sys

import pydantic
import pytest

import _rt_testing as t
from ravu_inference.schema import ModelId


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


def test_record_private_state_abstract_flag_and_text_form():
    with pytest.raises(TypeError, match="abstract"):
        t.Vault(name="v")

    class Mine(t.Vault):
        def secret(self):
            return "mine over " + super().secret()

    a, b = Mine(name="a"), Mine(name="b")
    assert a.open() == 1 and a.open() == 2 and b.open() == 1
    a._log.append("x")
    assert b._log == [] and a.secret() == "mine over base"
    assert a.model_dump() == {"name": "a"} and str(a) == repr(a) == "Mine(name='a')"
    with pytest.raises(pydantic.ValidationError):
        Mine(name=1)


def test_discriminated_union_and_recursive_alias():
    home = t.Home(pets=[{"kind": "dog"}, t.Cat()], tree=[1, [2, [3]]])
    assert [type(p) for p in home.pets] == [t.Dog, t.Cat] and home.tree == [1, [2, [3]]]
    assert t.Tree.__name__ == "Tree" and t.Tree.__module__ == "_rt_testing"
    with pytest.raises(pydantic.ValidationError, match="does not match any of the expected tags"):
        t.Home(pets=[{"kind": "bird"}])
    with pytest.raises(pydantic.ValidationError):
        t.Home(pets=[], tree=[1, ["x"]])


# Bound methods drop the first parameter, as inspect does for Python methods. The types
# nanobind writes for C++ parameters are annotations (as text); an untyped object is none.
@pytest.mark.parametrize("name,through_class,through_instance", [
    ("defaults", "(self, x: 'int', y: 'str' = 'a', z=None) -> None",
     "(x: 'int', y: 'str' = 'a', z=None) -> None"),
    ("text_default", "(self, limit: 'int' = DEFAULT_LIMIT) -> None",
     "(limit: 'int' = DEFAULT_LIMIT) -> None"),
    ("keyword_only", "(self, a: 'int', *, b: 'int' = 1) -> None", "(a: 'int', *, b: 'int' = 1) -> None"),
    ("variadic", "(self, *rest, **options) -> None", "(*rest, **options) -> None"),
    ("positional", "(arg0, arg1: 'int', /) -> None", "(arg1: 'int', /) -> None"),
    ("make", "(value: 'int', scale: 'int' = 2) -> None", "(value: 'int', scale: 'int' = 2) -> None"),  # classmethod
    ("add", "(a: 'int', b: 'int' = 0) -> 'int'", "(a: 'int', b: 'int' = 0) -> 'int'"),  # staticmethod
    ("explicit", "(self, value=None)", "(value=None)"),  # given signature wins
])
def test_signature_of_cpp_methods(name, through_class, through_instance):
    assert str(inspect.signature(getattr(t.Sig, name))) == through_class
    assert str(inspect.signature(getattr(t.Sig(), name))) == through_instance


def test_signature_defaults_are_real_objects_or_their_text():
    params = inspect.signature(t.Sig.defaults).parameters
    assert params["y"].default == "a" and params["z"].default is None
    assert params["x"].default is inspect.Parameter.empty
    limit = inspect.signature(t.Sig.text_default).parameters["limit"].default
    assert repr(limit) == "DEFAULT_LIMIT" and limit != 10
    assert t.Sig.add(2) == 2


def test_signature_is_cached_and_can_be_replaced():
    fn = t.Sig.__dict__["keyword_only"]
    computed = inspect.signature(fn)
    assert inspect.signature(fn) is computed
    fn.__signature__ = inspect.signature(lambda self, q: None)
    try:
        assert str(inspect.signature(t.Sig().keyword_only)) == "(q)"
    finally:
        del fn.__signature__
    assert inspect.signature(fn) == computed


@pytest.mark.parametrize("get", [
    lambda: t.Sig.broken_text,  # text that is no signature
    lambda: t.Sig.bad_order,  # a parameter without default after one with
])
def test_unreadable_signature_is_not_found(get):
    fn = get()
    assert not hasattr(fn, "__signature__")
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(fn)


def test_functions_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        type(t.Sig.defaults)()


def test_signature_in_help_and_library_classes():
    assert "defaults(self, x: 'int', y: 'str' = 'a', z=None) -> None" in pydoc.render_doc(
        t.Sig.defaults, renderer=pydoc.plaintext)
    assert str(inspect.signature(ModelId.from_string)) == (
        "(model_id: 'str', validation_map: 'Mapping[str | ModelProvider, Collection[str]] | None' = None)"
        " -> 'Self'")
    assert str(inspect.signature(ModelId.to_string)) == "(self) -> 'str'"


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


def test_a_deferred_module_is_built_on_first_read_and_a_failed_build_is_tried_again():
    t.define_deferred("_rt_deferred_example")
    pkg = importlib.import_module("_rt_deferred_example")
    inner = importlib.import_module("_rt_deferred_example.inner")
    assert pkg.__all__ == ["VALUE"] and inner.__doc__ == "A deferred module."
    assert "VALUE" not in vars(inner) and "VALUE" not in vars(pkg)
    with pytest.raises(ValueError, match="build 1 failed"):
        pkg.VALUE  # through the package's name, into the module's build
    with pytest.raises(ValueError, match="build 2 failed"):
        dir(inner)
    assert pkg.VALUE is inner.VALUE == {}  # the third build runs, once
    assert inner.BUILDS == 3 and inner.__all__ == ["VALUE"]
    assert "VALUE" in dir(inner) and "VALUE" in vars(pkg)
    with pytest.raises(AttributeError, match="has no attribute 'MISSING'"):
        inner.MISSING
    assert inner.BUILDS == 3


def test_lookup_resolves_loaded_modules_and_keeps_real_import_errors(tmp_path, monkeypatch):
    import collections.abc
    import importlib

    assert t.lookup("collections.abc.Coroutine") is collections.abc.Coroutine
    assert t.lookup("os.path.join") is importlib.import_module("os.path").join
    (tmp_path / "broken_pkg").mkdir()
    (tmp_path / "broken_pkg" / "__init__.py").write_text("")
    (tmp_path / "broken_pkg" / "mod.py").write_text("import not_a_module_anywhere\nVALUE = 1\n")
    (tmp_path / "broken_pkg" / "fine.py").write_text("VALUE = 2\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert t.lookup("broken_pkg.fine.VALUE") == 2  # a submodule not imported yet
    with pytest.raises(ModuleNotFoundError, match="not_a_module_anywhere"):
        t.lookup("broken_pkg.mod.VALUE")  # the failure inside the module, unchanged
    with pytest.raises(AttributeError):
        t.lookup("broken_pkg.fine.MISSING")
    with pytest.raises(ModuleNotFoundError):
        t.lookup("no_such_package.x")


@pytest.mark.parametrize(
    "names, expected",
    [
        (["b", "a"], ["b", "a"]),
        (["a", "misspelt"], AttributeError("'misspelt'")),
        (["misspelt", "a"], AttributeError("'misspelt'")),
    ],
)
def test_export_lists_refuse_names_that_are_not_bound(names, expected):
    import types

    module = types.ModuleType("exports")
    module.a, module.b = 1, 2
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected.args[0])):
            t.set_all(module, names)
        assert not hasattr(module, "__all__")
    else:
        t.set_all(module, names)
        assert module.__all__ == expected
