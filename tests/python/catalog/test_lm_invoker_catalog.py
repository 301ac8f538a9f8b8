"""Named LM invokers from records and CSV files, and the prompt builders attached to them.
Invokers are only constructed: no request is made."""

import logging

import pydantic
import pytest

from ravu_inference.catalog import LMInvokerCatalog, PromptBuilderCatalog
from ravu_inference.catalog.lm_invoker_catalog import LM_INVOKER_OPTIONAL_COLUMNS, LM_INVOKER_REQUIRED_COLUMNS
from ravu_inference.lm_invoker import AnthropicLMInvoker, OpenAILMInvoker
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy
from ravu_inference.schema import ClientConfig, PromptSelectionConfig, ThinkingConfig
from ravu_inference.schema.enums import ClientLifecycle

BOTH_EMPTY = "^At least one of `system_template` or `user_template` must be provided.$"


@pytest.fixture(autouse=True)
def env(monkeypatch):
    monkeypatch.setenv("CAT_OPENAI_KEY", "sk-cat-env")
    monkeypatch.delenv("CAT_UNSET", raising=False)
    return monkeypatch


def inv(name="qa", model_id="openai/gpt-5-nano", credentials="env:CAT_OPENAI_KEY", config="", **optional):
    return {"name": name, "model_id": model_id, "credentials": credentials, "config": config, **optional}


def builder_of(invoker):
    return invoker.prompt.prompt_builder


def test_columns():
    assert LM_INVOKER_REQUIRED_COLUMNS == {"name", "model_id", "credentials", "config"}
    assert LM_INVOKER_OPTIONAL_COLUMNS == {"system_template", "user_template", "prompt_builder_kwargs",
                                           "prompt_builder_name"}


def test_a_plain_record_gives_an_invoker_without_a_prompt():
    nan = float("nan")
    catalog = LMInvokerCatalog.from_records([inv(system_template=nan, user_template="nan", prompt_builder_kwargs="{}",
                                                 prompt_builder_name="")])
    invoker = catalog.qa
    assert isinstance(invoker, OpenAILMInvoker) and invoker.model_id == "openai/gpt-5-nano"
    assert invoker.client_kwargs["api_key"] == "sk-cat-env"
    assert builder_of(invoker) is None and catalog.prompt_builder_names == {}


@pytest.mark.parametrize(
    ("optional", "system", "user", "jinja"),
    [({"system_template": "Be brief."}, "Be brief.", "", False),
     ({"user_template": "{query}", "prompt_builder_kwargs": '{"use_jinja": true}'}, "", "{query}", True),
     ({"user_template": "{query}", "prompt_builder_kwargs": {"key_defaults": {"query": "obj:k"}}}, "", "{query}",
      False)],
)
def test_inline_prompts(optional, system, user, jinja):
    catalog = LMInvokerCatalog.from_records([inv(**optional)], objects={"k": object()})
    builder = builder_of(catalog.qa)
    assert (builder.system_template, builder.user_template) == (system, user)
    assert isinstance(builder.strategy, JinjaFormatStrategy) is jinja
    if "key_defaults" in str(optional):
        assert builder.key_defaults == {"query": "obj:k"}  # never resolved


def test_configuration_with_sections_and_references():
    client_config = ClientConfig(lifecycle=ClientLifecycle.PERSISTENT)
    catalog = LMInvokerCatalog.from_records(
        [inv(config='{"client_config": "obj:cc", "thinking": {"enabled": true, "effort": "low"}}')],
        objects={"cc": client_config})
    assert catalog.qa.client_config is client_config
    assert catalog.qa.thinking == ThinkingConfig(enabled=True, effort="low")


def test_explicit_names_are_kept_hidden_from_dumps_and_reprs():
    catalog = LMInvokerCatalog.from_records([inv(prompt_builder_name="answer"), inv(name="b")])
    assert catalog.prompt_builder_names == {"qa": "answer"} and builder_of(catalog.qa) is None
    assert list(catalog.model_dump()) == ["components"]
    assert "prompt_builder_names" not in repr(catalog) and "answer" not in repr(catalog)
    assert "sk-cat-env" not in repr(catalog) and "sk-cat-env" not in str(catalog)


def test_repeated_names_take_the_later_record_whole(caplog):
    caplog.set_level(logging.WARNING, logger="Catalog")
    catalog = LMInvokerCatalog.from_records([
        inv("a", prompt_builder_name="first"), inv("b", prompt_builder_name="kept"), inv("c", prompt_builder_name="x"),
        inv("a", model_id="openai/gpt-5-mini", prompt_builder_name="second"), inv("c")])
    assert list(catalog.components) == ["a", "b", "c"] and catalog.a.model_id == "openai/gpt-5-mini"
    assert catalog.prompt_builder_names == {"a": "second", "b": "kept"}
    assert [r.getMessage() for r in caplog.records if r.name == "Catalog"] == [
        "Duplicate component name 'a': the later record replaces the earlier one.",
        "Duplicate component name 'c': the later record replaces the earlier one."]


@pytest.mark.parametrize(
    ("record", "error", "match"),
    [({"name": "qa", "model_id": "openai/gpt-5-nano", "config": ""}, ValueError,
      "^Missing required columns: credentials$"),
     (inv(model_id="openai/${CAT_UNSET}", credentials="env:CAT_UNSET2", config='{"a": "obj:x"}'), ValueError,
      r"^Missing environment variable\(s\): CAT_UNSET$"),
     (inv(credentials="env:CAT_UNSET", config='{"a": "obj:x"}'), ValueError,
      r"^Missing environment variable\(s\): CAT_UNSET$"),
     (inv(credentials="[1]", config='{"a": "obj:x"}'), ValueError, "^Invalid credentials format: array$"),
     (inv(config='{"a": "obj:x"}', model_id="nowhere/m"), ValueError, r"^Missing object reference\(s\): x$"),
     (inv(config="[]", model_id="nowhere/m"), ValueError, "^Column 'config' must hold a JSON object, got array.$"),
     (inv(model_id="nowhere/m", user_template="{q}", prompt_builder_name="p"), ValueError, "nowhere"),
     (inv(user_template="{q}", prompt_builder_name="p"), ValueError,
      "^Invoker record 'qa' cannot combine prompt_builder_name with inline prompt input.$"),
     (inv(prompt_builder_kwargs='{"key_defaults": {}}'), ValueError, BOTH_EMPTY),
     (inv(prompt_builder_kwargs="[1]", prompt_builder_name="p"), ValueError,
      "^Column 'prompt_builder_kwargs' must hold a JSON object, got array.$"),
     (inv(prompt_builder_kwargs="null"), ValueError,
      "^Column 'prompt_builder_kwargs' must hold a JSON object, got null.$"),
     (inv(user_template="{q}", prompt_builder_kwargs='{"bogus": 1}'), TypeError, "bogus"),
     (inv(user_template="{q}", prompt_builder_kwargs='{"user_template": "x"}'), TypeError, "user_template"),
     (inv(prompt_builder_name=5), pydantic.ValidationError, "prompt_builder_names")],
)
def test_failures_in_their_order(record, error, match):
    with pytest.raises(error, match=match):
        LMInvokerCatalog.from_records([inv("fine"), record])


def test_invokers_from_csv(tmp_path):
    path = tmp_path / "invokers.csv"
    path.write_text(
        "name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs,prompt_builder_name\n"
        'fast,openai/gpt-5-nano,env:CAT_OPENAI_KEY,"{""thinking"": {""enabled"": false}}",,{query},,\n'
        "claude,anthropic/claude-sonnet-4,raw:sk-ant-x,,,,,answer\n", encoding="utf-8")
    catalog = LMInvokerCatalog.from_csv(path)
    assert isinstance(catalog.fast, OpenAILMInvoker) and builder_of(catalog.fast).user_template == "{query}"
    assert catalog.fast.thinking == ThinkingConfig(enabled=False)
    assert isinstance(catalog.claude, AnthropicLMInvoker) and catalog.prompt_builder_names == {"claude": "answer"}


# --- prompt selection -------------------------------------------------------------------


@pytest.fixture
def prompts():
    return PromptBuilderCatalog.from_records(
        [{"name": n, "system": f"System {n}", "user": "{query}", "kwargs": ""} for n in ("a", "b", "c", "d", "e")])


@pytest.fixture
def invokers():
    return LMInvokerCatalog.from_records([
        inv("explicit", model_id="openai/gpt-5-mini", prompt_builder_name="a"),
        inv("by_model", model_id="openai/gpt-5-mini"),
        inv("by_provider", model_id="openai/gpt-4.1"),
        inv("other", model_id="anthropic/claude-sonnet-4", credentials="raw:sk-ant-x"),
        inv("inline", model_id="openai/gpt-5-mini", system_template="Own"),
    ])


def chosen(invokers, prompts):
    by_builder = {id(b): n for n, b in prompts.components.items()}
    return {name: by_builder.get(id(builder_of(i)), builder_of(i) and builder_of(i).system_template)
            for name, i in invokers.components.items()}


SELECTION = {"model_id_prompt_names": {"openai/gpt-5-mini": "b", "openai/unused": "e"},
             "provider_prompt_names": {"openai": "c"}, "default_prompt_name": "d"}


@pytest.mark.parametrize("selection", [
    SELECTION,
    PromptSelectionConfig(**SELECTION),
    {"model_id_prompt_names": {"openai/gpt-5-mini": " b "}, "provider_prompt_names": {"openai": "c\t"},
     "default_prompt_name": " d"},
])
def test_precedence(invokers, prompts, selection):
    held = invokers.by_model
    assert invokers.apply_prompt_selection(prompts, selection) is invokers
    assert chosen(invokers, prompts) == {"explicit": "a", "by_model": "b", "by_provider": "c", "other": "d",
                                         "inline": "Own"}
    assert builder_of(held) is prompts.b  # the very builder object, seen by every holder


def test_without_a_selection_only_explicit_names_apply(invokers, prompts):
    invokers.apply_prompt_selection(prompts)
    assert chosen(invokers, prompts) == {"explicit": "a", "by_model": None, "by_provider": None, "other": None,
                                         "inline": "Own"}


def test_shared_builders_and_a_second_call(invokers, prompts):
    invokers.apply_prompt_selection(prompts, {"provider_prompt_names": {"openai": "c"}})
    assert builder_of(invokers.by_model) is builder_of(invokers.by_provider) is prompts.c
    invokers.apply_prompt_selection(prompts, {"default_prompt_name": "e", "provider_prompt_names": {"openai": "b"}})
    assert chosen(invokers, prompts) == {"explicit": "a", "by_model": "c", "by_provider": "c", "other": "e",
                                         "inline": "Own"}


@pytest.mark.parametrize(
    ("selection", "error", "match"),
    [({"default_prompt_name": "zz"}, ValueError, r"^Missing prompt builder names: \['zz'\]$"),
     ({"model_id_prompt_names": {"nobody/m": "y"}, "default_prompt_name": "x"}, ValueError,
      r"^Missing prompt builder names: \['x', 'y'\]$"),
     ({"provider_prompt_names": {"no-such-provider": "a"}}, pydantic.ValidationError, "no-such-provider"),
     ({"default_prompt_name": "   "}, pydantic.ValidationError, "default_prompt_name")],
)
def test_a_failed_check_changes_nothing(invokers, prompts, selection, error, match):
    with pytest.raises(error, match=match):
        invokers.apply_prompt_selection(prompts, selection)
    assert chosen(invokers, prompts) == {"explicit": None, "by_model": None, "by_provider": None, "other": None,
                                         "inline": "Own"}


def test_explicit_names_are_compared_as_written(prompts):
    catalog = LMInvokerCatalog.from_records([inv(prompt_builder_name="a ")])
    with pytest.raises(ValueError, match=r"^Missing prompt builder names: \['a '\]$"):
        catalog.apply_prompt_selection(prompts)
