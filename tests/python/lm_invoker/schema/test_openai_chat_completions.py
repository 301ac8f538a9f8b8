import pytest

from ravu_inference.lm_invoker.schema import openai_chat_completions as schema
from ravu_inference.lm_invoker.schema.openai_chat_completions import InputType, Key, OutputType


def members(cls):
    return {k: v for k, v in vars(cls).items() if k.isupper()}


@pytest.mark.parametrize(
    "cls, count, exceptions",
    [
        (Key, 53, {"DEFS": "$defs", "ANY_OF": "anyOf", "ONE_OF": "oneOf"}),
        (InputType, 11, {}),
        (OutputType, 1, {}),
    ],
)
def test_constants_are_plain_lower_case_names(cls, count, exceptions):
    found = members(cls)
    assert len(found) == count
    for name, value in found.items():
        assert type(value) is str
        assert value == exceptions.get(name, name.lower())


@pytest.mark.parametrize(
    "left, right, value",
    [
        (Key.FILE, InputType.FILE, "file"),
        (Key.FUNCTION, InputType.FUNCTION, "function"),
        (Key.IMAGE_URL, InputType.IMAGE_URL, "image_url"),
        (Key.JSON_SCHEMA, InputType.JSON_SCHEMA, "json_schema"),
        (Key.REASONING, InputType.REASONING, "reasoning"),
    ],
)
def test_shared_values_are_equal_plain_strings(left, right, value):
    assert left == right == value
    assert {left: 1}[value] == 1


def test_wire_names_used_by_the_family():
    assert Key.CLIENT_KWARGS == "client_kwargs"
    assert Key.STREAM_OPTIONS == "stream_options" and Key.INCLUDE_USAGE == "include_usage"
    assert Key.REASONING_CONTENT == "reasoning_content"
    assert Key.CACHE_WRITE_TOKENS == "cache_write_tokens" and Key.IS_BYOK == "is_byok"
    assert InputType.TOOL == "tool" and InputType.STRING == "string"
    assert OutputType.INVALID == "invalid"
    assert sorted(schema.__all__) == ["InputType", "Key", "OutputType"]
