"""The provider's retry delay, read from the raw error of any provider client and kept as
"retry_after" (seconds) in the translated error's debug information."""

import email.utils
import time

import pytest

from fakes.errors import Response, fabricate
from ravu_inference.exceptions import InvokerErrorTranslator, ProviderRateLimitError

RETRY_INFO = {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "34.4s"}
QUOTA = {"@type": "type.googleapis.com/google.rpc.QuotaFailure", "violations": []}


def translated(raw, provider="openai"):
    return InvokerErrorTranslator(provider, "C")(raw)


@pytest.mark.parametrize("raw, expected", [
    # headers on the response, names without regard to case, milliseconds first
    (fabricate("x.Limited", response=Response(429, {"Retry-After": "2"})), 2.0),
    (fabricate("x.Limited", response=Response(429, {"retry-after": "1.5"})), 1.5),
    (fabricate("x.Limited", response=Response(429, {"retry-after-ms": "250", "Retry-After": "9"})), 0.25),
    # headers kept on the error itself (Cohere, Voyage, Jina shapes)
    (fabricate("x.Limited", status_code=429, headers={"Retry-After": "3"}), 3.0),
    # an AWS-shaped error response
    (fabricate("x.Limited", response={"ResponseMetadata": {"HTTPStatusCode": 429,
                                                          "HTTPHeaders": {"retry-after": "4"}}}), 4.0),
    # Google's RetryInfo among the details, on the error or in its body
    (fabricate("x.Limited", code=429, details=[QUOTA, RETRY_INFO], response=Response(429)), 34.4),
    (fabricate("x.Limited", body={"error": {"code": 429, "details": [RETRY_INFO]}}, response=Response(429)), 34.4),
])
def test_the_delay_is_kept_in_seconds(raw, expected):
    error = translated(raw)
    assert error.debug_info["retry_after"] == pytest.approx(expected)


def test_an_http_date_is_the_time_until_then():
    date = email.utils.formatdate(time.time() + 10, usegmt=True)
    error = translated(fabricate("x.Limited", response=Response(429, {"Retry-After": date})))
    assert 8 <= error.debug_info["retry_after"] <= 10
    past = email.utils.formatdate(time.time() - 100, usegmt=True)
    error = translated(fabricate("x.Limited", response=Response(429, {"Retry-After": past})))
    assert error.debug_info["retry_after"] == 0


@pytest.mark.parametrize("headers", [{}, {"Retry-After": "soon"}, {"Retry-After": "-1"}, {"retry-after-ms": "nan"},
                                     {"Retry-After": "inf"}])
def test_no_usable_delay_leaves_no_item(headers):
    error = translated(fabricate("x.Limited", response=Response(429, headers)))
    assert type(error) is ProviderRateLimitError and "retry_after" not in error.debug_info


def test_the_family_errors_of_our_clients_carry_it():
    from ravu_inference._providers import google, openai

    raw = openai._error_for_status(429, {"error": {"message": "slow"}}, {"retry-after": "2"})
    assert translated(raw).debug_info["retry_after"] == 2.0
    body = {"error": {"code": 429, "message": "slow", "status": "RESOURCE_EXHAUSTED", "details": [RETRY_INFO]}}
    assert translated(google._error_for_status(429, body), "google").debug_info["retry_after"] == 34.4
