"""Our provider clients' error classes, and every chain run with them and with errors shaped
as the providers' client libraries raise them for the same reply."""
import email.utils
import importlib
import pickle
import time

import pytest

from fakes.errors import Response, fabricate
from ravu_inference.exceptions import InvokerErrorTranslator


def family(name):
    return importlib.import_module(f"ravu_inference._providers.{name}")


@pytest.mark.parametrize("name,status,cls", [
    ("openai", 400, "BadRequestError"), ("openai", 401, "AuthenticationError"),
    ("openai", 403, "PermissionDeniedError"), ("openai", 404, "NotFoundError"),
    ("openai", 409, "ConflictError"), ("openai", 422, "UnprocessableEntityError"),
    ("openai", 429, "RateLimitError"), ("openai", 502, "InternalServerError"),
    ("openai", 418, "APIStatusError"),
    ("anthropic", 413, "RequestTooLargeError"), ("anthropic", 503, "ServiceUnavailableError"),
    ("anthropic", 529, "OverloadedError"), ("anthropic", 500, "InternalServerError"),
    ("google", 403, "Forbidden"), ("google", 502, "BadGateway"), ("google", 503, "APIError"),
    ("cohere", 498, "InvalidTokenError"), ("cohere", 501, "NotImplementedError"),
    ("cohere", 418, "ApiError"),
    ("twelvelabs", 409, "ConflictError"), ("voyage", 503, "ServiceUnavailableError"),
    ("voyage", 404, "APIError"), ("typesafe", 500, "TypeSafeInternalServerError"),
    ("typesafe", 404, "TypeSafeNotFoundError"),
    ("typesafe", 429, "TypeSafeRateLimitError"), ("typesafe", 409, "TypeSafeAPIError"), ("bedrock", 400, "ClientError"),
    ("jina", 503, "ClientResponseError"),
])
def test_class_by_status(name, status, cls):
    error = family(name)._error_for_status(status, {"error": {"message": "m"}})
    assert type(error).__name__ == cls and type(error).__module__ == f"ravu_inference._providers.{name}"
    assert isinstance(error, getattr(family(name), BASES[name]))


BASES = {"openai": "APIStatusError", "anthropic": "APIStatusError", "google": "APIError",
         "cohere": "ApiError", "twelvelabs": "APIStatusError", "voyage": "APIError",
         "typesafe": "TypeSafeAPIError", "bedrock": "ClientError", "jina": "ClientResponseError"}


def test_google_status_name_chooses_the_class():
    body = {"error": {"code": 400, "message": "bad", "status": "FAILED_PRECONDITION"}}
    error = family("google")._error_for_status(400, body)
    assert type(error).__name__ == "FailedPrecondition"
    assert (error.code, error.status, error.message) == (400, "FAILED_PRECONDITION", "bad")
    assert str(error) == "400 FAILED_PRECONDITION. bad"


def test_fields_and_texts():
    body = {"error": {"message": "Rate limit\nreached", "type": "requests", "code": "rate_limit_exceeded",
                      "param": None}}
    e = family("openai")._error_for_status(429, body, {"x-request-id": "r"})
    assert str(e) == "Error code: 429 - Rate limit reached"
    assert (e.status_code, e.code, e.type, e.body) == (429, "rate_limit_exceeded", "requests", body["error"])
    assert e.response.status_code == 429 and e.response.headers == {"x-request-id": "r"}

    whole = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}
    a = family("anthropic")._error_for_status(529, whole)
    assert a.body == whole and str(a) == "Error code: 529 - Overloaded"
    assert not hasattr(a, "code")

    transport_response = Response(503)
    c = family("cohere")._error_for_status(503, {"message": "busy"}, response=transport_response)
    assert str(c) == "status_code: 503, body: busy" and c.body == {"message": "busy"}

    b = family("bedrock")._error_for_status(
        429, {"message": "Too many tokens"}, {"x-amzn-ErrorType": "ThrottlingException:http://x"},
        operation="ConverseStream")
    assert str(b) == ("An error occurred (ThrottlingException) when calling the ConverseStream "
                      "operation: Too many tokens")
    assert b.response["ResponseMetadata"]["HTTPStatusCode"] == 429
    assert b.response["Error"] == {"Code": "ThrottlingException", "Message": "Too many tokens"}

    t = family("typesafe")._error_for_status(402, {"error": {"message": "no credit"}})
    assert (t.status, t.body, t.endpoint) == (402, {"error": {"message": "no credit"}}, None)
    assert str(t) == "402 no credit" and not hasattr(t, "status_code")
    r = family("typesafe")._error_for_status(429, None, {"retry-after": "2"})
    assert r.retry_after_ms == 2000.0 and r.headers == {"retry-after": "2"}

    j = family("jina")._error_for_status(404, None)
    assert str(j) == "404, message='Not Found'" and j.status == 404

    v = family("voyage")._error_for_status(400, "plain text body")
    assert str(v) == "Error code: 400 - plain text body"


@pytest.mark.parametrize("headers", [
    {"retry-after": "2"}, {"Retry-After": "2"}, {"retry-after-ms": "250", "retry-after": "2"},
    {"retry-after-ms": "-1", "retry-after": "3"}, {"retry-after-ms": "soon"}, {"retry-after": "-1"},
    {"retry-after": "1e306"}, {"retry-after": "0x10"}, {"retry-after": " +2.5 "},
    {"retry-after": "Wed, 21 Oct 2015 07:28:00 GMT"},
    {"Retry-After": email.utils.formatdate(time.time() + 3600, usegmt=True)},
])
def test_typesafe_reads_the_wait_as_its_library_does(headers):
    httpx2 = pytest.importorskip("httpx2")
    errors = pytest.importorskip("typesafe_sdk._core.errors")
    ours = family("typesafe")._error_for_status(429, None, headers).retry_after_ms
    theirs = errors.parse_retry_after(httpx2.Headers(headers))
    assert ours == (theirs if theirs is None else pytest.approx(theirs, abs=2000))


def test_constructing_and_pickling_our_classes():
    cls = family("openai").RateLimitError
    error = cls("Error code: 429 - m", status_code=429, code="x")
    assert (error.status_code, error.code, error.body, str(error)) == (429, "x", None, "Error code: 429 - m")
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is cls and str(again) == str(error)
    with pytest.raises(TypeError, match="unexpected field"):
        cls("m", nonsense=1)
    assert isinstance(error, family("openai").APIStatusError) and isinstance(error, Exception)


# ---- every chain, both ways ----------------------------------------------------------------

OPENAI_BY_STATUS = {400: "BadRequestError", 401: "AuthenticationError", 403: "PermissionDeniedError",
                    404: "NotFoundError", 409: "ConflictError", 422: "UnprocessableEntityError",
                    429: "RateLimitError"}


def openai_library(status, message, code=None, body=None):
    """What the OpenAI client library raises: body is the "error" object."""
    name = OPENAI_BY_STATUS.get(status, "InternalServerError" if status >= 500 else "APIStatusError")
    inner = {"message": message, "code": code, **(body or {})}
    return fabricate(f"openai.{name}", f"Error code: {status} - {inner}", status_code=status,
                     code=code, body=inner, response=Response(status))


ANTHROPIC_BY_STATUS = {400: "BadRequestError", 401: "AuthenticationError", 404: "NotFoundError",
                       429: "RateLimitError", 503: "ServiceUnavailableError", 529: "OverloadedError"}


def anthropic_library(status, message, code=None, body=None):
    name = ANTHROPIC_BY_STATUS.get(status, "InternalServerError" if status >= 500 else "APIStatusError")
    whole = {"type": "error", "error": {"type": code, "message": message}}
    return fabricate(f"anthropic.{name}", f"Error code: {status} - {whole}", status_code=status,
                     body=whole, response=Response(status))


GOOGLE_BY_STATUS = {400: "InvalidArgument", 403: "Forbidden", 404: "NotFound", 429: "TooManyRequests",
                    500: "InternalServerError", 502: "BadGateway", 504: "GatewayTimeout"}


def google_library(status, message, code=None, body=None):
    by_grpc = {"ALREADY_EXISTS": "AlreadyExists", "DEADLINE_EXCEEDED": "DeadlineExceeded",
               "RESOURCE_EXHAUSTED": "ResourceExhausted"}
    name = by_grpc.get(code) or GOOGLE_BY_STATUS.get(status, "APIError")
    return fabricate(f"google.genai.errors.{name}", f"{status} {code}. {message}", code=status,
                     status=code, message=message, response=Response(status))


def bedrock_library(status, message, code=None, body=None):
    response = {"Error": {"Code": code or "ValidationException", "Message": message},
                "ResponseMetadata": {"HTTPStatusCode": status}}
    return fabricate("botocore.exceptions.ClientError",
                     f"An error occurred ({code or 'ValidationException'}) when calling the Converse "
                     f"operation: {message}", response=response)


COHERE_BY_STATUS = {400: ("bad_request_error", "BadRequestError"),
                    429: ("too_many_requests_error", "TooManyRequestsError"),
                    504: ("gateway_timeout_error", "GatewayTimeoutError")}


def cohere_library(status, message, code=None, body=None):
    module, name = COHERE_BY_STATUS.get(status, ("internal_server_error", "InternalServerError"))
    return fabricate(f"cohere.errors.{module}.{name}", f"status_code: {status}, body: {message}",
                     status_code=status, body={"message": message})


def twelvelabs_library(status, message, code=None, body=None):
    name = {400: "BadRequestError", 404: "NotFoundError", 409: "ConflictError",
            429: "RateLimitError"}.get(status, "InternalServerError")
    return fabricate(f"twelvelabs.{name}", f"Error code: {status} - {message}", status_code=status,
                     response=Response(status))


def voyage_library(status, message, code=None, body=None):
    name = {400: "InvalidRequestError", 401: "AuthenticationError", 429: "RateLimitError",
            500: "ServerError", 503: "ServiceUnavailableError"}.get(status, "APIError")
    return fabricate(f"voyageai.error.{name}", message, http_status=status)


def typesafe_library(status, message, code=None, body=None):
    name = "TypeSafeInternalServerError" if status >= 500 else "TypeSafeAPIError"
    return fabricate(f"typesafe_sdk._core.errors.{name}", message, status=status,
                     body=body or {"error": {"message": message}})


def jina_library(status, message, code=None, body=None):
    return fabricate("aiohttp.client_exceptions.ClientResponseError", f"{status}, message={message!r}",
                     status=status)


def our_error(fam, status, message, code=None, body=None):
    if fam == "anthropic":
        payload = {"type": "error", "error": {"type": code, "message": message}}
    elif fam == "google":
        payload = {"error": {"code": status, "message": message, "status": code}}
    elif fam == "bedrock":
        return family("bedrock")._error_for_status(
            status, {"message": message}, {"x-amzn-ErrorType": code or "ValidationException"},
            operation="Converse")
    else:
        payload = {"error": {"message": message, "code": code, **(body or {})}}
    return family(fam)._error_for_status(status, payload)


LIBRARY = {"openai": openai_library, "anthropic": anthropic_library, "google": google_library,
           "bedrock": bedrock_library, "cohere": cohere_library, "twelvelabs": twelvelabs_library,
           "voyage": voyage_library, "typesafe": typesafe_library, "jina": jina_library}

QUOTA = "You exceeded your current quota, please check your plan and billing details."
CHAINS = [
    # provider, family, status, message, code, extra body, expected
    ("openai", "openai", 429, "Rate limit reached", "rate_limit_exceeded", None, "ProviderRateLimitError"),
    ("openai", "openai", 429, "quota gone", "insufficient_quota", None, "ProviderBillingError"),
    ("azure-openai", "openai", 429, "Requests have exceeded token rate limit of your tier",
     "insufficient_quota", None, "ProviderRateLimitError"),
    ("openai", "openai", 400, "This model's maximum context length is 8192 tokens",
     "context_length_exceeded", None, "ContextOverflowError"),
    ("openai", "openai", 400, "This model's maximum context length is 8192 tokens", None, None,
     "ContextOverflowError"),
    ("openai", "openai", 400, "Invalid value for 'temperature'", None, None, "ProviderInvalidArgsError"),
    ("openai", "openai", 401, "Incorrect API key provided", "invalid_api_key", None, "ProviderAuthError"),
    ("openai", "openai", 404, "The model does not exist", "model_not_found", None, "ModelNotFoundError"),
    ("openai", "openai", 409, "conflict", None, None, "ProviderOverloadedError"),
    ("openai", "openai", 502, "bad gateway", None, None, "ProviderInternalError"),
    ("openai", "openai", 503, "unavailable", None, None, "ProviderOverloadedError"),
    ("deepseek", "openai", 402, "Insufficient Balance", None, None, "ProviderBillingError"),
    ("deepseek", "openai", 402, "payment", None, None, "ProviderAuthError"),
    ("openrouter", "openai", 402, "payment", None, None, "ProviderBillingError"),
    ("openrouter", "openai", 408, "timeout", None, None, "APITimeoutError"),
    ("openrouter", "openai", 429, "busy", None,
     {"metadata": {"limit_source": "openrouter_in_flight_budget"}}, "ProviderRateLimitError"),
    ("openrouter", "openai", 418, "teapot", None, None, "InvokerRuntimeError"),
    ("typesafe", "typesafe", 402, "no credit", None, None, "ProviderBillingError"),
    ("typesafe", "typesafe", 502, "bad gateway", None, None, "ProviderInternalError"),
    ("typesafe", "typesafe", 409, "conflict", None, None, "InvokerRuntimeError"),
    ("openrouter", "typesafe", 408, "slow", None, None, "APITimeoutError"),
    ("anthropic", "anthropic", 529, "Overloaded", "overloaded_error", None, "ProviderOverloadedError"),
    ("anthropic", "anthropic", 400, "prompt is too long: 205 tokens > 200 maximum",
     "invalid_request_error", None, "ContextOverflowError"),
    ("anthropic", "anthropic", 400, "Your credit balance is too low", "invalid_request_error", None,
     "ProviderBillingError"),
    ("anthropic", "anthropic", 500, "boom", "api_error", None, "ProviderInternalError"),
    ("anthropic", "anthropic", 404, "model: x", "not_found_error", None, "ModelNotFoundError"),
    ("anthropic", "anthropic", 409, "conflict", "conflict_error", None, "InvokerRuntimeError"),
    ("google", "google", 429, "Resource has been exhausted", "RESOURCE_EXHAUSTED", None,
     "ProviderRateLimitError"),
    ("google", "google", 429, QUOTA, "RESOURCE_EXHAUSTED", None, "ProviderBillingError"),
    ("google", "google", 504, "Deadline expired", "DEADLINE_EXCEEDED", None, "APITimeoutError"),
    ("google", "google", 502, "bad gateway", None, None, "ProviderInternalError"),
    ("google", "google", 409, "exists", "ALREADY_EXISTS", None, "ProviderInvalidArgsError"),
    ("bedrock", "bedrock", 400, "Input is too long for requested model.", None, None,
     "ContextOverflowError"),
    ("bedrock", "bedrock", 404, "Could not resolve the foundation model", "ResourceNotFoundException",
     None, "ProviderInvalidArgsError"),
    ("bedrock", "bedrock", 400, "The provided model identifier is invalid.", None, None,
     "ModelNotFoundError"),
    ("bedrock", "bedrock", 429, "Too many requests", "ThrottlingException", None, "ProviderRateLimitError"),
    ("bedrock", "bedrock", 503, "unavailable", "ServiceUnavailableException", None, "ProviderInternalError"),
    ("bedrock", "bedrock", 529, "overloaded", None, None, "InvokerRuntimeError"),
    ("cohere", "cohere", 400, "input text is too long", None, None, "ContextOverflowError"),
    ("cohere", "cohere", 429, "slow down", None, None, "ProviderRateLimitError"),
    ("cohere", "cohere", 504, "timeout", None, None, "ProviderOverloadedError"),
    ("twelvelabs", "twelvelabs", 409, "conflict", None, None, "ProviderInvalidArgsError"),
    ("twelvelabs", "twelvelabs", 400, "The text token length must be less than 77", None, None,
     "ContextOverflowError"),
    ("voyage", "voyage", 429, "slow down", None, None, "ProviderRateLimitError"),
    ("voyage", "voyage", 400, "request exceeds the allowed number of tokens", None, None,
     "ContextOverflowError"),
    ("voyage", "voyage", 503, "unavailable", None, None, "ProviderOverloadedError"),
    ("jina", "jina", 503, "busy", None, None, "ProviderOverloadedError"),
    ("jina", "jina", 520, "origin error", None, None, "ProviderInternalError"),
    ("jina", "jina", 409, "conflict", None, None, "InvokerRuntimeError"),
    # a chain whose provider differs from the library: the LangChain chain meets them all
    ("langchain", "openai", 429, "slow down", "rate_limit_exceeded", None, "ProviderRateLimitError"),
    ("langchain", "anthropic", 529, "Overloaded", "overloaded_error", None, "ProviderOverloadedError"),
    ("langchain", "google", 504, "deadline", "DEADLINE_EXCEEDED", None, "APITimeoutError"),
    ("langchain", "bedrock", 404, "missing", None, None, "ProviderInvalidArgsError"),
]


@pytest.mark.parametrize("provider,fam,status,message,code,body,expected", CHAINS)
def test_chains_classify_ours_like_the_library(provider, fam, status, message, code, body, expected):
    translate = InvokerErrorTranslator(provider, "SomeInvoker")
    library = translate(LIBRARY[fam](status, message, code, body))
    ours = translate(our_error(fam, status, message, code, body))
    assert type(library).__name__ == expected
    assert type(ours).__name__ == expected
    assert list(ours.debug_info)[0] == list(library.debug_info)[0]
    assert ours.class_name == "SomeInvoker"
