import asyncio
import http
import logging

import pytest

from fakes.errors import fabricate
from ravu_inference.exceptions import (
    ContextOverflowError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from ravu_inference.exceptions.extractor_strategy.extractor_strategy import (
    HTTP_STATUS_TO_EXCEPTION_MAP,
    BaseExtractionStrategy,
    ErrorResolverType,
    ExtendedHTTPStatus,
)


class Reading(BaseExtractionStrategy):
    """Reads `detail` and `status` attributes of the raw error."""

    response_detail_mapping = {"ctx": ContextOverflowError, "quota": ProviderRateLimitError}
    message_pattern_mapping = {
        "rate limit": ProviderRateLimitError,
        "(?i).*overloaded": ProviderOverloadedError,
        "(?i).*busy": ProviderInternalError,
    }
    exception_mapping = {"vendor.NotFound": ModelNotFoundError}

    def _extract_response_detail(self, error):
        return getattr(error, "detail", None)

    def _extract_status_code(self, error):
        return getattr(error, "status", None)


def test_vocabulary():
    assert [(m.name, m.value) for m in ErrorResolverType] == [
        ("RESPONSE_DETAIL", "response_detail"), ("MESSAGE_PATTERN", "message"),
        ("STATUS_CODE", "status_code"), ("EXCEPTION_NAME", "exception_name")]
    assert ExtendedHTTPStatus.SERVICE_OVERLOADED == 529
    assert list(HTTP_STATUS_TO_EXCEPTION_MAP.items()) == [
        (404, ModelNotFoundError), (400, ProviderInvalidArgsError), (401, ProviderAuthError),
        (402, ProviderAuthError), (403, ProviderAuthError), (429, ProviderRateLimitError),
        (500, ProviderInternalError), (503, ProviderOverloadedError),
        (422, ProviderInvalidArgsError), (529, ProviderOverloadedError)]
    assert all(isinstance(k, (http.HTTPStatus, ExtendedHTTPStatus))
               for k in HTTP_STATUS_TO_EXCEPTION_MAP)
    table = BaseExtractionStrategy.status_code_mapping
    assert table == HTTP_STATUS_TO_EXCEPTION_MAP and table is not HTTP_STATUS_TO_EXCEPTION_MAP
    assert Reading.status_code_mapping is table  # inherited, shared
    assert BaseExtractionStrategy[ProviderAuthError] is not None


def test_base_strategy_resolves_nothing():
    error = fabricate("vendor.NotFound", "rate limit", status=429)
    assert BaseExtractionStrategy().parse(error, "C") is None


@pytest.mark.parametrize("attrs,message,cls,item", [
    # stage 1 wins over every later stage
    ({"detail": "ctx", "status": 429}, "rate limit", ContextOverflowError, ("response_detail", "ctx")),
    # an unknown detail falls through; the first matching pattern wins, and the item
    # holds the text it matched, not the pattern
    ({"detail": "other", "status": 500}, "Rate Limit, overloaded", ProviderRateLimitError,
     ("message", "Rate Limit, overloaded")),
    ({}, "server busy and overloaded", ProviderOverloadedError, ("message", "server busy and overloaded")),
    # anchored at the start: words later in the text do not match a bare pattern
    ({"status": 529}, "hit the rate limit", ProviderOverloadedError, ("status_code", 529)),
    ({"status": 402}, "", ProviderAuthError, ("status_code", 402)),
    ({"status": 422}, "", ProviderInvalidArgsError, ("status_code", 422)),
    # statuses are not converted, and absent ones fall through to the name
    ({"status": 504}, "", ModelNotFoundError, ("exception_name", "vendor.NotFound")),
    ({"status": "429"}, "", ModelNotFoundError, ("exception_name", "vendor.NotFound")),
    ({"status": 0, "detail": ""}, "", ModelNotFoundError, ("exception_name", "vendor.NotFound")),
])
def test_stages_in_order(attrs, message, cls, item):
    raw = fabricate("vendor.NotFound", message, **attrs)
    error = Reading().parse(raw, "MyInvoker")
    assert type(error) is cls and error.class_name == "MyInvoker"
    assert list(error.debug_info.items())[0] == item
    assert error.debug_info["original_message"] == message


def test_subclass_of_a_listed_class_is_not_matched_by_name():
    parent = type(fabricate("vendor.NotFound"))
    child = type("Child", (parent,), {"__module__": "vendor"})
    assert Reading().parse(child("x"), "C") is None


def test_failing_reader_costs_only_its_stage():
    class Failing(Reading):
        def _extract_response_detail(self, error):
            raise KeyError("no detail")

        def _extract_message(self, error):
            raise RuntimeError("no text")

    error = Failing().parse(fabricate("x.Y", "rate limit", status=503), "C")
    assert type(error) is ProviderOverloadedError


@pytest.mark.parametrize("signal", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_cancellation_passes_through_readers(signal):
    class Interrupted(Reading):
        def _extract_status_code(self, error):
            raise signal()

    with pytest.raises(signal):
        Interrupted().parse(fabricate("x.Y", "nothing"), "C")


def test_bad_patterns_are_skipped_and_later_ones_still_tried(caplog):
    class Patterns(BaseExtractionStrategy):
        message_pattern_mapping = {
            "": ProviderAuthError,
            "(?i)(unclosed": ProviderAuthError,
            "(?i)(?=.*quota)(?!.*daily).*": ProviderRateLimitError,
        }

    with caplog.at_level(logging.DEBUG, "ravu_inference.exceptions.extractor_strategy"):
        error = Patterns().parse(Exception("Quota hit"), "C")
        assert Patterns().parse(Exception("daily quota"), "C") is None
    assert type(error) is ProviderRateLimitError
    assert error.debug_info["message"] == "Quota hit"
    logged = " ".join(r.getMessage() for r in caplog.records)
    assert "''" in logged and "(?i)(unclosed" in logged


def test_dot_does_not_cross_lines():
    class Patterns(BaseExtractionStrategy):
        message_pattern_mapping = {".*quota": ProviderRateLimitError}

    assert Patterns().parse(Exception("first line\nquota"), "C") is None
    assert Patterns().parse(Exception("over quota\nsecond"), "C") is not None


def test_default_factory_and_unhashable_values():
    class Defaulting(Reading):
        default_error_factory = ProviderInternalError

    raw = fabricate("x.Y", "nothing", detail=["not", "a", "key"])
    error = Defaulting().parse(raw, "C")
    assert type(error) is ProviderInternalError
    assert list(error.debug_info) == ["class_name", "error_type", "original_message"]


def test_factory_failure_keeps_the_raw_error_as_cause():
    def broken(**kwargs):
        raise ValueError("factory broke")

    class Broken(BaseExtractionStrategy):
        exception_mapping = {"x.Y": broken}

    raw = fabricate("x.Y", "provider said no")
    with pytest.raises(ValueError, match="factory broke") as info:
        Broken().parse(raw, "C")
    assert info.value.__cause__ is raw


def test_custom_stages_and_unpacking():
    class Custom(BaseExtractionStrategy):
        def _get_resolution_stages(self):
            return [(ErrorResolverType.STATUS_CODE, lambda e: 7, {7: ProviderAuthError})]

    assert type(Custom().parse(Exception(), "C")) is ProviderAuthError

    class Short(BaseExtractionStrategy):
        def _get_resolution_stages(self):
            return [(ErrorResolverType.STATUS_CODE, lambda e: 7)]

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Short().parse(Exception(), "C")


def test_map_error_and_build_error_called_by_keyword():
    calls = []

    class Spy(Reading):
        def _map_error(self, **kwargs):
            calls.append(sorted(kwargs))
            return super()._map_error(**kwargs)

    Spy().parse(fabricate("x.Y", "", status=404), "C")
    assert calls == [["class_name", "error", "mapping", "resolver_type", "status_code"]]


def test_in_place_change_of_an_inherited_table_reaches_every_strategy(monkeypatch):
    class Own(Reading):
        status_code_mapping = {418: ProviderInternalError}

    monkeypatch.setitem(BaseExtractionStrategy.status_code_mapping, 418, ProviderAuthError)
    teapot = fabricate("x.Y", status=418)
    assert type(Reading().parse(teapot, "C")) is ProviderAuthError
    assert type(Own().parse(teapot, "C")) is ProviderInternalError
    assert 418 not in HTTP_STATUS_TO_EXCEPTION_MAP
