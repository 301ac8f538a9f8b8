import logging

import pytest

import ravu_inference.prompt_builder as package
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy, StringFormatStrategy
from ravu_inference.schema import Attachment, HistoryFormatter, Message
from ravu_inference.schema.enums import MessageRole

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


def turns(*pairs):
    """A history of user and assistant messages from (user text, assistant text) pairs."""
    history = []
    for user, assistant in pairs:
        history += [Message.user([user]), Message.assistant([assistant])]
    return history


def shape(messages):
    return [(m.role, m.contents) for m in messages]


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING)
    return caplog


def test_package_surface():
    assert package.__all__ == ["PromptBuilder"]
    assert PromptBuilder.__module__ == "ravu_inference.prompt_builder.prompt_builder"


@pytest.mark.parametrize("system,user", [("", ""), (None, None), ("", None)])
def test_one_template_is_required(system, user):
    with pytest.raises(ValueError, match=r"^At least one of `system_template` or `user_template` must be provided\.$"):
        PromptBuilder(system, user, use_jinja=True, jinja_env="invalid")


def test_construction_state():
    defaults = {"tone": "calm"}
    builder = PromptBuilder("Be {tone}.", "{query}", defaults)
    assert builder.key_defaults is defaults and builder.strategy.key_defaults is defaults
    assert isinstance(builder.strategy, StringFormatStrategy)
    assert builder.prompt_key_set == {"tone", "query"}
    assert builder.history_formatter == HistoryFormatter()
    builder.user_template = "{other}"
    assert builder.prompt_key_set == {"tone", "query"}


ATTACHMENT = Attachment.from_bytes(PNG)
HISTORY = turns(("hi", "hello"))


@pytest.mark.parametrize("system,user,history,extra,expected", [
    ("", "{query}", None, None, [(MessageRole.USER, ["q"])]),
    ("Sys {query}", "", None, [ATTACHMENT], [(MessageRole.SYSTEM, ["Sys q"])]),
    ("Sys", "", HISTORY, None, [(MessageRole.SYSTEM, ["Sys"])] + shape(HISTORY)),
    ("Sys", "U {query}", HISTORY, [ATTACHMENT, "more"],
     [(MessageRole.SYSTEM, ["Sys"])] + shape(HISTORY) + [(MessageRole.USER, ["U q", ATTACHMENT, "more"])]),
    ("", "U", [], [ATTACHMENT], [(MessageRole.USER, ["U", ATTACHMENT])]),
])
def test_message_list(system, user, history, extra, expected):
    builder = PromptBuilder(system, user)
    kwargs = {"query": "q"} if "query" in builder.prompt_key_set else {}
    assert shape(builder.format(history, extra, **kwargs)) == expected


def test_messages_are_built_by_the_message_factories():
    out = PromptBuilder("S", "U").format()
    assert [type(m) for m in out] == [Message, Message] and out[0].metadata == {}


def test_empty_render_still_gives_its_message():
    assert shape(PromptBuilder("{x}", "").format(x="")) == [(MessageRole.SYSTEM, [""])]


def test_defaults_fill_keys_and_calls_win():
    builder = PromptBuilder(user_template="{a} {b}", key_defaults={"a": "A", "b": "B"})
    assert builder.format()[0].contents == ["A B"]
    assert builder.format(b="given")[0].contents == ["A given"]


def test_missing_keys_are_named_in_set_notation():
    builder = PromptBuilder("{b} {a}", "{c}", {"c": "C"})
    with pytest.raises(ValueError) as info:
        builder.format(history=("not", "a list"))  # variables are checked first
    assert str(info.value) == "Missing required keys: {'a', 'b'}"


def test_extra_keys_are_warned_about_on_every_call(warnings):
    builder = PromptBuilder(user_template="{q}", key_defaults={"unused": "x"})
    builder.format(q="1", extra="2")
    builder.format(q="1")
    texts = [r.getMessage() for r in warnings.records if r.name == "PromptBuilder"]
    assert texts == ["Ignoring extra keys: {'extra', 'unused'}", "Ignoring extra keys: {'unused'}"]


def test_subclass_logs_under_its_name(warnings):
    class MyBuilder(PromptBuilder):
        pass

    MyBuilder(user_template="U").format(extra=1)
    assert [r.name for r in warnings.records] == ["MyBuilder"]


def test_history_and_extra_contents_keywords_bind_to_their_arguments():
    builder = PromptBuilder(user_template="{history}", key_defaults={"history": "H"})
    out = builder.format(history=None, extra_contents=["x"])
    assert shape(out) == [(MessageRole.USER, ["H", "x"])]


def test_variables_mapping_is_not_modified():
    variables = {"q": "1"}
    PromptBuilder(user_template="{q}").format(**variables)
    assert variables == {"q": "1"}


@pytest.mark.parametrize("history,message", [
    (tuple(HISTORY), "History must be a list. Invalid history: "),
    (HISTORY[:1], "History must contain an even number of messages. Invalid history: "),
    (HISTORY[::-1], "History roles must alternate between user and assistant messages. Invalid history: "),
    ([Message.system(["s"]), HISTORY[1]], "History roles must alternate between user and assistant messages. Invalid history: "),
    (HISTORY + [HISTORY[0], HISTORY[0]], "History roles must alternate between user and assistant messages. Invalid history: "),
])
def test_invalid_history(history, message):
    with pytest.raises(ValueError) as info:
        PromptBuilder(user_template="U").format(history)
    assert str(info.value) == message + str(history)


def test_history_text_in_errors_is_bounded():
    history = turns(*[("u" * 500, "a" * 500)] * 20)[:-1]
    with pytest.raises(ValueError) as info:
        PromptBuilder(user_template="U").format(history)
    text = str(info.value)
    prefix = "History must contain an even number of messages. Invalid history: "
    assert text.startswith(prefix + str(history)[:100]) and text.endswith("...")
    assert len(text) < len(prefix) + 1100


def test_history_formatter_from_mapping_wraps_user_texts():
    builder = PromptBuilder(user_template="U", history_formatter={"prefix_user_message": "<",
                                                                  "suffix_user_message": ">"})
    out = builder.format(turns(("hi", "hello")))
    assert shape(out[:2]) == [(MessageRole.USER, ["<hi>"]), (MessageRole.ASSISTANT, ["hello"])]


def test_jinja_strategy_takes_the_environment():
    builder = PromptBuilder("{% if formal %}Dear {name}{% else %}Hi {name}{% endif %}", use_jinja=True,
                            key_defaults={"formal": False})
    assert isinstance(builder.strategy, JinjaFormatStrategy)
    assert builder.prompt_key_set == {"formal", "name"}
    assert builder.format(name="Ann")[0].contents == ["Hi Ann"]
    double = PromptBuilder(user_template="{{ name }}", use_jinja=True, jinja_env="jinja_default")
    assert double.format(name="Ann")[0].contents == ["Ann"]
    with pytest.raises(ValueError, match="^Invalid Jinja environment: "):
        PromptBuilder("S", use_jinja=True, jinja_env=object())


def test_jinja_env_is_ignored_without_jinja():
    builder = PromptBuilder("S {x}", jinja_env=object())
    assert builder.format(x="1")[0].contents == ["S 1"]


def test_strategy_failures_reach_the_caller():
    with pytest.raises(ValueError, match="^Template contains dangerous pattern: "):
        PromptBuilder("import os", use_jinja=True).format()
