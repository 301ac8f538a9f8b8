import logging

import pytest

import ravu_inference.output_transformer as package
from ravu_inference.output_transformer import (
    EventFilterOutputTransformer,
    IdentityOutputTransformer,
    JSONOutputTransformer,
    OutputTransformerChain,
    OutputTransformerConfig,
    ThinkTagOutputTransformer,
    ValidationOutputTransformer,
    build_output_transformer,
)
from ravu_inference.output_transformer.build_output_transformer import _LEGACY_OUTPUT_TRANSFORMER_TYPES
from ravu_inference.output_transformer.output_transformer_config import (
    OUTPUT_TRANSFORMER_TYPE_MAP,
    Key,
)
from ravu_inference.schema.enums import OutputTransformerType as T
from ravu_inference.schema.enums import ValidationOutputMode


def test_package_surface():
    assert package.__all__ == [
        "IdentityOutputTransformer", "EventFilterOutputTransformer", "JSONOutputTransformer",
        "OutputTransformer", "OutputTransformerChain", "OutputTransformerConfig",
        "ThinkTagOutputTransformer", "ValidationOutputTransformer", "build_output_transformer",
    ]
    assert (Key.EVENT_TYPES, Key.MODE, Key.OUTPUT_TYPES, Key.TYPE) == (
        "event_types", "mode", "output_types", "type")
    assert list(OUTPUT_TRANSFORMER_TYPE_MAP.items()) == [
        (T.EVENT_FILTER, EventFilterOutputTransformer), (T.IDENTITY, IdentityOutputTransformer),
        (T.JSON, JSONOutputTransformer), (T.THINK_TAG, ThinkTagOutputTransformer),
        (T.VALIDATION, ValidationOutputTransformer),
    ]
    assert _LEGACY_OUTPUT_TRANSFORMER_TYPES == {T.IDENTITY, T.JSON, T.THINK_TAG}


@pytest.mark.parametrize(
    "given, type_, kwargs",
    [
        ("json", T.JSON, {}),
        (T.JSON, T.JSON, {}),
        ({"type": "event_filter", "event_types": ["thinking"]}, T.EVENT_FILTER, {"event_types": ["thinking"]}),
        ({"type": "json", "unknown": 1}, T.JSON, {"unknown": 1}),
    ],
)
def test_from_config(given, type_, kwargs):
    before = dict(given) if isinstance(given, dict) else given
    config = OutputTransformerConfig.from_config(given)
    assert config.type is type_ and config.kwargs == kwargs
    assert given == before


def test_from_config_failures():
    with pytest.raises(ValueError, match="^Missing the 'type' key in the output transformer configuration.$"):
        OutputTransformerConfig.from_config({"event_types": []})
    with pytest.raises(ValueError, match="think_tag"):
        OutputTransformerConfig.from_config({"type": "thinktag"})
    record = OutputTransformerConfig.json()
    assert OutputTransformerConfig.from_config(record) is record
    with pytest.raises(TypeError):
        OutputTransformerConfig.from_config({"type": "json", "unknown": 1}).build()


def test_factories():
    event_types = ["thinking"]
    output_types = {"text"}
    records = {
        "identity": OutputTransformerConfig.identity(),
        "json": OutputTransformerConfig.json(),
        "think_tag": OutputTransformerConfig.think_tag(),
        "event_filter": OutputTransformerConfig.event_filter(event_types),
        "validation": OutputTransformerConfig.validation(output_types),
    }
    assert all(r.type == name for name, r in records.items())
    assert records["event_filter"].kwargs["event_types"] is event_types
    validation = records["validation"]
    assert list(validation.kwargs) == ["output_types", "mode"]
    assert validation.kwargs["output_types"] is output_types
    assert validation.kwargs["mode"] is ValidationOutputMode.ALL
    assert records["identity"].kwargs is not records["json"].kwargs
    built = {name: r.build() for name, r in records.items()}
    assert {name: type(t) for name, t in built.items()} == {
        "identity": IdentityOutputTransformer, "json": JSONOutputTransformer,
        "think_tag": ThinkTagOutputTransformer, "event_filter": EventFilterOutputTransformer,
        "validation": ValidationOutputTransformer,
    }
    assert all(t.event_emitter is None for t in built.values())
    assert records["json"].build() is not built["json"]
    assert built["validation"].output_types is output_types


def test_build_of_an_unknown_type():
    with pytest.raises(ValueError, match=r"^Invalid output transformer type: 'x'\. Valid options: \{'event_filter', "):
        OutputTransformerConfig.model_construct(type="x", kwargs={}).build()
    with pytest.raises(TypeError):
        OutputTransformerConfig.event_filter(None).build()
    with pytest.raises(TypeError):
        OutputTransformerConfig(type="event_filter").build()  # its required option is missing


def test_chain_from_configs(recorder):
    callback = lambda: None  # noqa: E731
    configs = [OutputTransformerConfig.think_tag(), OutputTransformerConfig.json()]
    first = OutputTransformerChain.from_configs(configs, recorder.emitter, callback)
    second = OutputTransformerChain.from_configs(configs)
    assert [type(t) for t in first.transformers] == [ThinkTagOutputTransformer, JSONOutputTransformer]
    assert first.transformers[0] is not second.transformers[0]
    assert first.event_emitter is recorder.emitter and first._first_chunk_callback is callback
    assert first.transformers[0].event_emitter is None
    empty = OutputTransformerChain.from_configs([], recorder.emitter, callback)
    assert empty.transformers == [] and empty._first_chunk_callback is callback
    with pytest.raises(ValueError):
        OutputTransformerChain.from_configs([OutputTransformerConfig.event_filter([""])])


def test_subclasses_build_their_own_type():
    class Mine(OutputTransformerConfig):
        pass

    class MyChain(OutputTransformerChain):
        pass

    for record in (Mine.identity(), Mine.json(), Mine.think_tag(), Mine.event_filter(["x"]),
                   Mine.validation({"text"}, "any"), Mine.from_config("json")):
        assert type(record) is Mine
    assert type(MyChain.from_configs([Mine.json()])) is MyChain


def test_build_output_transformer(recorder, caplog):
    caplog.set_level(logging.WARNING)
    t = build_output_transformer("think_tag", event_emitter=recorder.emitter)
    assert type(t) is ThinkTagOutputTransformer and t.event_emitter is recorder.emitter
    assert type(build_output_transformer(T.JSON)) is JSONOutputTransformer
    assert build_output_transformer("identity").event_emitter is None
    for newer, shown in (("event_filter", "'event_filter'"), (T.VALIDATION, "'validation'")):
        with pytest.raises(ValueError) as info:
            build_output_transformer(newer, event_types=["x"])
        assert str(info.value) == (
            f"Newer output transformer type {shown} is not supported by `build_output_transformer()`. "
            "Please use `OutputTransformerConfig.from_config()` instead.")
    with pytest.raises(ValueError, match="^Invalid output transformer type: 'nope'"):
        build_output_transformer("nope")
    assert build_output_transformer.__name__ == "build_output_transformer"
