import logging

import pydantic
import pytest
from ravu_core import RetryConfig

import ravu_inference.em_invoker as package
from fakes.scripted_em_invoker import Scripted, model_id
from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.em_invoker import BaseEMInvoker
from ravu_inference.em_invoker.vector_fuser import AverageVectorFuser, SumVectorFuser
from ravu_inference.exceptions import InvokerErrorTranslator
from ravu_inference.schema import (
    ClientConfig, ClientLifecycle, ContentPolicy, ModelProvider, TruncateSide, TruncationConfig,
    VectorFuserType)


def test_package_layout():
    import ravu_inference.em_invoker.em_invoker as module
    import ravu_inference.em_invoker.schema as schema

    assert package.BaseEMInvoker is module.BaseEMInvoker
    assert schema.__doc__ == (
        "Modules concerning the embedding model invokers schemas used in Gen AI applications.")
    # The package holds only the providers' vocabulary modules.
    entries = {name: value for name, value in vars(schema).items() if not name.startswith("__")}
    assert {"cohere", "google", "jina", "openai", "vllm", "voyage"} <= set(entries)
    assert all(value.__name__ == f"ravu_inference.em_invoker.schema.{name}" for name, value in entries.items())
    assert module.FusionBlueprint == list[int | tuple[int, ...]]


def test_abstract():
    with pytest.raises(TypeError):
        BaseEMInvoker(model_id())

    class NoInvoke(BaseEMInvoker):
        pass

    with pytest.raises(TypeError):
        NoInvoke(model_id())


def test_defaults(make, caplog):
    caplog.set_level(logging.WARNING)
    inv = make()
    assert inv.default_hyperparameters == {}
    assert inv.retry_config.timeout == 30.0
    assert inv.retry_config.error_translators == [inv._translator]
    assert isinstance(inv._translator, InvokerErrorTranslator)
    assert inv.truncation_config is None and inv.vector_fuser is None and inv.content_policy is None
    assert isinstance(inv.client_config, ClientConfig)
    assert inv.client_config.model_dump() == ClientConfig().model_dump()
    assert inv.client_config.lifecycle == ClientLifecycle.EPHEMERAL
    assert inv._logger.name == "Scripted"
    assert inv._model_id == model_id()
    assert caplog.records == []
    assert type(inv)._supported_attachments == set() and type(inv)._mix_modalities is False


def test_identity_properties():
    inv = Scripted(model_id(provider=ModelProvider.AZURE_OPENAI, name="small", path="my-deploy"))
    assert inv.model_id == "azure-openai/my-deploy:small"
    assert inv.model_provider == "azure-openai"
    assert inv.model_name == "small"
    for name in ("model_id", "model_provider", "model_name"):
        with pytest.raises(AttributeError):
            setattr(inv, name, "x")


@pytest.mark.parametrize("given, stored", [(None, {}), ({}, {})])
def test_empty_default_hyperparameters_are_fresh(make, given, stored):
    first, second = make(default_hyperparameters=given), make(default_hyperparameters=given)
    assert first.default_hyperparameters == stored
    assert first.default_hyperparameters is not given
    assert first.default_hyperparameters is not second.default_hyperparameters


def test_default_hyperparameters_kept_by_reference(make):
    given = {"dimensions": 8}
    assert make(default_hyperparameters=given).default_hyperparameters is given
    with pytest.raises(TypeError, match="default_hyperparameters"):
        make(default_hyperparameters=[("a", 1)])


def test_retry_record_copied_with_translator_last(make):
    def caller(error):
        return error

    record = RetryConfig(max_retries=2, error_translators=[caller])
    first, second = make(retry_config=record), make(retry_config=record)
    assert record.error_translators == [caller]
    for inv in (first, second):
        assert inv.retry_config is not record and inv.retry_config.max_retries == 2
        assert inv.retry_config.error_translators == [caller, inv._translator]
    assert first._translator is not second._translator
    assert first._translator._class_name == "Scripted"


@pytest.mark.parametrize("given, timeout", [
    ({"max_retries": 1}, 30.0),
    ({"max_retries": 1, "timeout": None}, None),
    (RetryConfig(max_retries=1), 30.0),
    ({"timeout": 2.5}, 2.5),
    (None, 30.0),
])
def test_retry_mapping(make, given, timeout):
    assert make(retry_config=given).retry_config.timeout == timeout


def test_configuration_builders_are_static():
    record = RetryConfig()
    assert BaseEMInvoker._build_retry_config(record) is record
    truncation = TruncationConfig(max_length=3)
    assert BaseEMInvoker._build_truncation_config(truncation) is truncation
    assert BaseEMInvoker._build_truncation_config(None) is None
    built = BaseEMInvoker._build_truncation_config({"max_length": 4})
    assert built.max_length == 4 and built.truncate_side == TruncateSide.RIGHT
    policy = ContentPolicy()
    assert BaseEMInvoker._build_content_policy(policy) is policy
    assert isinstance(BaseEMInvoker._build_content_policy({}), ContentPolicy)
    assert BaseEMInvoker._build_content_policy(None) is None


@pytest.mark.parametrize("argument", [
    {"retry_config": {"max_retries": "many"}},
    {"truncation_config": {"max_length": 0}},
    {"truncation_config": {}},
    {"content_policy": {"text": "long"}},
    {"client_config": {"surprise": 1}},
    {"client_config": {"http_client": object()}},
])
def test_invalid_records_fail_construction(make, argument):
    with pytest.raises(pydantic.ValidationError):
        make(**argument)


@pytest.mark.parametrize("given, cls, weights", [
    ("sum", SumVectorFuser, None),
    (VectorFuserType.SUM, SumVectorFuser, None),
    ("average", AverageVectorFuser, None),
    ({"type": "average", "weights": [0.7, 0.3]}, AverageVectorFuser, [0.7, 0.3]),
    ({"type": VectorFuserType.SUM}, SumVectorFuser, None),
])
def test_vector_fuser_forms(make, given, cls, weights):
    before = dict(given) if isinstance(given, dict) else given
    fuser = make(vector_fuser=given).vector_fuser
    assert type(fuser) is cls and getattr(fuser, "weights", None) == weights
    assert given == before


def test_vector_fuser_instance_kept(make):
    fuser = SumVectorFuser()
    assert make(vector_fuser=fuser).vector_fuser is fuser


@pytest.mark.parametrize("given, error, message", [
    ({"weights": [1.0]}, ValueError, "Missing the 'type' key in the vector fuser configuration."),
    ("mean", ValueError, "Invalid vector fuser type: 'mean'. Valid options: {'average', 'sum'}"),
    ({"type": "sum", "weights": [1.0]}, TypeError, None),
])
def test_vector_fuser_errors(make, given, error, message):
    with pytest.raises(error) as info:
        make(vector_fuser=given)
    if message:
        assert str(info.value) == message


WARNING = "client_config is not supported by 'Scripted'. Ignoring client_config."


def test_client_config_warning(make, caplog):
    caplog.set_level(logging.WARNING)
    record = ClientConfig()
    first, second = make(client_config=record), make(client_config=record)
    assert first.client_config is record and second.client_config is record
    assert make(client_config={}).client_config.model_dump() == ClientConfig().model_dump()
    assert [r.getMessage() for r in caplog.records] == [WARNING] * 3


def test_bad_client_config_fails_after_the_warning(make, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(pydantic.ValidationError, match="requires lifecycle=ClientLifecycle.PERSISTENT"):
        make(client_config={"http_client": object()})
    assert [r.getMessage() for r in caplog.records] == [WARNING]


class Persistent(Scripted, PersistentClientMixin):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._register_client()

    def _create_client(self):
        return None


def test_no_client_config_warning_with_the_mixin(caplog):
    caplog.set_level(logging.WARNING)
    inv = Persistent(model_id(), client_config={"lifecycle": "persistent"})
    Persistent(model_id(), client_config={})
    assert inv.client_config.lifecycle == ClientLifecycle.PERSISTENT
    assert caplog.records == []


def test_format_hyperparameters_keeps_the_mapping(make):
    inv = make()
    given = {"a": 1}
    assert inv._format_hyperparameters(given, True) is given
    assert inv._format_hyperparameters(given, False) is given


def test_capabilities_set_per_instance(make):
    class Model(Scripted):
        def __init__(self, *args, **kwargs):
            self._supported_attachments = {"image"}
            super().__init__(*args, **kwargs)
            self._mix_modalities = True

    inv = Model(model_id())
    assert inv._supported_attachments == {"image"} and inv._mix_modalities is True
    assert Scripted._supported_attachments == set()
