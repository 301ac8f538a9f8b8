"""What a failed call hands the caller, across providers against their local fakes: the
raw error as the cause, the provider's retry delay honoured, a time-out that names its
limit, our own clients' failures classified by what they are, and texts that say so."""

import email.utils
import json
import logging
import subprocess
import sys
import textwrap
import time
import traceback
from pathlib import Path

import grpc
import pytest

from fakes import xai_grpc
from fakes.bedrock import event_frame
from fakes.google_genai import model_path, recorded_reply
from fakes.streamer import Streamer
from ravu_inference.dm_invoker import OpenAIDMInvoker
from ravu_inference.em_invoker import AzureOpenAIEMInvoker, OpenAIEMInvoker
from ravu_inference.exceptions import (APIConnectionError, BaseInvokerError, InvokerRuntimeError, ProviderAuthError,
                                       ProviderInternalError, ProviderInvalidArgsError, ProviderRateLimitError)
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker,
                                       OpenAIChatCompletionsLMInvoker, OpenAILMInvoker, XAILMInvoker)
from ravu_inference.lm_invoker.build_lm_invoker import build_lm_invoker
from ravu_inference.schema import DMQuestion

TESTS = Path(__file__).resolve().parents[2]
RATE_LIMITED = {"error": {"message": "Rate limit reached", "type": "requests", "code": "rate_limit_exceeded"}}


# --- the providers, each against its fake ---------------------------------------------------

class Http:
    """A provider whose calls go to one scripted route of a FakeServer."""

    uses_bedrock = False

    def __init__(self, make, path, call, error_body=RATE_LIMITED):
        self.make, self.path, self.call, self.error_body = make, path, call, error_body

    def fail(self, server, status=429, headers=None, body=None):
        server.route("POST", self.path, status=status, json=self.error_body if body is None else body,
                     headers=headers)


class Bedrock(Http):
    uses_bedrock = True

    def fail(self, server, status=429, headers=None, body=None):
        server.error("converse", status, "ThrottlingException", "Too many requests", headers=headers)


def chat(server, **kw):
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1", **kw)


def responses(server, **kw):
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=server.url + "/v1", **kw)


def anthropic(server, **kw):
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": server.url}, **kw)


def google(server, **kw):
    inv = GoogleLMInvoker("gemini-test", api_key="g-key", **kw)
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def bedrock(server, **kw):
    return BedrockLMInvoker("m", model_kwargs={"endpoint_url": server.url}, **kw)


def embeddings(server, **kw):
    return OpenAIEMInvoker("text-embedding-3-small", api_key="sk-test", base_url=server.url + "/v1", **kw)


def decisions(server, **kw):
    return OpenAIDMInvoker("gpt-6-luna", api_key="sk-test", model_kwargs={"base_url": server.url + "/v1"}, **kw)


async def invoke(inv):
    return await inv.invoke("hi")


async def stream(inv):
    return await inv.invoke("hi", event_emitter=Streamer())


async def embed(inv):
    return await inv.invoke("hi")


async def decide(inv):
    return await inv.invoke("the state", {"q": DMQuestion.noul("Is it?")})


GOOGLE_429 = {"error": {"code": 429, "message": "slow down", "status": "RESOURCE_EXHAUSTED"}}
PROVIDERS = {
    "chat_completions": Http(chat, "/v1/chat/completions", invoke),
    "chat_completions_stream": Http(chat, "/v1/chat/completions", stream),
    "responses": Http(responses, "/v1/responses", invoke),
    "responses_stream": Http(responses, "/v1/responses", stream),
    "anthropic": Http(anthropic, "/v1/messages", invoke,
                      {"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}}),
    "anthropic_stream": Http(anthropic, "/v1/messages", stream,
                             {"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}}),
    "google": Http(google, model_path() + ":generateContent", invoke, GOOGLE_429),
    "google_stream": Http(google, model_path() + ":streamGenerateContent", stream, GOOGLE_429),
    "bedrock": Bedrock(bedrock, "", invoke),
    "embeddings": Http(embeddings, "/v1/embeddings", embed),
    "decisions": Http(decisions, "/v1/decisions", decide),
}


@pytest.fixture(params=list(PROVIDERS))
def provider(request, aws_env):
    return request.param, PROVIDERS[request.param]


@pytest.fixture
def server_for(fake_server, fake_bedrock):
    return lambda p: fake_bedrock if p.uses_bedrock else fake_server


# --- the raw error is the cause ---------------------------------------------------------------

async def test_the_raw_error_is_the_cause(provider, server_for):
    name, p = provider
    server = server_for(p)
    p.fail(server)
    with pytest.raises(ProviderRateLimitError) as caught:
        await p.call(p.make(server, retry_config={"max_retries": 0, "timeout": 10}))
    error = caught.value
    raw = error.__cause__
    assert raw is not None and not isinstance(raw, BaseInvokerError), name
    assert type(raw).__module__.startswith("ravu_inference._providers"), type(raw)
    assert error.debug_info["error_type"] == type(raw).__name__
    rendered = "".join(traceback.format_exception(error))
    assert "direct cause of the following exception" in rendered and type(raw).__name__ in rendered


@pytest.mark.parametrize("call", [invoke, stream])
async def test_the_xai_rpc_error_is_the_cause(call):
    fake = await xai_grpc.FakeXAI().start()
    try:
        method = "GetCompletion" if call is invoke else "GetCompletionChunk"
        fake.script(method, xai_grpc.Reply(code=grpc.StatusCode.RESOURCE_EXHAUSTED, details="slow down"))
        inv = XAILMInvoker("grok-test", api_key="sk-secret", retry_config={"max_retries": 0, "timeout": 5},
                           model_kwargs={"api_host": fake.host, "use_insecure_channel": True})
        with pytest.raises(ProviderRateLimitError) as caught:
            await call(inv)
        assert type(caught.value.__cause__).__name__ == "AioRpcError"
        assert caught.value.__cause__.details() == "slow down"
    finally:
        await fake.stop()


# --- the provider's retry delay ---------------------------------------------------------------

def http_date(seconds_ahead):
    return email.utils.formatdate(time.time() + seconds_ahead, usegmt=True)


# Each form asks for about one second; the second request comes no sooner.
DELAYS = {
    "seconds": (lambda: {"Retry-After": "1"}, 1.0),
    "date": (lambda: {"Retry-After": http_date(2)}, 1.0),  # whole seconds: at least 1 s ahead
    "ms": (lambda: {"retry-after-ms": "1000"}, 1.0),
}


@pytest.mark.parametrize("form", list(DELAYS))
async def test_the_retry_delay_spaces_the_attempts(provider, server_for, form):
    name, p = provider
    server = server_for(p)
    headers, delay = DELAYS[form]
    p.fail(server, headers=headers())
    with pytest.raises(ProviderRateLimitError) as caught:
        await p.call(p.make(server, retry_config={"max_retries": 1, "timeout": 10}))
    first, second = server.requests[:2]
    assert second.at - first.at >= delay - 0.02, name
    assert 0 <= caught.value.debug_info["retry_after"] <= 2  # a date may have passed by the last reply


@pytest.mark.parametrize("call", [invoke, stream])
async def test_googles_retry_info_spaces_the_attempts(fake_server, call):
    body = recorded_reply("google-429-retry-info.json")
    body["error"]["details"][1]["retryDelay"] = "1.2s"
    path = model_path() + (":generateContent" if call is invoke else ":streamGenerateContent")
    fake_server.route("POST", path, status=429, json=body)
    with pytest.raises(ProviderRateLimitError) as caught:
        await call(google(fake_server, retry_config={"max_retries": 1, "timeout": 10}))
    first, second = fake_server.requests[:2]
    assert second.at - first.at >= 1.2 - 0.02
    assert caught.value.debug_info["retry_after"] == pytest.approx(1.2)


async def test_a_delay_past_the_time_limit_is_not_waited_for(fake_server):
    # the recorded reply asks for 34.4 s: more than the call's 30 s
    fake_server.route("POST", model_path() + ":generateContent", status=429,
                      json=recorded_reply("google-429-retry-info.json"))
    started = time.monotonic()
    with pytest.raises(ProviderRateLimitError) as caught:
        await invoke(google(fake_server, retry_config={"max_retries": 3, "timeout": 30}))
    assert time.monotonic() - started < 1 and len(fake_server.requests) == 1
    assert caught.value.debug_info["retry_after"] == pytest.approx(34.4)


async def test_the_callers_max_delay_caps_the_wait(fake_server):
    PROVIDERS["chat_completions"].fail(fake_server, headers={"Retry-After": "20"})
    with pytest.raises(ProviderRateLimitError):
        await invoke(chat(fake_server, retry_config={"max_retries": 1, "timeout": 30, "max_delay": 0.3}))
    first, second = fake_server.requests[:2]
    assert 0.3 - 0.02 <= second.at - first.at < 5


# --- the time limit -----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [invoke, stream])
async def test_the_time_out_names_its_limit(fake_server, call):
    import asyncio

    fake_server.route("POST", "/v1/chat/completions", json={}, delay=3)
    with pytest.raises(TimeoutError) as caught:
        await call(chat(fake_server, retry_config={"timeout": 0.3}))
    assert type(caught.value) is TimeoutError
    assert str(caught.value) == "The call did not finish within 0.3 seconds (retry_config.timeout)."
    assert isinstance(caught.value.__cause__, asyncio.CancelledError)


# --- our own clients' failures ------------------------------------------------------------------

@pytest.mark.parametrize("make, variable", [
    (lambda: OpenAILMInvoker("gpt-test"), "OPENAI_API_KEY"),
    (lambda: OpenAIChatCompletionsLMInvoker("m"), "OPENAI_API_KEY"),
    (lambda: AnthropicLMInvoker("claude-test"), "ANTHROPIC_API_KEY"),
    (lambda: OpenAIEMInvoker("text-embedding-3-small"), "OPENAI_API_KEY"),
    (lambda: GoogleLMInvoker("gemini-test"), "GOOGLE_API_KEY"),
])
async def test_no_api_key_is_an_auth_error_naming_what_to_set(monkeypatch, make, variable):
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "GOOGLE_API_KEY", "GEMINI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    inv = make()
    with pytest.raises(ProviderAuthError) as caught:
        await inv.invoke("hi")
    assert caught.value.message.endswith(f"pass `api_key` or set the `{variable}` environment variable.")
    assert isinstance(caught.value.__cause__, ValueError)


async def test_xai_without_an_api_key_is_an_auth_error(monkeypatch):
    monkeypatch.delenv("XAI_API_KEY", raising=False)
    inv = XAILMInvoker("grok-test", retry_config={"max_retries": 0, "timeout": 5})
    with pytest.raises(ProviderAuthError, match="set the `XAI_API_KEY` environment variable"):
        await inv.invoke("hi")


def long_invalid():
    return "{" + "x" * 1000


@pytest.mark.parametrize("answer, said", [
    # an event that is not JSON
    ({"sse": ["data: " + long_invalid()]}, "The provider sent JSON that cannot be read"),
    # the body ends inside an event
    ({"chunks": [b'data: {"id": "chatcmpl-1", "choices": [{"index": 0, "delta": {"content": "Hel'],
      "headers": {"Content-Type": "text/event-stream"}},
     "The stream ended inside an event"),
    # a redirect, which is not followed
    ({"status": 302, "headers": {"Location": "https://elsewhere.example/v1/chat/completions"},
      "body": "<html>" + "moved " * 100 + "</html>"},
     "The provider answered with a redirect (status 302), which is not followed"),
])
async def test_an_unusable_reply_is_a_provider_internal_error(fake_server, answer, said):
    fake_server.route("POST", "/v1/chat/completions", **answer)
    with pytest.raises(ProviderInternalError) as caught:
        await stream(chat(fake_server, retry_config={"max_retries": 0, "timeout": 10}))
    message = caught.value.message
    assert said in message, message
    # what came is quoted, 200 characters at most
    assert len(message) < len(said) + 200 + 150, message


# A keyword our own provider client does not take is the caller's mistake, named as such,
# never a failure of ours ("contact support").
@pytest.mark.parametrize("name, argument, callee", [
    ("responses", "max_tokens", "AsyncResponses.create"),
    ("responses_stream", "max_tokens", "AsyncResponses.create"),
    ("chat_completions", "max_output_tokens", "AsyncCompletions.create"),
    ("anthropic", "max_completion_tokens", "AsyncMessages.create"),
    ("google", "max_tokens", "GenerateContentConfig"),
])
async def test_an_argument_the_client_does_not_take_is_the_callers_invalid_argument(fake_server, name, argument,
                                                                                    callee):
    p = PROVIDERS[name]
    inv = p.make(fake_server, retry_config={"max_retries": 0, "timeout": 10}, default_hyperparameters={argument: 1})
    with pytest.raises(ProviderInvalidArgsError) as caught:
        await p.call(inv)
    assert caught.value.message.startswith(f"[{type(inv).__name__}] {callee}() takes no argument `{argument}`: "
                                           "the provider's client refused it."), caught.value.message
    cause = caught.value.__cause__
    assert isinstance(cause, TypeError) and (cause.callee, cause.argument) == (callee, argument)
    assert f"'{argument}'" in str(cause)
    assert not fake_server.requests  # refused before anything was sent


@pytest.mark.parametrize("make", [chat, bedrock])
async def test_a_refused_connection_is_a_connection_error_for_every_provider(aws_env, make):
    class Nowhere:
        url = "http://127.0.0.1:9"

    with pytest.raises(APIConnectionError):
        await invoke(make(Nowhere, retry_config={"max_retries": 0, "timeout": 10}))


async def test_a_bedrock_stream_whose_connection_drops_is_a_connection_error(aws_env, fake_bedrock):
    frames = [event_frame("contentBlockDelta", {"delta": {"text": "a"}}), event_frame("messageStop", {})]
    fake_bedrock.stream(frames, cut_after=len(frames[0]) + 5, pause=0.05)
    with pytest.raises(APIConnectionError):
        await stream(bedrock(fake_bedrock, retry_config={"max_retries": 0, "timeout": 10}))


async def test_a_client_in_use_on_another_loop_says_so(threaded_server):
    import asyncio
    import threading

    from ravu_inference.schema import ClientConfig, ClientLifecycle

    threaded_server.route("POST", "/v1/chat/completions", json={}, delay=2)
    inv = chat(threaded_server, retry_config={"max_retries": 0, "timeout": 10},
               client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
    started = threading.Event()

    def other_loop():
        async def hold():
            task = asyncio.ensure_future(invoke(inv))
            await asyncio.sleep(0.3)
            started.set()
            try:
                await task
            except Exception:
                pass

        asyncio.run(hold())

    holder = threading.Thread(target=other_loop)
    holder.start()
    try:
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
        with pytest.raises(InvokerRuntimeError, match="This client is in use on another event loop"):
            await invoke(inv)
    finally:
        await asyncio.get_running_loop().run_in_executor(None, holder.join, 10)


# --- settings, ids and endpoints ----------------------------------------------------------------

@pytest.mark.parametrize("key", ["timeout", "max_retries"])
@pytest.mark.parametrize("make", [
    lambda kw: OpenAILMInvoker("gpt-test", api_key="k", model_kwargs=kw),
    lambda kw: OpenAIChatCompletionsLMInvoker("m", api_key="k", model_kwargs=kw),
])
def test_ignored_client_settings_are_named_once(caplog, key, make):
    with caplog.at_level(logging.WARNING):
        make({key: 1})
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and f"'{key}'" in warnings[0] and "retry_config" in warnings[0]


def test_settings_that_take_effect_are_not_warned_about(caplog):
    with caplog.at_level(logging.WARNING):
        OpenAILMInvoker("gpt-test", api_key="k", model_kwargs={"organization": "o"})
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]


@pytest.mark.parametrize("model_id", ["openai/", "anthropic/"])
def test_a_model_id_without_a_model_is_refused(model_id):
    with pytest.raises(ValueError, match=f"Invalid format: '{model_id}'. Expected 'provider/model-name'."):
        build_lm_invoker(model_id, "k")


def test_an_azure_endpoint_with_a_query_says_it_is_not_allowed():
    with pytest.raises(ProviderInvalidArgsError) as caught:
        AzureOpenAIEMInvoker("https://r.openai.azure.com/openai/v1?api-version=2024-10-21", "d", api_key="k")
    message = caught.value.message
    assert "'https://r.openai.azure.com/openai/v1'" in message and "query string" in message
    assert "api-version" not in message


async def test_the_debug_dump_shows_no_internal_pattern(fake_server):
    fake_server.route("POST", "/v1/chat/completions", status=401, json={"error": {
        "message": "Incorrect API key provided: sk-te****. You can find your API key at https://x.example.",
        "type": "invalid_request_error", "code": "invalid_api_key"}})
    with pytest.raises(ProviderAuthError) as caught:
        await invoke(chat(fake_server, retry_config={"max_retries": 0, "timeout": 10}))
    assert "(?i)" not in caught.value.verbose() and ".*" not in caught.value.verbose()


# --- the library's own text forms -------------------------------------------------------------

NOTICE = "will return only the clean message in v0.7"

CHILD = textwrap.dedent("""
    import asyncio, logging, sys
    sys.path.insert(0, {tests!r})
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)
    from fakes.http_server import FakeServer
    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker

    async def main():
        server = await FakeServer().start()
        server.route("POST", "/v1/chat/completions", status=429, json={rate!r}, headers={{"Retry-After": "0.1"}})
        inv = OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1",
                                             retry_config={{"max_retries": 1, "timeout": 5}})
        try:
            await inv.invoke("hi")
        except Exception as error:
            caught = error
        await server.stop()
        (span,) = [s for s in exporter.get_finished_spans() if s.name.startswith("chat")]
        (event,) = [e for e in span.events if e.name == "exception"]
        assert event.attributes["exception.message"] == caught.message, event.attributes
        assert "Debug Info" not in span.status.description
        print("MARK", file=sys.stderr, flush=True)
        str(caught)

    asyncio.run(asyncio.wait_for(main(), 30))
""")


def test_a_failed_call_that_is_only_logged_and_traced_prints_no_notice():
    script = CHILD.format(tests=str(TESTS), rate=RATE_LIMITED)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    before, _, after = done.stderr.partition("MARK")
    assert "Attempt 1 of 2 failed" in before  # the call was logged
    assert NOTICE not in before
    assert NOTICE in after  # the caller's own str() still gets it
