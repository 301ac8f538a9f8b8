"""Every row of the provider strategies' tables, run on the strategy alone.

Name rows run both ways: an exception whose class carries the listed qualified name, and
the class of our own provider client that stands beside it.
"""
import importlib

import pytest

from fakes.errors import Response, fabricate
import ravu_inference.exceptions as errors

S = "ravu_inference.exceptions.extractor_strategy."

STRATEGIES = {
    "openai": ("openai_strategy", "OpenAIExtractionStrategy", "openai"),
    "openrouter": ("openrouter_strategy", "OpenRouterOpenAIExtractionStrategy", "openai"),
    "typesafe": ("typesafe_strategy", "TypeSafeExtractionStrategy", "typesafe"),
    "anthropic": ("anthropic_strategy", "AnthropicExtractionStrategy", "anthropic"),
    "langchain": ("langchain_strategy", "LangChainExtractionStrategy", None),
    "bedrock": ("bedrock_strategy", "BedrockExtractionStrategy", "bedrock"),
    "litellm": ("litellm_strategy", "LiteLLMExtractionStrategy", None),
    "google": ("google_strategy", "GoogleExtractionStrategy", "google"),
    "xai": ("xai_strategy", "XAIExtractionStrategy", "xai"),
    "jina": ("jina_strategy", "JinaExtractionStrategy", "jina"),
    "cohere": ("cohere_strategy", "CohereExtractionStrategy", "cohere"),
    "twelvelabs": ("twelvelabs_strategy", "TwelveLabsExtractionStrategy", "twelvelabs"),
    "voyage": ("voyage_strategy", "VoyageExtractionStrategy", "voyage"),
}


def strategy(name):
    module, cls, _ = STRATEGIES[name]
    return getattr(importlib.import_module(S + module), cls)()


def classify(name, error):
    result = strategy(name).parse(error, "C")
    return None if result is None else type(result).__name__


def rows(table):
    return [(k, v) for k, v in table.items()]


# ---- exception names --------------------------------------------------------------------

BOTO = "botocore.exceptions."
CONNECTION = {"ConnectionClosedError", "ConnectionError", "EndpointConnectionError", "ProxyConnectionError", "SSLError"}
NAMES = {
    "openai": {
        "openai.AuthenticationError": "ProviderAuthError",
        "openai.BadRequestError": "ProviderInvalidArgsError",
        "openai.ConflictError": "ProviderOverloadedError",
        "openai.ContentFilterFinishReasonError": "ProviderInvalidArgsError",
        "openai.InternalServerError": "ProviderInternalError",
        "openai.NotFoundError": "ModelNotFoundError",
        "openai.PermissionDeniedError": "ProviderAuthError",
        "openai.RateLimitError": "ProviderRateLimitError",
        "openai.UnprocessableEntityError": "ProviderInvalidArgsError",
        "openai.APITimeoutError": "APITimeoutError",
        "openai.APIConnectionError": "APIConnectionError",
    },
    "typesafe": {
        "typesafe_sdk._core.errors.TypeSafeAPIConnectionError": "APIConnectionError",
        "typesafe_sdk._core.errors.TypeSafeAPITimeoutError": "APITimeoutError",
        "typesafe_sdk._core.errors.TypeSafeInternalServerError": "ProviderInternalError",
        "typesafe_sdk._core.errors.TypeSafeAPIResponseValidationError": "ProviderInternalError",
    },
    "anthropic": {
        "anthropic.AnthropicError": "ModelNotFoundError",
        "anthropic.AuthenticationError": "ProviderAuthError",
        "anthropic.BadRequestError": "ProviderInvalidArgsError",
        "anthropic.InternalServerError": "ProviderInternalError",
        "anthropic.NotFoundError": "ModelNotFoundError",
        "anthropic.RateLimitError": "ProviderRateLimitError",
        "anthropic.ServiceUnavailableError": "ProviderOverloadedError",
        "anthropic.UnprocessableEntityError": "ProviderInvalidArgsError",
    },
    "bedrock": {
        **{BOTO + n: "ProviderInvalidArgsError" for n in (
            "AliasConflictParameterError ApiVersionNotFoundError BaseEndpointResolverError "
            "ConfigNotFound ConfigParseError DataNotFoundError EndpointVariantError "
            "InvalidChecksumConfigError InvalidConfigError InvalidDefaultsMode InvalidDNSNameError "
            "InvalidEndpointConfigurationError InvalidEndpointDiscoveryConfigurationError "
            "InvalidHostLabelError InvalidMaxRetryAttemptsError InvalidProxiesConfigError "
            "InvalidRegionError InvalidRetryConfigurationError InvalidRetryModeError "
            "InvalidS3AddressingStyleError InvalidS3UsEast1RegionalEndpointConfigError "
            "InvalidSTSRegionalEndpointsConfigError MissingParametersError NoRegionError "
            "ParamValidationError ProfileNotFound RangeError UnknownEndpointError "
            "UnknownFIPSEndpointError UnknownKeyError UnknownParameterError UnknownRegionError "
            "UnknownServiceError UnknownServiceStyle ValidationError").split()},
        **{BOTO + n: "ProviderAuthError" for n in (
            "CredentialRetrievalError NoAuthTokenError NoCredentialsError PartialCredentialsError "
            "SSOError SSOTokenLoadError TokenRetrievalError UnauthorizedSSOTokenError "
            "UnknownCredentialError").split()},
        BOTO + "CapacityNotAvailableError": "ProviderRateLimitError",
        BOTO + "ConnectTimeoutError": "APITimeoutError",
        BOTO + "ReadTimeoutError": "APITimeoutError",
        # a connection that fails or closes is a connection error, as for every provider
        **{BOTO + n: "APIConnectionError" if n in CONNECTION else "ProviderInternalError" for n in (
            "ConnectionClosedError ConnectionError EndpointConnectionError EndpointProviderError "
            "EndpointResolutionError InvalidIMDSEndpointError InvalidIMDSEndpointModeError "
            "MetadataRetrievalError MissingServiceIdError ProxyConnectionError "
            "ResponseStreamingError SSLError StubAssertionError StubResponseError "
            "UndefinedModelAttributeError UnknownEndpointResolutionBuiltInName "
            "UnStubbedResponseError UnsupportedServiceProtocolsError WaiterConfigError "
            "WaiterError").split()},
    },
    "litellm": {
        "litellm.AuthenticationError": "ProviderAuthError",
        "litellm.BadRequestError": "ProviderInvalidArgsError",
        "litellm.BudgetExceededError": "ProviderRateLimitError",
        "litellm.ContentPolicyViolationError": "ProviderInvalidArgsError",
        "litellm.ContextWindowExceededError": "ProviderInvalidArgsError",
        "litellm.InternalServerError": "ProviderInternalError",
        "litellm.InvalidRequestError": "ProviderInvalidArgsError",
        "litellm.JSONSchemaValidationError": "ProviderInvalidArgsError",
        "litellm.LiteLLMUnknownProvider": "ModelNotFoundError",
        "litellm.NotFoundError": "ModelNotFoundError",
        "litellm.RateLimitError": "ProviderRateLimitError",
        "litellm.ServiceUnavailableError": "ProviderOverloadedError",
        "litellm.UnprocessableEntityError": "ProviderInvalidArgsError",
        "litellm.UnsupportedParamsError": "ProviderInvalidArgsError",
    },
    "google": {"google.genai.errors." + n: c for n, c in {
        "Aborted": "ProviderInvalidArgsError", "AlreadyExists": "ProviderInvalidArgsError",
        "BadGateway": "ProviderInternalError", "DataLoss": "ProviderInternalError",
        "DeadlineExceeded": "APITimeoutError", "FailedPrecondition": "ProviderInvalidArgsError",
        "Forbidden": "ProviderAuthError", "GatewayTimeout": "APITimeoutError",
        "InternalServerError": "ProviderInternalError", "InvalidArgument": "ProviderInvalidArgsError",
        "NotFound": "ModelNotFoundError", "OutOfRange": "ProviderInvalidArgsError",
        "PermissionDenied": "ProviderAuthError", "ResourceExhausted": "ProviderRateLimitError",
        "TooManyRequests": "ProviderRateLimitError", "Unauthenticated": "ProviderAuthError",
    }.items()} | {"google.auth.exceptions.RefreshError": "ProviderAuthError"},  # token refresh of Vertex AI
    "cohere": {f"cohere.errors.{m}.{n}": c for m, n, c in [
        ("bad_request_error", "BadRequestError", "ProviderInvalidArgsError"),
        ("client_closed_request_error", "ClientClosedRequestError", "ProviderInvalidArgsError"),
        ("forbidden_error", "ForbiddenError", "ProviderAuthError"),
        ("gateway_timeout_error", "GatewayTimeoutError", "ProviderOverloadedError"),
        ("internal_server_error", "InternalServerError", "ProviderInternalError"),
        ("invalid_token_error", "InvalidTokenError", "ProviderAuthError"),
        ("not_found_error", "NotFoundError", "ProviderInvalidArgsError"),
        ("not_implemented_error", "NotImplementedError", "ProviderInvalidArgsError"),
        ("service_unavailable_error", "ServiceUnavailableError", "ProviderOverloadedError"),
        ("too_many_requests_error", "TooManyRequestsError", "ProviderRateLimitError"),
        ("unauthorized_error", "UnauthorizedError", "ProviderAuthError"),
        ("unprocessable_entity_error", "UnprocessableEntityError", "ProviderInvalidArgsError"),
    ]},
    "twelvelabs": {"twelvelabs." + n: c for n, c in {
        "APIConnectionError": "APIConnectionError", "APIError": "ProviderInternalError",
        "APITimeoutError": "APITimeoutError", "AuthenticationError": "ProviderAuthError",
        "BadRequestError": "ProviderInvalidArgsError", "ConflictError": "ProviderInvalidArgsError",
        "InternalServerError": "ProviderInternalError", "NotFoundError": "ModelNotFoundError",
        "PermissionDeniedError": "ProviderAuthError", "RateLimitError": "ProviderRateLimitError",
        "UnprocessableEntityError": "ProviderInvalidArgsError",
    }.items()},
    "voyage": {"voyageai.error." + n: c for n, c in {
        "APIConnectionError": "APIConnectionError", "APIError": "ProviderInternalError",
        "AuthenticationError": "ProviderAuthError", "InvalidRequestError": "ProviderInvalidArgsError",
        "MalformedRequestError": "ProviderInvalidArgsError", "RateLimitError": "ProviderRateLimitError",
        "ServerError": "ProviderInternalError", "ServiceUnavailableError": "ProviderOverloadedError",
        "Timeout": "APITimeoutError", "TryAgain": "ProviderRateLimitError",
    }.items()},
}
NAMES["openrouter"] = NAMES["openai"]
TABLE_CONSTANTS = {
    "openai": "OPENAI_EXCEPTION_MAPPING", "typesafe": "TYPESAFE_EXCEPTION_MAPPING",
    "anthropic": "ANTHROPIC_EXCEPTION_MAPPING", "bedrock": "BEDROCK_EXCEPTION_MAPPING",
    "litellm": "LITELLM_EXCEPTION_MAPPING", "google": "GOOGLE_EXCEPTION_MAPPING",
    "cohere": "COHERE_EXCEPTION_MAPPING", "twelvelabs": "TWELVELABS_EXCEPTION_MAPPING",
    "voyage": "VOYAGE_EXCEPTION_MAPPING",
}
# How many listed names have a class of our own beside them.
OURS_COUNT = {"openai": 8, "typesafe": 2, "anthropic": 7, "bedrock": 14, "litellm": 0,
              "google": 16, "cohere": 12, "twelvelabs": 8, "voyage": 6}


def our_class(family, qualified):
    module = importlib.import_module(f"ravu_inference._providers.{family}")
    return getattr(module, qualified.rpartition(".")[2], None)


@pytest.mark.parametrize("name,qualified,expected", [
    (s, q, c) for s, table in NAMES.items() for q, c in table.items()])
def test_name_rows_both_ways(name, qualified, expected):
    assert classify(name, fabricate(qualified, "unrelated")) == expected
    family = STRATEGIES[name][2]
    cls = our_class(family, qualified) if family else None
    if cls is not None:
        ours = cls("unrelated")
        assert type(ours).__module__ == f"ravu_inference._providers.{family}"
        assert classify(name, ours) == expected
    # A class derived from a listed one is not the listed name.
    child = type("Child", (type(fabricate(qualified)),), {"__module__": "elsewhere"})
    assert classify(name, child("unrelated")) is None


@pytest.mark.parametrize("name", TABLE_CONSTANTS)
def test_name_tables_keep_the_rows_and_add_ours(name):
    module = importlib.import_module(S + STRATEGIES[name][0])
    table = getattr(module, TABLE_CONSTANTS[name])
    listed = [(k, v.__name__) for k, v in table.items() if not k.startswith("ravu_inference.")]
    assert listed == list(NAMES[name].items())
    family = STRATEGIES[name][2]
    ours = {k: v.__name__ for k, v in table.items() if k.startswith("ravu_inference.")}
    assert len(ours) == OURS_COUNT[name]
    for key, cls in ours.items():
        assert key.startswith(f"ravu_inference._providers.{family}.")
        assert our_class(family, key) is not None
    assert strategy(name).exception_mapping == table
    assert strategy(name).exception_mapping is not table


# ---- message patterns -------------------------------------------------------------------

PATTERNS = [
    # OpenAI (and OpenRouter, which keeps the same table)
    ("openai", "Incorrect API key provided: sk-****. Rate limit exceeded", "ProviderAuthError"),
    ("openai", "Request failed: unauthorized", "ProviderAuthError"),
    ("openai", "The access token is expired", "ProviderAuthError"),
    ("openai", "This model's maximum context length is 8192 tokens", "ContextOverflowError"),
    ("openai", "maximum context length exceeded: requested 9000 tokens", "ContextOverflowError"),
    ("openai", "Billing hard limit has been reached", "ProviderBillingError"),
    ("openai", "You exceeded your current quota, please check your plan and billing details.",
     "ProviderBillingError"),
    ("openai", "You exceeded your current quota.", "ProviderRateLimitError"),
    ("openai", "Your enforced spend limit applies", "ProviderBillingError"),
    ("openai", "The spend cap was reached", "ProviderBillingError"),
    ("openai", "insufficient balance on account", "ProviderBillingError"),
    ("openai", "Insufficient credits", "ProviderBillingError"),
    ("openai", "Rate limit is not set for this deployment", "ProviderInvalidArgsError"),
    ("openai", "Rate limit reached and is not set to retry", "ProviderRateLimitError"),
    ("openai", "Your account usage limit for this tier applies", "ProviderRateLimitError"),
    ("openai", "Client is rate-limited", "ProviderRateLimitError"),
    ("openai", "Requested 900 tokens, max 819 tokens per minute", "ProviderRateLimitError"),
    ("openai", "Requested 900 tokens, max 819 tokens", "ContextOverflowError"),
    ("openai", "The request limit was exceeded", "ContextOverflowError"),
    ("openai", "upstream says: no healthy upstream", "ProviderInternalError"),
    ("openai", "first line\nno healthy upstream", None),
    ("openrouter", "Insufficient credits", "ProviderBillingError"),
    # Anthropic
    ("anthropic", "Prompt is too long: 205 tokens > 200 maximum", "ContextOverflowError"),
    ("anthropic", "prompt is too long", None),
    ("anthropic", "Your credit balance is too low to access the API", "ProviderBillingError"),
    ("anthropic", "first\ncredit balance is too low", None),
    # Bedrock
    ("bedrock", "Value failed: expected maxLength: 10, actual: 12", "ContextOverflowError"),
    ("bedrock", "Input is too long for requested model.", "ContextOverflowError"),
    ("bedrock", "The request exceeds the limit", "ContextOverflowError"),
    ("bedrock", "the request size exceeded", None),
    ("bedrock", "The provided model identifier is invalid.", "ModelNotFoundError"),
    ("bedrock", "model 'my-model' is invalid", "ModelNotFoundError"),
    ("bedrock", "invalid model identifier; input is too long", "ContextOverflowError"),
    # Google
    ("google", "Request payload size exceeds the limit: 20 bytes", "ContextOverflowError"),
    ("google", "it exceeds the limit: 42 bytes", "ContextOverflowError"),
    ("google", "The input token count (1200) exceeds the maximum number of tokens",
     "ContextOverflowError"),
    ("google", "The input tokens (1200) exceeds the maximum tokens", None),
    ("google", "You exceeded your current quota, check your plan and billing details",
     "ProviderBillingError"),
    # Cohere
    ("cohere", "input text is too long", "ContextOverflowError"),
    ("cohere", "request exceeds maximum", "ContextOverflowError"),
    ("cohere", "hit the TOKEN\nLIMIT", "ContextOverflowError"),
    ("cohere", "bad max_tokens value", None),
    # TwelveLabs
    ("twelvelabs", "The text is TOO LONG", "ContextOverflowError"),
    ("twelvelabs", "input exceeds the maximum length", "ContextOverflowError"),
    ("twelvelabs", "The text token length must be less than 77", "ContextOverflowError"),
    ("twelvelabs", "the input length was exceeded", None),
    # Voyage
    ("voyage", "request exceeds the allowed number of tokens", "ContextOverflowError"),
    ("voyage", "maximum of 1M tokens per minute", "ContextOverflowError"),
    ("voyage", "the token limit was exceeded", None),
    ("voyage", "first\ntoo long", None),
]


@pytest.mark.parametrize("name,message,expected", PATTERNS)
def test_message_patterns(name, message, expected):
    error = fabricate("vendor.Unlisted", message)
    result = strategy(name).parse(error, "C")
    assert (None if result is None else type(result).__name__) == expected
    if result is not None:
        assert list(result.debug_info)[0] == "message"
        # the text matched, never the table's regular expression
        assert result.debug_info["message"] == strategy(name)._extract_message(error)
        assert result.debug_info["message"] not in strategy(name).message_pattern_mapping


def test_pattern_tables_keep_their_order_and_text():
    openai = importlib.import_module(S + "openai_strategy")
    keys = list(openai.OPENAI_MESSAGE_PATTERN_MAPPING)
    assert len(keys) == 20 and keys[0].startswith("(?i).*(invalid|incorrect")
    assert keys[18].startswith("(?i)(?!.*\\b(per\\s*minute")
    assert openai.OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS == (
        "(?i).*exceeded token rate limit.*", keys[16])
    for name, count in [("anthropic", 2), ("bedrock", 3), ("google", 3), ("cohere", 2),
                        ("twelvelabs", 2), ("voyage", 1)]:
        assert len(strategy(name).message_pattern_mapping) == count


# ---- codes, statuses and readers ----------------------------------------------------------

OPENAI_CASES = [
    ({"code": "insufficient_quota"}, "quota exhausted", "ProviderBillingError", ("response_detail", "insufficient_quota")),
    ({"code": "insufficient_quota"}, "Requests have exceeded token rate limit of your tier",
     "ProviderRateLimitError", None),
    ({"code": "insufficient_quota"}, "Limit on tokens per min reached", "ProviderRateLimitError", None),
    ({"code": "insufficient_quota"}, "quota\nexceeded token rate limit", "ProviderBillingError", None),
    ({"code": "rate_limit_exceeded", "status_code": 503},
     "You exceeded your current quota, please check your plan and billing details",
     "ProviderRateLimitError", None),
    ({"code": "context_length_exceeded"}, "", "ContextOverflowError", None),
    ({"code": "model_not_found"}, "", "ModelNotFoundError", None),
    ({"code": "429"}, "", "ProviderRateLimitError", ("status_code", 429)),
    ({"code": 429}, "", "ProviderRateLimitError", ("status_code", 429)),
    ({"status_code": 0, "code": "503"}, "", "ProviderOverloadedError", None),
    ({"status_code": True}, "", None, None),
    ({"code": 402}, "", "ProviderAuthError", None),
    ({"code": "server_error"}, "", None, None),
    ({"code": ["not", "hashable"]}, "", None, None),
]


@pytest.mark.parametrize("attrs,message,expected,first", OPENAI_CASES)
def test_openai_codes_and_statuses(attrs, message, expected, first):
    result = strategy("openai").parse(fabricate("x.Y", message, **attrs), "C")
    assert (None if result is None else type(result).__name__) == expected
    if first:
        assert list(result.debug_info.items())[0] == first


def test_openai_no_organization_code_uses_the_factory():
    result = strategy("openai").parse(fabricate("x.Y", code="no_organization"), "C")
    assert type(result) is errors.ProviderAuthError
    assert result.message == "[C] Ensure the API key belongs to a valid organization."


@pytest.mark.parametrize("qualified,status,expected", [
    ("openai.ConflictError", 409, "ProviderOverloadedError"),
    ("openai.InternalServerError", 502, "ProviderInternalError"),
    ("openai.InternalServerError", 503, "ProviderOverloadedError"),
])
def test_openai_status_before_name(qualified, status, expected):
    assert classify("openai", fabricate(qualified, status_code=status)) == expected


IN_FLIGHT = {"metadata": {"limit_source": "openrouter_in_flight_budget"}}


@pytest.mark.parametrize("body,expected", [
    ({"error": IN_FLIGHT}, "openrouter_in_flight_budget"),
    (IN_FLIGHT, "openrouter_in_flight_budget"),
    ({"error": "text", **IN_FLIGHT}, "openrouter_in_flight_budget"),
    ({"error": {"message": "m"}, **IN_FLIGHT}, None),
    ({"metadata": ["x"]}, None),
    ({"metadata": {"limit_source": 3}}, None),
    ({"metadata": {"limit_source": ""}}, ""),
    ("text", None), (["x"], None), (None, None),
])
def test_openrouter_limit_source(body, expected):
    module = importlib.import_module(S + "openrouter_strategy")
    assert module.extract_openrouter_limit_source(body) == expected


@pytest.mark.parametrize("attrs,expected", [
    ({"body": {"error": IN_FLIGHT}, "status_code": 402}, "ProviderRateLimitError"),
    ({"status_code": 402}, "ProviderBillingError"),
    ({"status_code": 408}, "APITimeoutError"),
    ({"status_code": 401}, "ProviderAuthError"),
    ({"body": {"metadata": {"limit_source": "other"}}, "code": "rate_limit_exceeded"}, None),
    ({"body": {"metadata": {"limit_source": "other"}}, "code": "rate_limit_exceeded",
      "status_code": 429}, "ProviderRateLimitError"),
    ({"body": {"metadata": {"limit_source": ""}}, "code": "rate_limit_exceeded"},
     "ProviderRateLimitError"),
])
def test_openrouter(attrs, expected):
    assert classify("openrouter", fabricate("x.Y", "", **attrs)) == expected


def test_openrouter_tables():
    st = strategy("openrouter")
    assert list(st.response_detail_mapping)[-1] == "openrouter_in_flight_budget"
    assert len(st.response_detail_mapping) == 6
    assert [int(k) for k in st.status_code_mapping] == [404, 400, 401, 402, 403, 429, 500, 503,
                                                       422, 529, 408]
    assert st.status_code_mapping[402] is errors.ProviderBillingError
    ts = importlib.import_module(S + "typesafe_strategy").TYPESAFE_STATUS_CODE_MAPPING
    assert list(ts.items()) == list(st.status_code_mapping.items())


@pytest.mark.parametrize("attrs,qualified,expected", [
    ({"body": {"error": IN_FLIGHT}, "status": 402}, "x.Y", "ProviderRateLimitError"),
    ({"body": IN_FLIGHT}, "x.Y", "ProviderRateLimitError"),
    ({"body": {"error": {}, **IN_FLIGHT}}, "x.Y", None),
    ({"status": 402}, "x.Y", "ProviderBillingError"),
    ({"status": 408}, "x.Y", "APITimeoutError"),
    ({"status": 529}, "x.Y", "ProviderOverloadedError"),
    ({"status": "429"}, "x.Y", None),
    ({"status_code": 429}, "x.Y", None),  # TypeSafe reads `status` only
    ({"status": 503}, "typesafe_sdk._core.errors.TypeSafeInternalServerError", "ProviderOverloadedError"),
    ({"status": 502}, "typesafe_sdk._core.errors.TypeSafeInternalServerError", "ProviderInternalError"),
    ({"status": 418}, "x.Y", None),
])
def test_typesafe(attrs, qualified, expected):
    assert classify("typesafe", fabricate(qualified, "rate limit reached", **attrs)) == expected


@pytest.mark.parametrize("attrs,message,expected", [
    ({"body": {"error": {"type": "overloaded_error"}}, "status_code": 400}, "", "ProviderOverloadedError"),
    ({"body": {"error": {"type": "api_error"}}, "status_code": 400}, "", "ProviderInternalError"),
    ({"body": {"error": "text"}, "status_code": 400}, "", "ProviderInvalidArgsError"),
    ({"body": "text", "status_code": 400},
     "prompt is too long: 205 tokens > 200 maximum", "ContextOverflowError"),
    ({"status_code": 402}, "", "ProviderAuthError"),
    ({"status_code": 529}, "", "ProviderOverloadedError"),
    ({"status_code": 408}, "", None),
    ({"status_code": "429"}, "", None),
])
def test_anthropic(attrs, message, expected):
    assert classify("anthropic", fabricate("x.Y", message, **attrs)) == expected


@pytest.mark.parametrize("code,expected", [
    ("MODEL_RATE_LIMIT", "ProviderRateLimitError"), ("MODEL_AUTHENTICATION", "ProviderAuthError"),
    ("MODEL_NOT_FOUND", "ModelNotFoundError"), ("OUTPUT_PARSING_FAILURE", "ProviderInternalError"),
    ("INVALID_PROMPT_INPUT", "ProviderInvalidArgsError"),
    ("INVALID_TOOL_RESULTS", "ProviderInvalidArgsError"),
    ("MESSAGE_COERCION_FAILURE", "ProviderInvalidArgsError"),
    ("model_rate_limit", None), ("", None), (None, None),
])
def test_langchain(code, expected):
    error = fabricate("langchain_core.exceptions.X", "rate limit", error_code=code, status_code=429)
    assert classify("langchain", error) == expected


def aws_response(status):
    return {"Error": {"Code": "X", "Message": "m"}, "ResponseMetadata": {"HTTPStatusCode": status}}


@pytest.mark.parametrize("response,expected", [
    (aws_response(404), "ProviderInvalidArgsError"), (aws_response(503), "ProviderInternalError"),
    (aws_response(401), "ProviderAuthError"), (aws_response(403), "ProviderAuthError"),
    (aws_response(429), "ProviderRateLimitError"), (aws_response(402), None),
    (aws_response(422), None), (aws_response(529), None), (aws_response("429"), None),
    (None, None), ({"ResponseMetadata": "text"}, None),
])
def test_bedrock_status(response, expected):
    assert classify("bedrock", fabricate("botocore.exceptions.ClientError", "m", response=response)) \
        == expected


@pytest.mark.parametrize("code,expected", [
    (504, "APITimeoutError"), (503, "ProviderOverloadedError"), (529, "ProviderOverloadedError"),
    (402, "ProviderAuthError"), (422, "ProviderInvalidArgsError"), ("504", None), (0, None),
])
def test_google_status(code, expected):
    assert classify("google", fabricate("x.Y", "m", code=code)) == expected


def test_google_status_before_name_and_failing_reader():
    assert classify("google", fabricate("google.genai.errors.BadGateway", code=502)) == \
        "ProviderInternalError"
    assert classify("google", fabricate("google.genai.errors.BadGateway", code=503)) == \
        "ProviderOverloadedError"

    class Failing(Exception):
        @property
        def code(self):
            raise RuntimeError("no")

    Failing.__module__ = "google.genai.errors"
    Failing.__name__ = Failing.__qualname__ = "GatewayTimeout"
    assert classify("google", Failing("m")) == "APITimeoutError"


class Status:
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return f"StatusCode.{self.name}"


@pytest.mark.parametrize("status,expected", [
    ("UNAVAILABLE", "APIConnectionError"), ("INTERNAL", "ProviderInternalError"),
    ("DEADLINE_EXCEEDED", "APITimeoutError"), ("INVALID_ARGUMENT", "ProviderInvalidArgsError"),
    ("NOT_FOUND", "ModelNotFoundError"), ("PERMISSION_DENIED", "ProviderAuthError"),
    ("UNAUTHENTICATED", "ProviderAuthError"), ("RESOURCE_EXHAUSTED", "ProviderRateLimitError"),
    ("OUT_OF_RANGE", "ProviderInvalidArgsError"), ("ALREADY_EXISTS", "ProviderConflictError"),
    ("ABORTED", "ProviderConflictError"), ("FAILED_PRECONDITION", "ProviderConflictError"),
    ("UNIMPLEMENTED", "ProviderInvalidArgsError"), ("DATA_LOSS", "ProviderInternalError"),
    ("CANCELLED", None), ("UNKNOWN", None), ("OK", None),
])
def test_xai_both_ways(status, expected):
    fabricated = fabricate("grpc.aio._call.AioRpcError", "failed", code=lambda: Status(status))
    assert classify("xai", fabricated) == expected
    ours = importlib.import_module("ravu_inference._providers.xai")._rpc_error(status, "failed")
    assert classify("xai", ours) == expected
    if expected:
        assert strategy("xai").parse(ours, "C").debug_info["response_detail"] == f"StatusCode.{status}"


def test_xai_without_callable_code():
    def broken():
        raise RuntimeError("no")

    for attrs in ({}, {"code": 14}, {"code": broken}):
        assert classify("xai", fabricate("x.Y", "m", **attrs)) is None


@pytest.mark.parametrize("attrs,expected", [
    ({"status": 500}, "ProviderInternalError"), ({"status": 502}, "ProviderOverloadedError"),
    ({"status": 503}, "ProviderOverloadedError"), ({"status": 504}, "ProviderOverloadedError"),
    ({"status": 529}, "ProviderOverloadedError"), ({"status": 501}, "ProviderInternalError"),
    ({"status": 505}, "ProviderInternalError"), ({"status": 520}, "ProviderInternalError"),
    ({"status": 599}, "ProviderInternalError"), ({"status": 600}, None), ({"status": 499}, None),
    ({"status": 400}, "ProviderInvalidArgsError"), ({"status": 422}, "ProviderInvalidArgsError"),
    ({"status": 402}, "ProviderAuthError"), ({"status": 404}, "ModelNotFoundError"),
    ({"status": 429}, "ProviderRateLimitError"), ({"status": 408}, None), ({"status": 409}, None),
    ({"response": Response(503)}, "ProviderOverloadedError"),
    ({"status": 0, "response": Response(503)}, None),
    ({"status": None, "response": None}, None),
    ({"status": 502, "response": Response(500)}, "ProviderOverloadedError"),
])
def test_jina(attrs, expected):
    assert classify("jina", fabricate("x.Y", "m", **attrs)) == expected


def test_jina_table():
    table = importlib.import_module(S + "jina_strategy").JINA_STATUS_CODE_MAPPING
    assert len(table) == 107
    assert [int(k) for k in table][:100] == list(range(500, 600))
    assert [int(k) for k in table][100:] == [404, 400, 401, 402, 403, 429, 422]


@pytest.mark.parametrize("name", ["litellm", "cohere", "twelvelabs", "voyage"])
def test_name_only_strategies_ignore_statuses(name):
    assert classify(name, fabricate("x.Y", "m", status_code=429, response=Response(429))) is None
