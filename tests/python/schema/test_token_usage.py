import pydantic
import pytest

from ravu_inference.schema import InputTokenDetails, OutputTokenDetails, TokenUsage


def test_empty_usage_and_its_text():
    usage = TokenUsage()
    assert str(usage) == repr(usage) == (
        "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, "
        "output_token_details=None)")


def test_from_token_details_derives_both_breakdowns():
    usage = TokenUsage.from_token_details(100, 50, 30, 20, 10)
    assert str(usage) == (
        "TokenUsage(input_tokens=100, output_tokens=50, input_token_details=InputTokenDetails("
        "cache_write_tokens=20, cached_tokens=30, uncached_tokens=50), output_token_details="
        "OutputTokenDetails(thinking_tokens=10, response_tokens=40))")
    empty = TokenUsage.from_token_details()
    assert empty.input_token_details == InputTokenDetails()
    assert empty.output_token_details == OutputTokenDetails()
    edge = TokenUsage.from_token_details(input_tokens=5, cached_tokens=3, cache_write_tokens=2,
                                         output_tokens=4, thinking_tokens=4)
    assert edge.input_token_details.uncached_tokens == 0
    assert edge.output_token_details.response_tokens == 0


@pytest.mark.parametrize("kwargs,message", [
    ({"input_tokens": 10, "cached_tokens": 8, "cache_write_tokens": 5},
     "Cached tokens (8) plus cache write tokens (5) cannot be greater than input tokens (10)."),
    ({"input_tokens": 10, "cached_tokens": 8, "cache_write_tokens": 5, "output_tokens": 5,
      "thinking_tokens": 6},
     "Cached tokens (8) plus cache write tokens (5) cannot be greater than input tokens (10)."),
    ({"output_tokens": 5, "thinking_tokens": 6},
     "Thinking tokens (6) cannot be greater than output tokens (5)."),
    ({"input_tokens": -1},
     "Cached tokens (0) plus cache write tokens (0) cannot be greater than input tokens (-1)."),
])
def test_from_token_details_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        TokenUsage.from_token_details(**kwargs)
    assert str(info.value) == message


def test_negative_part_fails_the_detail_bound():
    with pytest.raises(pydantic.ValidationError):
        TokenUsage.from_token_details(input_tokens=5, cached_tokens=-1)


@pytest.mark.parametrize("kwargs,message", [
    ({"input_tokens": 10, "input_token_details": InputTokenDetails()},
     "Input token details must sum to input tokens."),
    ({"output_tokens": 3, "output_token_details": {"thinking_tokens": 1}},
     "Output token details must sum to output tokens."),
    # Both wrong: the input mismatch is reported.
    ({"input_tokens": 1, "input_token_details": {}, "output_tokens": 1,
      "output_token_details": {}}, "Input token details must sum to input tokens."),
])
def test_breakdowns_must_add_up(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as info:
        TokenUsage(**kwargs)
    assert message in str(info.value)
    assert str(info.value).count("must sum to") == 1


@pytest.mark.parametrize("cls,field", [
    (TokenUsage, "input_tokens"), (TokenUsage, "output_tokens"),
    (InputTokenDetails, "cached_tokens"), (OutputTokenDetails, "thinking_tokens"),
])
def test_counts_are_not_negative(cls, field):
    with pytest.raises(pydantic.ValidationError):
        cls(**{field: -1})


def test_consistent_breakdowns_pass_and_mappings_validate():
    assert TokenUsage(input_tokens=0, input_token_details=InputTokenDetails()).input_tokens == 0
    usage = TokenUsage.model_validate({"output_tokens": 2, "output_token_details": {
        "thinking_tokens": 1, "response_tokens": 1}, "unknown": 1})
    assert usage.output_token_details.thinking_tokens == 1


def test_addition_keeps_only_breakdowns_present_on_both_sides():
    a = TokenUsage.from_token_details(100, 50, 30, 20, 10)
    b = TokenUsage(input_tokens=7, output_tokens=5,
                   output_token_details=OutputTokenDetails(thinking_tokens=2, response_tokens=3))
    before = (a.model_dump(), b.model_dump())
    total = a + b
    assert (total.input_tokens, total.output_tokens) == (107, 55)
    assert total.input_token_details is None
    assert total.output_token_details == OutputTokenDetails(thinking_tokens=12, response_tokens=43)
    assert (a.model_dump(), b.model_dump()) == before and total is not a
    both = a + a
    assert both.input_token_details == InputTokenDetails(
        cache_write_tokens=40, cached_tokens=60, uncached_tokens=100)
    # A running sum from an empty usage has no breakdowns.
    assert (TokenUsage() + a).input_token_details is None


def test_detail_records_add_and_refuse_other_kinds():
    assert InputTokenDetails(cached_tokens=1) + InputTokenDetails(uncached_tokens=2) == \
        InputTokenDetails(cached_tokens=1, uncached_tokens=2)
    assert OutputTokenDetails(thinking_tokens=1) + OutputTokenDetails(thinking_tokens=1) == \
        OutputTokenDetails(thinking_tokens=2)
    for a, b in [(TokenUsage(), None), (TokenUsage(), 1), (InputTokenDetails(), OutputTokenDetails())]:
        with pytest.raises(TypeError):
            a + b
