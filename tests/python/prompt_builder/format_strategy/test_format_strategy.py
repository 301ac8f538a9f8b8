import pytest

from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy, StringFormatStrategy
from ravu_inference.prompt_builder.format_strategy.format_strategy import BasePromptFormattingStrategy


class Echo(BasePromptFormattingStrategy):
    """Renders the merged variables it was given, to show what `format` passes."""

    def _render_template(self, template, variables):
        return f"{template}:{sorted(variables.items())}"

    def extract_keys(self, template=None):
        return set()


def test_package_surface():
    import ravu_inference.prompt_builder.format_strategy as pkg

    assert not hasattr(pkg, "__all__")
    assert issubclass(StringFormatStrategy, BasePromptFormattingStrategy)
    assert issubclass(JinjaFormatStrategy, BasePromptFormattingStrategy)


@pytest.mark.parametrize("defined", [(), ("_render_template",), ("extract_keys",)])
def test_abstract_until_both_hooks_are_defined(defined):
    body = {name: (lambda self, *a: None) for name in defined}
    cls = type("Partial", (BasePromptFormattingStrategy,), body)
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_abstract_bodies_raise_bare_not_implemented():
    class Delegating(Echo):
        def _render_template(self, template, variables):
            return BasePromptFormattingStrategy._render_template(self, template, variables)

    with pytest.raises(NotImplementedError) as info:
        Delegating().format("t")
    assert str(info.value) == ""


def test_variables_win_over_defaults_and_extras_follow_unchanged():
    extra = [object(), {"k": 1}]
    out = Echo({"a": "default", "b": "kept"}).format("t", {"a": "given"}, extra)
    assert out[0] == "t:[('a', 'given'), ('b', 'kept')]"
    assert out[1] is extra[0] and out[2] is extra[1] and len(out) == 3


def test_rendered_text_is_first_even_when_empty():
    class Empty(Echo):
        def _render_template(self, template, variables):
            return ""

    assert Empty().format("", None, ["x", "y"]) == ["", "x", "y"]


def test_non_empty_key_defaults_are_shared_empty_ones_are_fresh():
    defaults = {"a": "1"}
    strategy = Echo(defaults)
    assert strategy.key_defaults is defaults
    defaults["late"] = "2"
    assert "('late', '2')" in strategy.format("t")[0]
    empty = {}
    assert Echo(empty).key_defaults is not empty and Echo().key_defaults == {}


@pytest.mark.parametrize("defaults,variables", [({"a": 1}, 5), (["a"], None)])
def test_non_mapping_operands_fail_before_rendering(defaults, variables):
    with pytest.raises(TypeError, match="is not a mapping"):
        Echo(defaults).format("t", variables)
