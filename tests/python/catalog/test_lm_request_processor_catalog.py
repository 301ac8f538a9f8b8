"""Named LM request processors from records and CSV files. Invokers are only constructed."""

import logging

import pydantic
import pytest

from ravu_inference.catalog import LMRequestProcessorCatalog
from ravu_inference.catalog.lm_request_processor_catalog import LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS
from ravu_inference.lm_invoker import OpenAILMInvoker
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy
from ravu_inference.request_processor import LMRequestProcessor

BOTH_EMPTY = "^At least one of `system_template` or `user_template` must be provided.$"


@pytest.fixture(autouse=True)
def env(monkeypatch):
    monkeypatch.setenv("CAT_OPENAI_KEY", "sk-cat-env")
    monkeypatch.setenv("CAT_MODEL", "gpt-5-nano")
    monkeypatch.delenv("CAT_UNSET", raising=False)


def rp(name="answer", model_id="openai/gpt-5-nano", credentials="env:CAT_OPENAI_KEY", config="",
       system_template="", user_template="{query}", prompt_builder_kwargs="", **extra):
    return {"name": name, "model_id": model_id, "credentials": credentials, "config": config,
            "system_template": system_template, "user_template": user_template,
            "prompt_builder_kwargs": prompt_builder_kwargs, **extra}


def test_columns():
    assert LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS == {"name", "model_id", "credentials", "config", "system_template",
                                                     "user_template", "prompt_builder_kwargs"}


@pytest.mark.parametrize(("credentials", "key"), [("env:CAT_OPENAI_KEY", "sk-cat-env"), ("", None)])  # None: the provider reads its own variable
def test_a_processor_pairs_the_prompt_with_the_invoker(credentials, key):
    catalog = LMRequestProcessorCatalog.from_records([rp(credentials=credentials, model_id="openai/${CAT_MODEL}")])
    processor = catalog.answer
    assert isinstance(processor, LMRequestProcessor)
    builder, invoker = processor.prompt_builder, processor.lm_invoker
    assert (builder.system_template, builder.user_template) == ("", "{query}")
    assert isinstance(invoker, OpenAILMInvoker) and invoker.model_id == "openai/gpt-5-nano"
    assert invoker.client_kwargs["api_key"] == key


def test_prompt_options_are_passed_as_written_and_config_references_resolve():
    marker = object()
    catalog = LMRequestProcessorCatalog.from_records(
        [rp(config='{"tools": "obj:tools"}',
            prompt_builder_kwargs={"key_defaults": {"query": "obj:tools"}, "use_jinja": True,
                                   "jinja_env": "jinja_default",
                                   "history_formatter": {"prefix_user_message": "<"}})],
        objects={"tools": [], "unused": marker})
    builder = catalog.answer.prompt_builder
    assert builder.key_defaults == {"query": "obj:tools"} and isinstance(builder.strategy, JinjaFormatStrategy)
    assert builder.history_formatter.prefix_user_message == "<"
    assert catalog.answer.lm_invoker.tools == []


def test_an_extra_prompt_builder_name_column_is_warned_about(caplog):
    caplog.set_level(logging.WARNING, logger="Catalog")
    catalog = LMRequestProcessorCatalog.from_records([rp(prompt_builder_name="other")])
    assert catalog.answer.prompt_builder.user_template == "{query}"
    assert [r.getMessage() for r in caplog.records if r.name == "Catalog"] == [
        "Ignoring extra columns: prompt_builder_name"]


@pytest.mark.parametrize(
    ("record", "error", "match"),
    [({k: v for k, v in rp().items() if k != "prompt_builder_kwargs"}, ValueError,
      "^Missing required columns: prompt_builder_kwargs$"),
     (rp(model_id="nowhere/${CAT_UNSET}", credentials="env:CAT_UNSET", user_template=""), ValueError,
      r"^Missing environment variable\(s\): CAT_UNSET$"),
     (rp(credentials="CAT_UNSET", config='{"a": "obj:none"}', user_template=""), ValueError,
      r"^Missing environment variable\(s\): CAT_UNSET$"),
     (rp(credentials="7", config='{"a": "obj:none"}'), ValueError, "^Invalid credentials format: number$"),
     (rp(config='{"a": "obj:none"}', user_template="", prompt_builder_kwargs="[1]"), ValueError,
      r"^Missing object reference\(s\): none$"),
     (rp(config='{"thinking": {"bogus": true}}', user_template=""), pydantic.ValidationError, "bogus"),
     (rp(model_id="nowhere/${CAT_MODEL}", prompt_builder_kwargs="[1]", user_template=""), ValueError,
      "^Column 'prompt_builder_kwargs' must hold a JSON object, got array.$"),
     (rp(model_id="nowhere/${CAT_MODEL}", user_template="nan"), ValueError, BOTH_EMPTY),
     (rp(model_id="nowhere/m", prompt_builder_kwargs='{"system_template": "x"}'), TypeError, "system_template"),
     (rp(model_id="nowhere/m"), ValueError, "nowhere")],
)
def test_failures_in_their_order(record, error, match):
    with pytest.raises(error, match=match):
        LMRequestProcessorCatalog.from_records([rp("fine"), record])


def test_processors_from_csv(tmp_path, caplog):
    caplog.set_level(logging.WARNING)
    path = tmp_path / "processors.csv"
    path.write_text(
        "name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs\r\n"
        'qa,openai/${CAT_MODEL},CAT_OPENAI_KEY,,"Answer briefly, in {lang}.",{query},'
        '"{""key_defaults"": {""lang"": ""English""}}"\r\n'
        "chat,openai/gpt-5-mini,raw:sk-raw,not json,,{query},not json\r\n", encoding="utf-8")
    catalog = LMRequestProcessorCatalog.from_csv(path)
    assert list(catalog.components) == ["qa", "chat"]
    assert catalog.qa.prompt_builder.key_defaults == {"lang": "English"}
    assert catalog.qa.prompt_builder.system_template == "Answer briefly, in {lang}."
    assert catalog.qa.lm_invoker.client_kwargs["api_key"] == "sk-cat-env"
    assert catalog.chat.lm_invoker.client_kwargs["api_key"] == "sk-raw"
    warnings = [r.getMessage() for r in caplog.records if r.name == "LMInvokerCatalog"]
    assert warnings == ["Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required."]
    assert "sk-" not in caplog.text
