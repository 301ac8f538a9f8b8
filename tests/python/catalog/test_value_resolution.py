"""How model id, credentials and configuration cells are resolved against the environment
and the caller's objects."""

import copy
import enum
import logging

import pydantic
import pytest
from ravu_core.retry import RetryConfig

from ravu_inference.catalog.lm_invoker_catalog import (
    CONFIG_SCHEMA_MAP, MODEL_ID_ENV_VAR_REGEX_PATTERN, KeywordPrefix, LMInvokerCatalog)
from ravu_inference.schema import ClientConfig, ContentPolicy, ThinkingConfig
from ravu_inference.schema.enums import ClientLifecycle

C = LMInvokerCatalog
WARNING = "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required."


@pytest.fixture
def env(monkeypatch):
    for name in ("CAT_A", "CAT_B", "CAT_KEY", "CAT_EMPTY", "CAT_LOOP"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("CAT_A", "alpha")
    monkeypatch.setenv("CAT_B", "beta")
    monkeypatch.setenv("CAT_KEY", "sk-from-env")
    monkeypatch.setenv("CAT_EMPTY", "")
    return monkeypatch


@pytest.fixture
def prefix_warnings(caplog):
    caplog.set_level(logging.WARNING, logger="LMInvokerCatalog")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "LMInvokerCatalog"]


def test_constants():
    assert (KeywordPrefix.ENV, KeywordPrefix.RAW, KeywordPrefix.OBJECT) == ("env:", "raw:", "obj:")
    assert not isinstance(KeywordPrefix, enum.EnumMeta)
    assert MODEL_ID_ENV_VAR_REGEX_PATTERN == r"\$\{(.*?)\}"
    assert list(CONFIG_SCHEMA_MAP.items()) == [("client_config", ClientConfig), ("content_policy", ContentPolicy),
                                               ("retry_config", RetryConfig), ("thinking", ThinkingConfig)]


# --- model ids ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("model_id", "expected"),
    [("openai/gpt-5-nano", "openai/gpt-5-nano"),
     ("", ""),
     (float("nan"), ""),
     ("azure-openai/${CAT_A}/${CAT_B}", "azure-openai/alpha/beta"),
     ("x/${CAT_A}-${CAT_A}", "x/alpha-alpha"),
     ("x/${CAT_EMPTY}m", "x/m"),
     ("x/$CAT_A/${CAT_A", "x/$CAT_A/${CAT_A"),
     ("x/${CAT_LOOP}", "x/${CAT_A}")],
)
def test_model_id_placeholders(env, model_id, expected):
    env.setenv("CAT_LOOP", "${CAT_A}")  # a value is never filled again
    assert C._load_model_id({"model_id": model_id}) == expected


@pytest.mark.parametrize(("model_id", "names"),
                         [("azure-openai/${CAT_A}/${CAT_NO_1}", ["CAT_NO_1"]),
                          ("${CAT_NO_2}/${CAT_NO_1}:${CAT_NO_2}", ["CAT_NO_2", "CAT_NO_1"])])
def test_missing_model_id_variables_are_named_together(env, model_id, names):
    with pytest.raises(ValueError) as info:
        C._load_model_id({"model_id": model_id})
    head, _, listed = str(info.value).partition(": ")
    assert head == "Missing environment variable(s)" and sorted(listed.split(", ")) == sorted(names)


def test_environment_is_read_on_every_call(env):
    record = {"model_id": "p/${CAT_A}", "credentials": "env:CAT_A"}
    assert (C._load_model_id(record), C._load_credentials(record)) == ("p/alpha", "alpha")
    env.setenv("CAT_A", "gamma")
    assert (C._load_model_id(record), C._load_credentials(record)) == ("p/gamma", "gamma")


# --- credentials -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("credentials", "expected", "warnings"),
    [("", None, 0), (float("nan"), None, 0), (None, None, 0),
     ("env:CAT_KEY", "sk-from-env", 0),
     ("env:CAT_EMPTY", "", 0),
     ("raw: keep  spaces ", " keep  spaces ", 0),
     ("raw:", "", 0),
     ("raw:env:CAT_KEY:x", "env:CAT_KEY:x", 0),
     ("CAT_KEY", "sk-from-env", 1),
     ('{"api_key": "env:CAT_KEY", "org": "raw:o-1", "project": "CAT_A", "region": "CAT_B"}',
      {"api_key": "sk-from-env", "org": "o-1", "project": "alpha", "region": "beta"}, 2),
     ({"api_key": "env:CAT_KEY", "b": "CAT_B"}, {"api_key": "sk-from-env", "b": "beta"}, 1)],
)
def test_credential_forms(env, prefix_warnings, credentials, expected, warnings):
    assert C._load_credentials({"credentials": credentials}) == expected
    assert prefix_warnings() == [WARNING] * warnings


def test_a_credentials_mapping_is_new_and_keeps_key_order(env):
    given = {"z": "raw:1", "a": "raw:2"}
    resolved = C._load_credentials({"credentials": given})
    assert resolved is not given and list(resolved) == ["z", "a"] and given == {"z": "raw:1", "a": "raw:2"}


@pytest.mark.parametrize(
    ("credentials", "shown"),
    [("env:CAT_NOPE", "CAT_NOPE"),
     ("env: CAT_KEY", " CAT_KEY"),
     ("ENV:CAT_KEY", "ENV:CAT_KEY"),
     ("CAT_NOPE", "CAT_NOPE"),
     ("Env:CAT_KEY", "<value without prefix>"),
     ("sk-proj-Very5ecretPastedKey", "<value without prefix>"),
     ('{"api_key": "sk-proj-Very5ecretPastedKey"}', "<value without prefix>")],
)
def test_missing_credential_variables_never_show_a_value(env, prefix_warnings, credentials, shown):
    with pytest.raises(ValueError) as info:
        C._load_credentials({"credentials": credentials})
    assert str(info.value) == f"Missing environment variable(s): {shown}"
    logged = " ".join(prefix_warnings())
    assert "Very5ecret" not in logged and "Very5ecret" not in str(info.value)


@pytest.mark.parametrize(
    ("credentials", "message"),
    [("12345", "Invalid credentials format: number"), ("[1, 2]", "Invalid credentials format: array"),
     ('"env:CAT_KEY"', "Invalid credentials format: string"), ("true", "Invalid credentials format: boolean"),
     ("null", "Invalid credentials format: null"), (12345, "Invalid credentials format: number"),
     (["env:CAT_KEY"], "Invalid credentials format: array"),
     ({"api_key": 98765}, "Credentials value 'api_key' must be text, got number."),
     ('{"api_key": {"nested": "raw:x"}}', "Credentials value 'api_key' must be text, got object.")],
)
def test_invalid_credentials(env, credentials, message):
    with pytest.raises(ValueError) as info:
        C._load_credentials({"credentials": credentials})
    assert str(info.value) == message
    assert "98765" not in str(info.value) and "12345" not in str(info.value)


# --- configuration and object references -----------------------------------------------


def test_sections_become_records_and_other_keys_stay_mappings(env):
    config = C._load_config({"config": (
        '{"thinking": {"enabled": true, "kwargs": {"effort": "high"}}, "client_config": {"lifecycle": "persistent"},'
        ' "content_policy": {}, "retry_config": {"max_retries": 2}, "default_hyperparameters": {"temperature": 0}}')})
    assert list(config) == ["thinking", "client_config", "content_policy", "retry_config", "default_hyperparameters"]
    assert config["thinking"] == ThinkingConfig(enabled=True, kwargs={"effort": "high"})
    assert config["client_config"].lifecycle is ClientLifecycle.PERSISTENT
    assert isinstance(config["content_policy"], ContentPolicy)
    assert config["retry_config"].max_retries == 2
    assert config["default_hyperparameters"] == {"temperature": 0}


@pytest.mark.parametrize("cell", ["", "{not json", float("nan"), None])
def test_empty_or_unparsable_config(cell):
    assert C._load_config({"config": cell}) == {}


@pytest.mark.parametrize(("cell", "kind"), [("[1]", "array"), ('"x"', "string"), ("3", "number"),
                                            ("false", "boolean"), ("null", "null"), (["obj:k"], "array"),
                                            (7, "number")])
def test_config_that_is_not_an_object(cell, kind):
    with pytest.raises(ValueError, match=f"^Column 'config' must hold a JSON object, got {kind}.$"):
        C._load_config({"config": cell}, {"k": 1})


def test_invalid_sections_raise_the_records_error():
    with pytest.raises(pydantic.ValidationError):
        C._load_config({"config": '{"thinking": {"bogus": 1}}'})


def test_references_at_any_depth_are_the_registered_objects():
    translator, client, nothing = [lambda error: None], object(), None
    objects = {"tr": translator, "client": client, "none": nothing}
    record = {"config": {"retry_config": {"max_retries": 1, "error_translators": "obj:tr"},
                         "default_hyperparameters": {"a": ["obj:client", {"b": "obj:none"}, "obj-not"]},
                         "top": "obj:client", "kept": ("obj:client",)}}
    before = copy.deepcopy(record)
    config = C._load_config(record, objects)
    assert config["retry_config"].error_translators == translator  # pydantic copies the list
    hyper = config["default_hyperparameters"]
    assert hyper["a"][0] is client and hyper["a"][1] == {"b": None} and hyper["a"][2] == "obj-not"
    assert config["top"] is client and config["kept"] == ("obj:client",)
    assert record == before and hyper is not record["config"]["default_hyperparameters"]


def test_a_whole_registered_record_passes_unchanged():
    retry = RetryConfig(max_retries=5)
    assert C._load_config({"config": '{"retry_config": "obj:retry"}'}, {"retry": retry})["retry_config"] is retry


@pytest.mark.parametrize(
    ("config", "objects", "keys"),
    [('{"a": "obj:x", "b": {"c": ["obj:", "obj:y"]}, "d": "obj:x"}', {"z": 1}, "x, <empty>, y, x"),
     ('{"a": "obj:k"}', None, "k"),
     ('{"a": "obj:k"}', {}, "k")],
)
def test_missing_references_are_listed_in_walk_order(config, objects, keys):
    with pytest.raises(ValueError, match=f"^Missing object reference\\(s\\): {keys}$"):
        C._load_config({"config": config}, objects)


def test_the_reference_walk_on_its_own():
    missing = []
    walked = C._resolve_object_references_recursive({"a": ["obj:q", "obj:p"]}, {"p": 1}, missing)
    assert walked == {"a": ["obj:q", 1]} and missing == ["q"]
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        C._resolve_object_references(loop, {})
    with pytest.raises(TypeError, match="objects"):
        C._resolve_object_references("obj:a", ["a"])


def test_validate_env_vars(env):
    assert C._validate_env_vars({"CAT_A", "CAT_EMPTY"}) is None
    with pytest.raises(ValueError, match="^Missing environment variable\\(s\\): CAT_NOPE$"):
        C._validate_env_vars({"CAT_A", "CAT_NOPE"})


def test_a_mapping_whose_keys_fail_raises_its_own_error():
    from collections.abc import Mapping

    class Broken(Mapping):
        def __getitem__(self, key):
            return "v"

        def __iter__(self):
            return iter(["a"])

        def __len__(self):
            return 1

        def keys(self):
            raise RuntimeError("keys failed")

    with pytest.raises(RuntimeError, match="keys failed"):
        LMInvokerCatalog._load_config({"config": {"x": Broken()}})
    with pytest.raises(RuntimeError, match="keys failed"):
        LMInvokerCatalog._resolve_credentials_dict(Broken())


@pytest.mark.parametrize("value", ["env:", "openai/${}"])
def test_an_empty_variable_name_is_reported_missing(value):
    with pytest.raises(ValueError, match="^Missing environment variable"):
        if value.startswith("env:"):
            LMInvokerCatalog._resolve_credential_value(value)
        else:
            LMInvokerCatalog._load_model_id({"model_id": value})
