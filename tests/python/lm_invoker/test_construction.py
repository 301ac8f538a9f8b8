import copy
import logging

import pydantic
import pytest
from ravu_core import RetryConfig, Tool

from fakes.scripted_lm_invoker import Scripted, model_id
from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.exceptions import InvokerErrorTranslator, get_error_extractor
from ravu_inference.lm_invoker import BaseLMInvoker
from ravu_inference.lm_invoker.lm_invoker import _CONTENT_ROLES, InputType, Key, OutputType
from ravu_inference.schema import (ClientConfig, ContentPolicy, MessageRole, ModelProvider, NativeTool,
                                   NativeToolType, Thinking, ThinkingConfig, ToolCall, ToolResult)


def tool(name, description="d"):
    return Tool(name=name, description=description, input_schema={"type": "object"})


def test_vocabulary_and_content_roles():
    assert (Key.ADDITIONAL_PROPERTIES, Key.ANY_OF, Key.DATA_TYPE, Key.DATA_VALUE, Key.DEFAULT,
            Key.ID, Key.PROPERTIES, Key.REQUIRED, Key.TITLE, Key.TYPE) == (
        "additionalProperties", "anyOf", "data_type", "data_value", "default", "id",
        "properties", "required", "title", "type")
    assert (InputType.NULL, OutputType.INVALID) == ("null", "invalid")
    assert list(_CONTENT_ROLES.items()) == [(Thinking, MessageRole.ASSISTANT),
                                           (ToolCall, MessageRole.ASSISTANT),
                                           (ToolResult, MessageRole.USER)]


@pytest.mark.parametrize("missing", ["_invoke", "_format_messages"])
def test_abstract_hooks_must_be_supplied(missing):
    body = {"_invoke": lambda self, *a: None, "_format_messages": lambda self, m: m}
    del body[missing]
    cls = type("Partial", (BaseLMInvoker,), body)
    with pytest.raises(TypeError, match=missing):
        cls(model_id())


def test_defaults(make):
    inv = make()
    assert inv.model_id == "openai/gpt-4o"
    assert (inv.model_provider, inv.model_name) == ("openai", "gpt-4o")
    assert inv.thinking == ThinkingConfig(enabled=False)
    assert (inv.tools, inv.native_tools, inv._tool_dict, inv._builtin_config) == ([], [], {}, {})
    assert inv.response_schema is None and inv.content_policy is None
    assert inv.output_analytics is None
    assert (inv.input_transformers, inv.output_transformers) == ([], [])
    assert inv.retry_config.timeout == 30.0
    assert isinstance(inv.client_config, ClientConfig)
    assert inv._logger.name == "Scripted"
    assert inv._logger is inv._logger


def test_default_config_copies_class_table_but_keeps_caller_mapping(make):
    class WithDefaults(Scripted):
        _default_config = {"temperature": 0.5, "stop": ["x"]}

    inv = make(cls=WithDefaults)
    assert inv.default_config == WithDefaults._default_config
    inv.default_config["stop"].append("y")
    assert WithDefaults._default_config == {"temperature": 0.5, "stop": ["x"]}
    mine = {}
    assert make(default_hyperparameters=mine).default_config is mine


@pytest.mark.parametrize("given, enabled", [(False, False), (True, True), ({}, True),
                                            ({"enabled": False, "effort": "low"}, False)])
def test_thinking_normalisation(make, given, enabled):
    assert make(thinking=given).thinking.enabled is enabled


@pytest.mark.parametrize("given", [None, 0, 1, "yes", ["enabled"]])
def test_thinking_of_the_wrong_kind(make, given):
    with pytest.raises(TypeError, match="`thinking` must be a boolean"):
        make(thinking=given)


def test_thinking_record_is_deep_copied(make):
    given = ThinkingConfig(enabled=True, kwargs={"budget": {"tokens": 10}})
    inv = make(thinking=given)
    given.kwargs["budget"]["tokens"] = 99
    assert inv.thinking.kwargs == {"budget": {"tokens": 10}}
    with pytest.raises(pydantic.ValidationError):
        make(thinking={"unknown": 1})


def test_retry_copy_ends_with_own_translator(make):
    def mine(error):
        return error

    shared = RetryConfig(max_retries=2, error_translators=[mine])
    first, second = make(retry_config=shared), make(retry_config=shared)
    assert shared.error_translators == [mine]
    for inv in (first, second):
        assert inv.retry_config.max_retries == 2
        translators = inv.retry_config.error_translators
        assert len(translators) == 2 and translators[0] is mine
        assert isinstance(translators[1], InvokerErrorTranslator)
        assert translators[1]._class_name == "Scripted"
    assert first.retry_config.error_translators[1] is not second.retry_config.error_translators[1]
    assert isinstance(first._error_extractor, get_error_extractor(ModelProvider.OPENAI))
    assert make(retry_config={"max_retries": 4}).retry_config.max_retries == 4


@pytest.mark.parametrize("given, timeout", [
    (None, 30.0),
    ({"max_retries": 1}, 30.0),
    ({"max_retries": 1, "timeout": None}, None),
    ({"timeout": 2.5}, 2.5),
    (RetryConfig(max_retries=1), 30.0),
    (RetryConfig(timeout=None), None),
    (RetryConfig(timeout=0), 0),
])
def test_time_limit_left_unset_is_the_invokers(make, given, timeout):
    # Only an explicit timeout=None (or 0) lifts the limit; leaving it out keeps 30 s.
    before = given.timeout if isinstance(given, RetryConfig) else None
    inv = make(retry_config=given)
    assert inv.retry_config.timeout == timeout
    if isinstance(given, RetryConfig):
        assert given.timeout == before  # the caller's record is left as it was


def test_client_config_warning(make, caplog):
    caplog.set_level(logging.WARNING)
    make()
    assert "client_config" not in caplog.text
    record = ClientConfig()
    inv = make(client_config=record)
    assert inv.client_config is record
    make(client_config={})
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("client_config is not supported by 'Scripted'. Ignoring client_config.") == 2


def test_client_config_no_warning_with_mixin(caplog):
    class Persistent(PersistentClientMixin, Scripted):
        def _create_client(self):
            return None

    caplog.set_level(logging.WARNING)
    Persistent(model_id(), client_config={})
    assert "client_config" not in caplog.text


@pytest.mark.parametrize("value", [False, True])
def test_output_analytics_is_deprecated(make, caplog, value):
    caplog.set_level(logging.WARNING)
    assert make(output_analytics=value).output_analytics is None
    assert "The `output_analytics` parameter is deprecated and will be removed in v0.7.0." in caplog.text


def test_content_policy_forms(make):
    record = ContentPolicy()
    assert make(content_policy=record).content_policy is record
    assert isinstance(make(content_policy={}).content_policy, ContentPolicy)


class Answer(pydantic.BaseModel):
    value: int


@pytest.mark.parametrize("schema", [None, Answer, {"type": "object"}, {}])
def test_valid_response_schemas(make, schema):
    assert make(response_schema=schema).response_schema is schema


def test_invalid_response_schemas(make, caplog):
    with pytest.raises(ValueError, match="^Invalid response schema: 5 is not valid") as info:
        make(response_schema={"type": 5}, client_config={})
    assert info.value.__cause__ is not None
    assert "client_config" not in caplog.text  # the schema is checked first
    with pytest.raises(ValueError, match="valid JSON schema or a valid record class"):
        make(response_schema=Answer(value=1))


def test_tools_are_sorted_and_indexed(make):
    class Native(Scripted):
        _supported_native_tools = {NativeToolType.WEB_SEARCH, NativeToolType.CODE_INTERPRETER}

    first, again = tool("a", "first"), tool("a", "second")
    caller = [first, "web_search", {"type": "code_interpreter"}, again]
    inv = make(tools=caller, cls=Native)
    assert inv.tools == [first, again] and inv.tools is not caller
    assert [t.type for t in inv.native_tools] == ["web_search", "code_interpreter"]
    assert inv._tool_dict == {"a": again}
    assert inv._has_native_tool(NativeToolType.WEB_SEARCH)
    assert not inv._has_native_tool(NativeToolType.MCP_SERVER)
    assert not make()._has_native_tool(NativeToolType.WEB_SEARCH)


@pytest.mark.parametrize("native", ["web_search", NativeTool(type="web_search")])
def test_native_tools_refused_on_the_base(make, native):
    with pytest.raises(ValueError, match="^Unsupported native tool type: 'web_search'.$"):
        make(tools=[native])


def test_set_tools_keeps_state_on_failure(make):
    inv = make(tools=[tool("a")])
    before = (inv.tools, inv.native_tools, inv._tool_dict, inv._builtin_config)
    with pytest.raises(ValueError):
        inv.set_tools([tool("b"), "web_search"])
    assert (inv.tools, inv.native_tools, inv._tool_dict, inv._builtin_config) == before


def test_set_tools_keeps_state_when_build_config_fails(make):
    class Fragile(Scripted):
        def _build_config(self):
            if any(t.name == "bad" for t in self.tools):
                raise RuntimeError("refused")
            self._builtin_config = {"tools": [t.name for t in self.tools]}

    inv = make(tools=[tool("a")], cls=Fragile)
    with pytest.raises(RuntimeError):
        inv.set_tools([tool("bad")])
    assert [t.name for t in inv.tools] == ["a"] and inv._builtin_config == {"tools": ["a"]}
    inv.set_tools([tool("b")])
    assert inv._builtin_config == {"tools": ["b"]}
    inv.clear_tools()
    assert (inv.tools, inv.native_tools, inv._tool_dict, inv._builtin_config) == ([], [], {},
                                                                                   {"tools": []})


def test_set_response_schema(make):
    built = []

    class Counting(Scripted):
        def _build_config(self):
            built.append(self.response_schema)
            self._builtin_config = {}

    inv = make(cls=Counting)
    inv.set_response_schema(Answer)
    assert inv.response_schema is Answer
    with pytest.raises(ValueError):
        inv.set_response_schema({"type": 5})
    assert inv.response_schema is Answer
    inv.clear_response_schema()
    assert inv.response_schema is None and built == [None, Answer, None]


def test_construction_calls_build_config_last(make):
    seen = {}

    class Probe(Scripted):
        def _build_config(self):
            seen.update(vars(self))
            self._builtin_config = {"x": 1}

    inv = make(cls=Probe, tools=[tool("a")])
    for name in ("client_config", "content_policy", "default_config", "response_schema",
                 "thinking", "retry_config", "_model_id", "_span_setter", "input_transformers",
                 "output_transformers", "tools", "native_tools", "_tool_dict"):
        assert name in seen
    assert inv._builtin_config == {"x": 1}


def test_deepcopy_and_namespaces_resolve_lazily(make):
    inv = make()
    assert copy.deepcopy(inv).model_id == inv.model_id
    try:
        batch = inv.batch
    except (ImportError, AttributeError):
        pytest.skip("operation namespaces not in this build")
    assert inv.batch is batch and batch._invoker is inv
