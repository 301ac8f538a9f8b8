import pytest

from ravu_inference.prompt_builder.format_strategy import StringFormatStrategy

CONTEXT = "Answer the query based on the following context: {context}"


@pytest.mark.parametrize("template,keys", [
    (CONTEXT, {"context"}),
    (None, set()),
    ("", set()),
    ("{{name}}", set()),
    ("{{{name}}}", set()),
    ("{a}{b} {a}", {"a", "b"}),
    ("{a\n}", set()),
    ("{}", {""}),
    ("{ name }", {" name "}),
    ("{x:>10}", {"x:>10"}),
])
def test_extract_keys(template, keys):
    assert StringFormatStrategy().extract_keys(template) == keys


@pytest.mark.parametrize("template,defaults,variables,text", [
    (CONTEXT, None, {"context": "C"}, "Answer the query based on the following context: C"),
    ("{context}", {"context": "D"}, None, "D"),
    ("{context}", {"context": "D"}, {"context": "V"}, "V"),
    ("{{name}} {x}", None, {"x": "1"}, "{name} 1"),
    ("{x}", None, {"x": "{y}"}, "{y}"),
    ("{x}", None, {"x": 3}, "3"),
    ("{x}", None, {"x": "v", "unused": object()}, "v"),
    ("{ name }", None, {" name ": "spaced"}, "spaced"),
])
def test_format(template, defaults, variables, text):
    assert StringFormatStrategy(defaults).format(template, variables) == [text]


@pytest.mark.parametrize("template,variables,message", [
    ("{query}", None, "'query'"),
    ("{{{name}}}", {"name": "n"}, "'name'"),
    ("{x:>10}", {"x": "v"}, "'x:>10'"),
    ("{}", None, "''"),
    ("{0}", None, "'0'"),
    ("{0}", {"0": "v"}, None),
    ("a { b", None, None),
    ("a } b", None, None),
    ("{x:d}", {"x:d": 1, "x": "text"}, None),
])
def test_failures_are_value_errors_with_the_cause(template, variables, message):
    with pytest.raises(ValueError) as info:
        StringFormatStrategy().format(template, variables)
    text = str(info.value)
    assert text.startswith("Failed to format string template: ")
    if message is not None:
        assert text == "Failed to format string template: " + message
        assert isinstance(info.value.__cause__, KeyError)
    else:
        assert info.value.__cause__ is not None


def test_spec_placeholder_renders_when_its_whole_text_and_name_are_keys():
    strategy = StringFormatStrategy()
    assert strategy.format("{x}{x:>4}", {"x:>4": "unused", "x": "ab"}) == ["ab  ab"]
    with pytest.raises(ValueError, match="^Failed to format string template: 'x'$"):
        strategy.format("{x:>4}", {"x:>4": "unused", "x": "ab"})


def test_direct_render_fills_defaults_and_missing_key_beats_malformed_template():
    strategy = StringFormatStrategy({"a": "A"})
    assert strategy._render_template("{a}{b}", {"b": "B"}) == "AB"
    with pytest.raises(ValueError, match="^Failed to format string template: 'missing'$"):
        strategy._render_template("{missing} }", {})


def test_non_text_template_is_a_value_error():
    with pytest.raises(ValueError, match="^Failed to format string template: "):
        StringFormatStrategy().format(42)


def test_interruptions_pass_unchanged():
    class Interrupting(dict):
        def __contains__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        StringFormatStrategy()._render_template("{a}", Interrupting())
