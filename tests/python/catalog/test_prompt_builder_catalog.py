"""Named prompt builders from records and CSV files."""

import logging

import pytest

from ravu_inference.catalog.prompt_builder_catalog import PROMPT_BUILDER_REQUIRED_COLUMNS, PromptBuilderCatalog
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.prompt_builder.format_strategy import JinjaFormatStrategy, StringFormatStrategy

BOTH_EMPTY = "^At least one of `system_template` or `user_template` must be provided.$"


def row(name="p", system="S {x}", user="U {query}", kwargs="", **extra):
    return {"name": name, "system": system, "user": user, "kwargs": kwargs, **extra}


def test_required_columns():
    assert PROMPT_BUILDER_REQUIRED_COLUMNS == {"name", "system", "user", "kwargs"}


@pytest.mark.parametrize(
    ("record", "system", "user", "key_defaults", "strategy"),
    [(row(), "S {x}", "U {query}", {}, StringFormatStrategy),
     (row(user=float("nan")), "S {x}", "", {}, StringFormatStrategy),
     (row(system="nan", kwargs="{broken"), "", "U {query}", {}, StringFormatStrategy),
     (row(kwargs='{"key_defaults": {"x": "1"}, "use_jinja": true, "jinja_env": "jinja_default"}'),
      "S {x}", "U {query}", {"x": "1"}, JinjaFormatStrategy),
     (row(kwargs={"key_defaults": {"x": "obj:k"}}), "S {x}", "U {query}", {"x": "obj:k"}, StringFormatStrategy),
     (row(kwargs="{}", name=""), "S {x}", "U {query}", {}, StringFormatStrategy)],
)
def test_builders_from_records(record, system, user, key_defaults, strategy):
    catalog = PromptBuilderCatalog.from_records([record], objects={"k": object()})
    [(name, builder)] = catalog.components.items()
    assert name == record["name"] and isinstance(builder, PromptBuilder)
    assert (builder.system_template, builder.user_template) == (system, user)
    assert builder.key_defaults == key_defaults and isinstance(builder.strategy, strategy)


def test_extra_columns_are_warned_about_and_unused(caplog):
    caplog.set_level(logging.WARNING)
    catalog = PromptBuilderCatalog.from_records([row(notes="n", use_jinja="true")])
    assert not isinstance(catalog.p.strategy, JinjaFormatStrategy)
    [record] = [r for r in caplog.records if r.name == "Catalog"]
    assert record.getMessage() == "Ignoring extra columns: notes, use_jinja"


@pytest.mark.parametrize(
    ("record", "error", "match"),
    [({"name": "p", "system": "", "user": ""}, ValueError, "^Missing required columns: kwargs$"),
     (row(system="", user=""), ValueError, BOTH_EMPTY),
     (row(system="nan", user=float("nan")), ValueError, BOTH_EMPTY),
     (row(kwargs='{"unknown": 1}'), TypeError, "unknown"),
     (row(kwargs='{"system_template": "again"}'), TypeError, "system_template"),
     (row(kwargs="[1, 2]"), ValueError, "^Column 'kwargs' must hold a JSON object, got array.$"),
     (row(kwargs="null"), ValueError, "^Column 'kwargs' must hold a JSON object, got null.$"),
     (row(kwargs=3), ValueError, "^Column 'kwargs' must hold a JSON object, got number.$")],
)
def test_failures_end_the_load(record, error, match):
    with pytest.raises(error, match=match):
        PromptBuilderCatalog.from_records([row(name="fine"), record])


def test_builders_from_csv(tmp_path):
    path = tmp_path / "prompts.csv"
    path.write_text('name,system,user,kwargs\n'
                    'answer,"Answer in {lang}.",{query},"{""key_defaults"": {""lang"": ""English""}}"\n'
                    'summarize,,Summarize: {text},\n', encoding="utf-8")
    catalog = PromptBuilderCatalog.from_csv(path)
    assert list(catalog.components) == ["answer", "summarize"]
    assert catalog.answer.key_defaults == {"lang": "English"} and catalog.answer.system_template == "Answer in {lang}."
    assert catalog.summarize.system_template == "" and catalog.summarize.user_template == "Summarize: {text}"
    assert catalog.summarize.format(text="t")[0].contents == ["Summarize: t"]
