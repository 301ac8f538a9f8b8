import pytest

import ravu_inference.input_transformer as package
from ravu_inference.input_transformer import (
    FilterEmptyInputTransformer,
    IdentityInputTransformer,
    InputTransformerChain,
    InputTransformerConfig,
    build_input_transformer,
)
from ravu_inference.input_transformer.input_transformer_config import (
    INPUT_TRANSFORMER_TYPE_MAP,
    Key,
)
from ravu_inference.schema.enums import InputTransformerType
from ravu_inference.schema.message import Message

FILTER = InputTransformerType.FILTER_EMPTY
IDENTITY = InputTransformerType.IDENTITY


def test_package_surface():
    assert package.__all__ == [
        "FilterEmptyInputTransformer",
        "IdentityInputTransformer",
        "InputTransformer",
        "InputTransformerChain",
        "InputTransformerConfig",
        "build_input_transformer",
    ]
    assert Key.TYPE == "type"
    assert list(INPUT_TRANSFORMER_TYPE_MAP.items()) == [
        (FILTER, FilterEmptyInputTransformer),
        (IDENTITY, IdentityInputTransformer),
    ]


@pytest.mark.parametrize(
    "given, type_, kwargs",
    [
        ("identity", IDENTITY, {}),
        (FILTER, FILTER, {}),
        ("filter_empty", FILTER, {}),
        ({"type": "filter_empty"}, FILTER, {}),
        ({"type": "identity", "extra": 1, "more": 2}, IDENTITY, {"extra": 1, "more": 2}),
    ],
)
def test_from_config(given, type_, kwargs):
    before = dict(given) if isinstance(given, dict) else given
    config = InputTransformerConfig.from_config(given)
    assert config.type is type_ and config.kwargs == kwargs
    assert list(config.kwargs) == list(kwargs)
    assert given == before  # the caller's mapping keeps its "type"


@pytest.mark.parametrize("given", [{}, {"kind": "identity"}])
def test_from_config_without_type(given):
    with pytest.raises(ValueError, match="^Missing the 'type' key in the input transformer configuration.$"):
        InputTransformerConfig.from_config(given)


def test_from_config_checks_the_type_and_the_kind_of_spec():
    with pytest.raises(ValueError, match="identity"):
        InputTransformerConfig.from_config({"type": "nope"})
    with pytest.raises(TypeError, match="InputTransformerConfig"):
        InputTransformerConfig.from_config(3)


def test_records_pass_through_and_factories_are_fresh():
    record = InputTransformerConfig.identity()
    assert InputTransformerConfig.from_config(record) is record
    other = InputTransformerConfig.filter_empty()
    assert (record.type, other.type) == (IDENTITY, FILTER)
    assert record.kwargs == {} and record.kwargs is not other.kwargs
    assert InputTransformerConfig.identity().kwargs is not record.kwargs


def test_build_and_chain_from_configs():
    config = InputTransformerConfig.filter_empty()
    first, second = config.build(), config.build()
    assert type(first) is FilterEmptyInputTransformer and first is not second
    chain = InputTransformerChain.from_configs([config, InputTransformerConfig.identity()])
    assert [type(t) for t in chain.transformers] == [
        FilterEmptyInputTransformer,
        IdentityInputTransformer,
    ]
    messages = [Message.user(["x"])]
    assert InputTransformerChain.from_configs([]).transform(messages) is messages


def test_build_passes_options_to_the_constructor():
    with pytest.raises(TypeError):
        InputTransformerConfig.from_config({"type": "identity", "extra": 1}).build()
    broken = InputTransformerConfig.model_construct(type="missing", kwargs={})
    with pytest.raises(ValueError, match=r"^Invalid input transformer type: 'missing'\. Valid options: \{"):
        broken.build()


def test_subclasses_build_their_own_type():
    class Mine(InputTransformerConfig):
        pass

    class MyChain(InputTransformerChain):
        pass

    for record in (Mine.identity(), Mine.filter_empty(), Mine.from_config("identity")):
        assert type(record) is Mine
    base = InputTransformerConfig.identity()
    assert Mine.from_config(base) is base
    assert type(MyChain.from_configs([base])) is MyChain


def test_build_input_transformer():
    assert type(build_input_transformer("identity")) is IdentityInputTransformer
    assert type(build_input_transformer(FILTER)) is FilterEmptyInputTransformer
    with pytest.raises(ValueError) as info:
        build_input_transformer("nope")
    text = str(info.value)
    assert text.startswith("Invalid input transformer type: 'nope'. Valid options: {")
    assert "'filter_empty'" in text and "'identity'" in text
    with pytest.raises(TypeError):
        build_input_transformer(IDENTITY, extra=1)
