import pytest

from fakes.errors import fabricate
from ravu_inference.exceptions import (
    APITimeoutError,
    InvokerRuntimeError,
    ProviderAuthError,
    ProviderRateLimitError,
)
from ravu_inference.exceptions.error_extractor import CommonErrorExtractor
from ravu_inference.exceptions.error_extractor.error_extractor import (
    BaseErrorExtractor,
    make_provider_extractor,
)
from ravu_inference.exceptions.extractor_strategy import CommonExtractionStrategy
from ravu_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy


class AExtractionStrategy(BaseExtractionStrategy):
    exception_mapping = {"v.Both": ProviderAuthError}


class BExtractionStrategy(BaseExtractionStrategy):
    exception_mapping = {"v.Both": ProviderRateLimitError, "v.B": ProviderRateLimitError}


class OddName(BaseExtractionStrategy):
    pass


class MyCommonExtractionStrategy(CommonExtractionStrategy):
    pass


def chain(extractor_class):
    return [type(s) for s in extractor_class()._extractors]


def test_resolve():
    extractor = BaseErrorExtractor([AExtractionStrategy(), BExtractionStrategy()])
    own = APITimeoutError(class_name="Raiser")
    assert extractor.resolve(own, class_name="Other") is own
    assert type(extractor.resolve(fabricate("v.Both"), class_name="C")) is ProviderAuthError
    assert type(extractor.resolve(fabricate("v.B"), class_name="C")) is ProviderRateLimitError

    raw = ValueError("unknown")
    error = BaseErrorExtractor([]).resolve(raw, class_name="C")
    assert type(error) is InvokerRuntimeError and error.code == "RAVU-INF-RUNTIME"
    assert error.message == "[C] " + InvokerRuntimeError.default_message
    assert list(error.debug_info) == ["class_name", "error_type", "original_message"]


def test_strategy_failure_propagates_out_of_resolve():
    class Failing(BaseExtractionStrategy):
        def parse(self, error, class_name):
            raise LookupError("strategy broke")

    with pytest.raises(LookupError):
        BaseErrorExtractor([Failing()]).resolve(ValueError(), class_name="C")


def test_common_extractor():
    assert chain(CommonErrorExtractor) == [CommonExtractionStrategy]
    assert type(CommonErrorExtractor().resolve(fabricate("httpx.ReadTimeout"), class_name="C")) \
        is APITimeoutError


@pytest.mark.parametrize("given,expected", [
    (AExtractionStrategy, [AExtractionStrategy, CommonExtractionStrategy]),
    ([AExtractionStrategy, OddName], [AExtractionStrategy, OddName, CommonExtractionStrategy]),
    ([CommonExtractionStrategy, AExtractionStrategy], [CommonExtractionStrategy, AExtractionStrategy]),
    ([MyCommonExtractionStrategy], [MyCommonExtractionStrategy]),
])
def test_make_provider_extractor_chains(given, expected):
    before = list(given) if isinstance(given, list) else None
    made = make_provider_extractor(given)
    assert issubclass(made, BaseErrorExtractor) and chain(made) == expected
    first = made()._extractors
    assert all(a is not b for a, b in zip(first, made()._extractors))
    if before is not None:
        assert given == before


def test_make_provider_extractor_naming():
    made = make_provider_extractor(AExtractionStrategy)
    assert made.__name__ == made.__qualname__ == "AErrorExtractor"
    assert make_provider_extractor(AExtractionStrategy) is not made
    twice = type("XExtractionStrategyExtractionStrategy", (BaseExtractionStrategy,), {})
    assert make_provider_extractor(twice).__name__ == "XErrorExtractorErrorExtractor"
    assert make_provider_extractor(CommonExtractionStrategy).__name__ == "CommonErrorExtractor"
    assert make_provider_extractor(CommonExtractionStrategy) is not CommonErrorExtractor


class NeedsArgExtractionStrategy(BaseExtractionStrategy):
    def __init__(self, required):
        pass


class RaisesExtractionStrategy(BaseExtractionStrategy):
    def __init__(self):
        raise OSError("disk")


@pytest.mark.parametrize("given,error,message", [
    ([], ValueError, "strategy_classes cannot be empty."),
    ((AExtractionStrategy, OddName), TypeError,
     f"{(AExtractionStrategy, OddName)} must be a class, got tuple."),
    ([object(), AExtractionStrategy], TypeError, "must be a class, got object."),
    ([AExtractionStrategy, int], TypeError, "int must inherit from BaseExtractionStrategy."),
    ([NeedsArgExtractionStrategy], TypeError,
     "NeedsArgExtractionStrategy must be instantiable with no arguments."),
    ([OddName], ValueError,
     "OddName must end with 'ExtractionStrategy' for proper naming convention."),
])
def test_make_provider_extractor_checks(given, error, message):
    with pytest.raises(error) as info:
        make_provider_extractor(given)
    assert str(info.value).endswith(message)
    if "instantiable" in message:
        assert isinstance(info.value.__cause__, TypeError)


def test_other_construction_errors_pass_unchanged():
    with pytest.raises(OSError, match="disk"):
        make_provider_extractor(RaisesExtractionStrategy)
