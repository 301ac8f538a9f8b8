import pytest

import ravu_core._http as core_http
import ravu_inference._http as our_http
from fakes.errors import Response, fabricate
from ravu_inference.exceptions import (
    APIConnectionError,
    APITimeoutError,
    InvokerRuntimeError,
    ProviderInternalError,
    ProviderOverloadedError,
)
from ravu_inference.exceptions.error_extractor import CommonErrorExtractor
from ravu_inference.exceptions.extractor_strategy import CommonExtractionStrategy
from ravu_inference.exceptions.extractor_strategy.common_strategy import HTTP_ERROR_MAPPING

HTTPX = {
    "RemoteProtocolError": APIConnectionError, "ConnectError": APIConnectionError,
    "ReadError": APIConnectionError, "WriteError": APIConnectionError,
    "CloseError": APIConnectionError, "ProxyError": APIConnectionError,
    "ConnectTimeout": APITimeoutError, "ReadTimeout": APITimeoutError,
    "WriteTimeout": APITimeoutError, "PoolTimeout": APITimeoutError,
}
# Our transport's classes: httpx's names, two finer kinds that httpx folds into
# ConnectError, and the refusal of a reply over the transport's bounds (unusable, not a
# connection failure, and not the provider's either: the client's own limit).
OURS = {**{k: v for k, v in HTTPX.items() if k != "CloseError"},
        "NameResolutionError": APIConnectionError, "TLSError": APIConnectionError,
        "ResponseTooLargeError": InvokerRuntimeError}


def test_table_keeps_httpx_rows_in_order():
    httpx_rows = [(k, v) for k, v in HTTP_ERROR_MAPPING.items() if k.startswith("httpx.")]
    assert httpx_rows == [(f"httpx.{k}", v) for k, v in HTTPX.items()]
    assert CommonExtractionStrategy.exception_mapping == HTTP_ERROR_MAPPING
    assert CommonExtractionStrategy.exception_mapping is not HTTP_ERROR_MAPPING


@pytest.mark.parametrize("name,cls", HTTPX.items())
def test_httpx_names(name, cls):
    error = CommonExtractionStrategy().parse(fabricate(f"httpx.{name}", "boom"), "C")
    assert type(error) is cls
    assert error.debug_info["exception_name"] == f"httpx.{name}"


@pytest.mark.parametrize("module", [our_http, core_http], ids=["inference", "core"])
@pytest.mark.parametrize("name,cls", OURS.items())
def test_our_transport_classifies_like_httpx(module, name, cls):
    raw = getattr(module, name)("failed (GET https://host/x)")
    error = CommonExtractionStrategy().parse(raw, "C")
    assert type(error) is cls
    assert error.debug_info["exception_name"] == f"{module.__name__}.{name}"
    assert type(CommonErrorExtractor().resolve(raw, class_name="C")) is cls


@pytest.mark.parametrize("response,cls", [
    (Response(500), ProviderInternalError),
    (Response(503), ProviderOverloadedError),  # the status stage runs before the name stage
    (Response(418), APITimeoutError),
    (Response("503"), APITimeoutError),  # not converted
    (None, APITimeoutError),
    (0, APITimeoutError),
    (object(), APITimeoutError),  # a response without a status code
])
def test_status_before_name(response, cls):
    raw = fabricate("httpx.ReadTimeout", "t", response=response)
    assert type(CommonExtractionStrategy().parse(raw, "C")) is cls


def test_status_error_of_our_transport_and_unknown_errors():
    raw = our_http.HTTPStatusError("Server error 500")
    raw.response = Response(500)
    assert type(CommonExtractionStrategy().parse(raw, "C")) is ProviderInternalError
    raw.response = Response(418)
    assert CommonExtractionStrategy().parse(raw, "C") is None
    assert CommonExtractionStrategy().parse(ValueError("x"), "C") is None
    assert type(CommonErrorExtractor().resolve(ValueError("x"), class_name="C")) is InvokerRuntimeError


def test_response_that_raises_when_tested():
    class Exploding:
        def __bool__(self):
            raise RuntimeError("no")

    raw = fabricate("httpx.ConnectError", "c", response=Exploding())
    assert type(CommonExtractionStrategy().parse(raw, "C")) is APIConnectionError
