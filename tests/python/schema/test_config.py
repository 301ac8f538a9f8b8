import weakref

import pydantic
import pytest

import ravu_inference.schema.config as config_module
from ravu_inference.client_management import ClientManager
from ravu_inference.schema import (
    AutoUploadConfig,
    ClientConfig,
    ClientLifecycle,
    ModelProvider,
    PromptSelectionConfig,
    ThinkingConfig,
    TruncateSide,
    TruncationConfig,
)

OWNERSHIP = (
    "client_config with an injected `http_client` or `manager` requires "
    "lifecycle=ClientLifecycle.PERSISTENT; ephemeral ownership would close a client it does not own."
)


def test_client_config_defaults():
    config = ClientConfig()
    assert (config.lifecycle, config.http_client, config.manager) == (ClientLifecycle.EPHEMERAL, None, None)


@pytest.mark.parametrize("fields", [
    {"manager": "MANAGER"},
    {"http_client": object()},
    {"lifecycle": "ephemeral", "http_client": object(), "manager": "MANAGER"},
    {"lifecycle": ClientLifecycle.EPHEMERAL, "manager": "MANAGER"},
])
def test_injected_client_or_manager_requires_persistent(fields):
    if fields.get("manager") == "MANAGER":
        fields = {**fields, "manager": ClientManager()}
    with pytest.raises(ValueError, match="ephemeral ownership") as info:
        ClientConfig(**fields)
    assert info.value.errors()[0]["ctx"]["error"].args[0] == OWNERSHIP


@pytest.mark.parametrize("lifecycle", ["persistent", ClientLifecycle.PERSISTENT])
def test_persistent_accepts_injected_objects_as_given(lifecycle):
    manager, http_client = ClientManager(), {"unhashable": []}
    config = ClientConfig(lifecycle=lifecycle, http_client=http_client, manager=manager)
    assert config.lifecycle is ClientLifecycle.PERSISTENT
    assert config.http_client is http_client and config.manager is manager
    assert hash(config) == id(config)
    assert ClientConfig(lifecycle=lifecycle).manager is None


@pytest.mark.parametrize("fields", [
    {"lifecycle": "forever"},
    {"lifecycle": "persistent", "manager": object()},
    {"lifecycle": "persistent", "extra": 1},
])
def test_client_config_rejects_bad_fields(fields):
    with pytest.raises(pydantic.ValidationError):
        ClientConfig(**fields)


def test_client_config_identity():
    a, b = ClientConfig(lifecycle="persistent"), ClientConfig(lifecycle="persistent")
    assert a == a and not (a != a)
    assert a != b and not (a == b)
    assert len({a, b}) == 2
    assert a != {"lifecycle": "persistent", "http_client": None, "manager": None}
    assert a != None  # noqa: E711
    assert a.model_copy() != a
    assert weakref.ref(a)() is a


def test_client_config_validation_keeps_instances_and_builds_from_mappings():
    config = ClientConfig(lifecycle="persistent")
    assert ClientConfig.model_validate(config) is config
    data = {"lifecycle": "persistent"}
    assert ClientConfig.model_validate(data) != ClientConfig.model_validate(data)


def test_client_config_is_frozen():
    config = ClientConfig()
    with pytest.raises(pydantic.ValidationError):
        config.lifecycle = ClientLifecycle.PERSISTENT
    assert config.lifecycle is ClientLifecycle.EPHEMERAL


def test_ephemeral_ownership_check_is_a_named_validator():
    config = ClientConfig()
    assert config._validate_ephemeral_ownership() is config


@pytest.mark.parametrize("cls,fields,dropped", [
    (AutoUploadConfig, {}, True),
    (PromptSelectionConfig, {}, True),
    (TruncationConfig, {"max_length": 3}, True),
    (ThinkingConfig, {}, False),
    (ClientConfig, {}, False),
])
def test_extra_fields(cls, fields, dropped):
    data = {**fields, "surplus": 1}
    if dropped:
        record = cls.model_validate(data)
        assert not hasattr(record, "surplus") and "surplus" not in record.model_dump()
    else:
        with pytest.raises(pydantic.ValidationError):
            cls.model_validate(data)


@pytest.mark.parametrize("cls,fields", [
    (AutoUploadConfig, {"max_concurrency": 0}),
    (ThinkingConfig, {"effort": ""}),
    (ThinkingConfig, {"kwargs": {1: "x"}}),
    (PromptSelectionConfig, {"default_prompt_name": "   "}),
    (PromptSelectionConfig, {"provider_prompt_names": {"no-such-provider": "p"}}),
    (PromptSelectionConfig, {"model_id_prompt_names": {"openai/gpt": " "}}),
    (PromptSelectionConfig, {"model_id_prompt_names": {1: "p"}}),
    (TruncationConfig, {}),
    (TruncationConfig, {"max_length": 0}),
    (TruncationConfig, {"max_length": 5, "truncate_side": "right"}),
])
def test_bad_values_fail(cls, fields):
    with pytest.raises(pydantic.ValidationError):
        cls(**fields)


def test_record_values_and_defaults():
    assert AutoUploadConfig(max_concurrency=1).max_concurrency == 1
    assert (AutoUploadConfig().enabled, AutoUploadConfig().max_concurrency) == (True, 8)
    assert ThinkingConfig(effort=" ").effort == " "
    assert TruncationConfig(max_length=1).truncate_side is TruncateSide.RIGHT
    assert TruncationConfig(max_length=1, truncate_side=None).truncate_side is None
    assert TruncationConfig(max_length=1, truncate_side="LEFT").truncate_side is TruncateSide.LEFT

    selection = PromptSelectionConfig(
        model_id_prompt_names={" openai/gpt ": "  chat  "},
        provider_prompt_names={"openai": "p", ModelProvider.ANTHROPIC: "q"},
        default_prompt_name="  word  ",
    )
    assert selection.model_id_prompt_names == {" openai/gpt ": "chat"}
    keys = list(selection.provider_prompt_names)
    assert keys == [ModelProvider.OPENAI, ModelProvider.ANTHROPIC]
    assert all(type(k) is ModelProvider for k in keys)
    assert selection.default_prompt_name == "word"


def test_mapping_defaults_are_not_shared():
    first, second = ThinkingConfig(), ThinkingConfig()
    first.kwargs["budget"] = 10
    assert second.kwargs == {} and ThinkingConfig().kwargs == {}
    a, b = PromptSelectionConfig(), PromptSelectionConfig()
    a.provider_prompt_names[ModelProvider.OPENAI] = "x"
    assert b.provider_prompt_names == {}


@pytest.mark.parametrize("record,field,value", [
    (AutoUploadConfig(), "max_concurrency", 0),
    (TruncationConfig(max_length=2), "max_length", 0),
    (ThinkingConfig(), "effort", ""),
    (PromptSelectionConfig(), "default_prompt_name", " "),
])
def test_assignment_is_validated(record, field, value):
    before = getattr(record, field)
    with pytest.raises(pydantic.ValidationError):
        setattr(record, field, value)
    assert getattr(record, field) == before


def test_assignment_stores_validated_value():
    record = PromptSelectionConfig()
    record.default_prompt_name = "  name "
    assert record.default_prompt_name == "name"


def test_prompt_builder_name_stays_in_its_module():
    import ravu_inference.schema as schema

    adapter = pydantic.TypeAdapter(config_module.PromptBuilderName)
    assert adapter.validate_python("  x ") == "x"
    assert not hasattr(schema, "PromptBuilderName")
