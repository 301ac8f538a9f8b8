"""build_dm_invoker and the ravu_inference.dm_invoker surface."""

import logging

import pytest

import ravu_inference.dm_invoker as package
from ravu_inference.dm_invoker import OpenAIDMInvoker, OpenRouterDMInvoker, TypeSafeDMInvoker, build_dm_invoker
from ravu_inference.dm_invoker.build_dm_invoker import PROVIDER_TO_DM_INVOKER_MAP
from ravu_inference.dm_invoker.dm_invoker import BaseDMInvoker
from ravu_inference.schema import ModelId, ModelProvider


def test_package_surface():
    assert package.__all__ == ["OpenAIDMInvoker", "OpenRouterDMInvoker", "TypeSafeDMInvoker", "build_dm_invoker"]
    assert package.__doc__.startswith("[BETA]") and not hasattr(package, "BaseDMInvoker")
    assert list(PROVIDER_TO_DM_INVOKER_MAP.items()) == [
        (ModelProvider.OPENAI, OpenAIDMInvoker), (ModelProvider.OPENROUTER, OpenRouterDMInvoker),
        (ModelProvider.TYPESAFE, TypeSafeDMInvoker)]
    assert all(issubclass(cls, BaseDMInvoker) for cls in PROVIDER_TO_DM_INVOKER_MAP.values())
    from ravu_inference.dm_invoker import schema
    from ravu_inference.dm_invoker.schema import openai, openrouter, typesafe  # noqa: F401

    assert schema.__doc__.startswith("Modules concerning the decision model invoker schemas")


@pytest.mark.parametrize("model_id,cls,name", [
    ("typesafe/model-a", TypeSafeDMInvoker, "model-a"),
    ("openrouter/vendor-x/model-b", OpenRouterDMInvoker, "vendor-x/model-b"),
    ("openai/gpt-6-luna", OpenAIDMInvoker, "gpt-6-luna"),
    (ModelId(provider=ModelProvider.TYPESAFE, name="jev"), TypeSafeDMInvoker, "jev"),
])
def test_ids_build_their_invoker(no_keys, model_id, cls, name):
    inv = build_dm_invoker(model_id, "key-1", {"model_name": "ignored"})
    assert type(inv) is cls and inv.model_name == name and inv.client_kwargs["api_key"] == "key-1"


def test_text_credentials_replace_a_configured_key(no_keys, caplog):
    caplog.set_level(logging.INFO)
    inv = build_dm_invoker("typesafe/jev", "the-key", {"api_key": "config-key", "client_config": {},
                                                      "model_kwargs": {"headers": {"Authorization": "Bearer s3cr3t"}}})
    assert inv.client_kwargs["api_key"] == "the-key"
    [line] = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Building")]
    assert line.startswith("Building 'TypeSafeDMInvoker' with the following config:\n")
    for secret in ("the-key", "config-key", "s3cr3t", "client_config"):
        assert secret not in line


def test_refusals(no_keys):
    with pytest.raises(ValueError) as raised:
        build_dm_invoker("anthropic/claude", "k")
    assert str(raised.value).splitlines()[-4:] == [
        "Valid providers include:", "- 'openai'", "- 'openrouter'", "- 'typesafe'"]
    with pytest.raises(ValueError, match="Expected 'provider/model-name'"):
        build_dm_invoker("no-slash", "k")
    with pytest.raises(ValueError, match="Credentials given as a mapping are not supported"):
        build_dm_invoker("typesafe/jev", {"api_key": "k"})
    with pytest.raises(ValueError, match=r"model_kwargs=\{\"base_url\": \.\.\.\}"):
        build_dm_invoker("openai/https://example.test/v1:gpt-6-luna", "k")
    with pytest.raises(TypeError, match="base_url"):
        build_dm_invoker("typesafe/jev", "k", {"base_url": "x"})
    no_keys.setenv("TYPESAFE_API_KEY", "env-key")
    assert build_dm_invoker("typesafe/jev").client_kwargs["api_key"] == "env-key"


@pytest.mark.parametrize("model_id", ["openai/http://127.0.0.1:9/v1", "openrouter/http://127.0.0.1:9:m"])
def test_an_id_holding_an_address_is_refused_as_for_every_builder(model_id):
    with pytest.raises(ValueError, match="^Invalid format: "):
        build_dm_invoker(model_id, "key")
