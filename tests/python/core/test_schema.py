from typing import Annotated, Literal

import pydantic
import pytest

from ravu_core.schema import Chunk, ContextConfig, Tool


def test_chunk_record():
    chunk = Chunk(content="text", metadata={"url": "u"})
    assert chunk.content == "text" and chunk.metadata == {"url": "u"}
    assert Chunk().content is None and Chunk().metadata == {}
    assert Chunk().id != Chunk().id
    assert set(chunk.model_dump()) == {"id", "content", "metadata", "score"}
    assert Chunk.model_validate_json(chunk.model_dump_json()) == chunk


@pytest.mark.parametrize(
    ("config", "values", "expected"),
    [
        ({}, {"metadata": {"a": 1}}, None),
        ({"fields": ["filename", "metadata"]}, {"filename": "f.png", "metadata": {"a": 1}},
         '{"filename": "f.png", "metadata": {"a": 1}}'),
        ({"fields": ["metadata"], "metadata_keys": ["a"], "template": "Context:\n{context_json}"},
         {"metadata": {"a": "é", "b": 2}}, 'Context:\n{"metadata": {"a": "é"}}'),
        ({"fields": ["url"], "template": ""}, {"url": "http://x"}, ""),
        ({"fields": ["filename", "url", "metadata"], "template": "{filename}|{url}|{metadata_json}|{other}"},
         {"filename": "{url}", "metadata": {"k": "v"}}, '{url}||{"k": "v"}|{other}'),
    ],
)
def test_context_config_render(config, values, expected):
    assert ContextConfig(**config).render(values) == expected


class Unit(pydantic.BaseModel):
    name: str


def add(a: int, b: Annotated[float, pydantic.Field(description="Second term.")] = 1.5,
        unit: Literal["m", "s"] = "m", json: bool = False) -> float:
    """Adds two numbers.

    Longer text.
    """
    return a + b


async def lookup(query: str, limit: int = 10, *, unit: Unit | None = None):
    return [query] * limit


def test_tool_from_sync_function_has_the_expected_schema():
    tool = Tool.from_function(add)
    assert tool.name == "add"
    assert tool.description == "Adds two numbers.\n\nLonger text."
    assert tool.input_schema == {
        "type": "object",
        "properties": {
            "a": {"type": "integer"},
            "b": {"type": "number", "default": 1.5, "description": "Second term."},
            "unit": {"enum": ["m", "s"], "type": "string", "default": "m"},
            "json": {"type": "boolean", "default": False},
        },
        "required": ["a"],
    }


def test_tool_from_async_function_with_nested_model_and_overrides():
    tool = Tool.from_function(lookup, name="search", description="Finds.")
    assert (tool.name, tool.description) == ("search", "Finds.")
    schema = tool.input_schema
    assert schema["required"] == ["query"]
    assert schema["properties"]["limit"] == {"type": "integer", "default": 10}
    assert "Unit" in schema["$defs"]


def test_tool_built_by_keyword():
    tool = Tool(name="t", description=None, input_schema={"type": "object", "properties": {}})
    assert tool.model_dump() == {"name": "t", "description": None,
                                 "input_schema": {"type": "object", "properties": {}}}


async def test_tool_func_is_kept_and_left_out_of_data():
    def double(x: int) -> int:
        return 2 * x

    schema = {"type": "object", "properties": {"x": {"type": "integer"}}}
    given = Tool(name="double", description="d", input_schema=schema, func=double)
    built = Tool.from_function(double)
    assert given.func is double and built.func is double and Tool(name="t").func is None
    assert await given.invoke(x=4) == 8 and await built.invoke(x=5) == 10
    assert "func" not in given.model_dump() and "func" not in Tool.model_json_schema()["properties"]
    assert "func" not in repr(given)
    with pytest.raises(TypeError, match="has no function to run"):
        await Tool(name="t").invoke()
    with pytest.raises(pydantic.ValidationError):
        Tool(name="t", func=3)


async def test_tool_invoke_sync_function_validates_arguments_on_a_worker():
    import threading

    def where(count: int, label: str = "n") -> tuple:
        return count, label, threading.current_thread() is threading.main_thread()

    tool = Tool.from_function(where)
    assert await tool.invoke(count="3") == (3, "n", False)
    with pytest.raises(pydantic.ValidationError):
        await tool.invoke(label="x")


async def test_tool_invoke_async_function_with_alias_named_parameters():
    async def run(json: str, unit: Unit | None = None):
        return json, unit

    tool = Tool.from_function(run)
    assert await tool.invoke(json="x", unit={"name": "m"}) == ("x", Unit(name="m"))
    result = await Tool.from_function(lookup).invoke(query="q", limit=2)
    assert result == ["q", "q"]


async def test_tool_without_function_cannot_run():
    with pytest.raises(TypeError, match="has no function to run"):
        await Tool(name="remote").invoke(a=1)


async def test_tool_passes_unnamed_arguments_only_to_a_function_with_kwargs():
    def open_ended(a: int, **options):
        return a, options

    def closed(a: int):
        return a

    assert await Tool.from_function(open_ended).invoke(a=1, mode="x") == (1, {"mode": "x"})
    assert Tool.from_function(open_ended).input_schema["required"] == ["a"]
    assert await Tool.from_function(closed).invoke(a=1, mode="x") == 1
