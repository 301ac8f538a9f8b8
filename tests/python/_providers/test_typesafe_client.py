"""The TypeSafe API client against a local System One fake, side by side with the
typesafe-sdk package driven against the same fake."""

import logging

import httpx
import httpx2
import pytest
import typesafe_sdk

from fakes import decisions as wire
from ravu_inference._providers import typesafe_client as ours
from ravu_inference.exceptions import InvokerErrorTranslator

QUESTIONS = {"billing": "noul", "tone": "choice", "urgency": "score"}


def questions(mod):
    return {"billing": mod.Noul(instructions="Is it billing?"),
            "tone": mod.Choice(instructions="Tone?", criteria={"calm": None, "angry": "Loud."}),
            "urgency": mod.Score(instructions="Urgent?", criteria=["later", "now"])}


@pytest.fixture
def server(fake_server, monkeypatch):
    for var in ("TYPESAFE_API_KEY", "TYPESAFE_BASE_URL", "TYPESAFE_DEFAULT_MODEL"):
        monkeypatch.delenv(var, raising=False)
    fake_server.route("POST", wire.SYSTEM_ONE_PATH, json=wire.system_one({
        "billing": wire.noul_answer(0.8), "tone": wire.choice_answer(), "urgency": wire.score_answer(),
        "future": {"type": "hologram", "depth": 3}}))
    return fake_server


def client(mod, server, **kwargs):
    extra = {"compression": False, "retry": typesafe_sdk.RetryPolicy(max_retries=0)} if mod is typesafe_sdk else {}
    return mod.AsyncTypeSafeClient(api_key="ts-key", base_url=server.url, model="jev-1", **extra, **kwargs)


async def both(server, call, **kwargs):
    """The request each client sent and the reply (or error) each got, ours first."""
    out = []
    for mod in (ours, typesafe_sdk):
        c = client(mod, server, **kwargs)
        try:
            out.append((await call(c, mod), server.requests[-1]))
        except Exception as error:  # noqa: BLE001 - compared below
            out.append((error, server.requests[-1] if server.requests else None))
        finally:
            await c.aclose()
    return out


async def test_request_body_and_headers_match_the_library(server):
    async def call(c, mod):
        return await c.system_one({"ticket": ["charged twice", 2, None, True]}, questions(mod),
                                  extra_body={"provider": {"order": ["a"]}, "model": "override"},
                                  extra_headers={"X-Trace": "t1"})

    (mine, request), (theirs, their_request) = await both(server, call)
    assert request.json() == their_request.json()
    assert list(request.json()) == ["state", "model", "questions", "provider"]
    assert request.json()["model"] == "override"
    assert request.path == their_request.path == "/v1/systemone"
    for header in ("Authorization", "Accept", "Content-Type", "X-Trace"):
        assert request.headers[header] == their_request.headers[header]


async def test_reply_as_the_library_reads_it(server, caplog):
    caplog.set_level(logging.WARNING)

    async def call(c, mod):
        return await c.system_one("s", questions(mod))

    (mine, _), (theirs, _) = await both(server, call)
    assert {k: v.model_dump() for k, v in mine.answers.items()} == {k: v.model_dump() for k, v in theirs.answers.items()}
    assert mine.answers["urgency"].model_dump()["legend"] == {0: "can wait", 1: "this week", 2: "today"}
    assert list(mine.answers) == ["billing", "tone", "urgency"]
    assert (mine.model, mine.usage.input_tokens, mine.usage.output_tokens) == (theirs.model, 20, 3)
    assert (mine.provider, mine.is_byok) == ("TypeSafe", False)
    assert mine.raw_http_response.status_code == theirs.raw_http_response.status_code == 200
    assert mine.raw_http_response.json() == theirs.raw_http_response.json()
    warnings = [r.getMessage() for r in caplog.records if "unrecognized type" in r.getMessage()]
    assert warnings == ["Ignoring answer 'future' with unrecognized type 'hologram'"] * 2


@pytest.mark.parametrize("body,path", [
    (["not", "an", "object"], ""),
    ({"model": "m", "usage": {}, "answers": {"q": {"noul": 0.5}}}, "answers.q.type"),
    ({"model": "m", "usage": {}, "answers": {"q": {"type": 3}}}, "answers.q.type"),
])
async def test_malformed_replies_raise_the_validation_error(server, body, path):
    server.reset()
    server.route("POST", wire.SYSTEM_ONE_PATH, json=body)

    async def call(c, mod):
        return await c.system_one("s", {"q": mod.Noul(instructions="i")})

    (mine, _), (theirs, _) = await both(server, call)
    assert type(mine).__name__ == type(theirs).__name__ == "TypeSafeAPIResponseValidationError"
    assert mine.field_path == theirs.field_path == path and mine.status == 200
    assert type(mine).__module__ == "ravu_inference._providers.typesafe"


@pytest.mark.parametrize("status,cls,kind", [
    (400, "TypeSafeBadRequestError", "ProviderInvalidArgsError"),
    (401, "TypeSafeAuthenticationError", "ProviderAuthError"),
    (402, "TypeSafeAPIError", "ProviderBillingError"),
    (403, "TypeSafePermissionDeniedError", "ProviderAuthError"),
    (404, "TypeSafeNotFoundError", "ModelNotFoundError"),
    (422, "TypeSafeUnprocessableEntityError", "ProviderInvalidArgsError"),
    (429, "TypeSafeRateLimitError", "ProviderRateLimitError"),
    (500, "TypeSafeInternalServerError", "ProviderInternalError"),
    (503, "TypeSafeInternalServerError", "ProviderOverloadedError"),
])
async def test_error_statuses_raised_and_classified_alike(server, status, cls, kind):
    server.reset()
    server.route("POST", wire.SYSTEM_ONE_PATH, status=status, json={"detail": "went wrong"},
                 headers={"retry-after-ms": "250"})

    async def call(c, mod):
        return await c.system_one("s", {"q": mod.Noul(instructions="i")})

    (mine, _), (theirs, _) = await both(server, call)
    assert type(mine).__name__ == type(theirs).__name__ == cls
    assert (mine.status, mine.body) == (theirs.status, theirs.body) == (status, {"detail": "went wrong"})
    assert str(mine) == f"{status} went wrong" and str(theirs).endswith(f"{status} went wrong")
    if status == 429:
        assert mine.retry_after_ms == theirs.retry_after_ms == 250.0
    translate = InvokerErrorTranslator("typesafe", "TypeSafeDMInvoker")
    assert type(translate(mine)).__name__ == type(translate(theirs)).__name__ == kind


@pytest.mark.parametrize("kwargs,error,text", [
    ({"api_key": None}, ValueError, "No API key was provided"),
    ({"api_key": "   "}, ValueError, "No API key was provided"),
    ({"api_key": "se cret"}, ValueError, "printable ASCII"),
    ({"api_key": "s\x00cret"}, ValueError, "printable ASCII"),
    ({"api_key": "sécret"}, ValueError, "printable ASCII"),
    ({"api_key": "k", "compression": "zstd"}, ValueError, "uncompressed"),
    ({"api_key": "k", "proxies": {}}, TypeError, "unexpected keyword argument 'proxies'"),
])
def test_construction_refusals(monkeypatch, kwargs, error, text):
    monkeypatch.delenv("TYPESAFE_API_KEY", raising=False)
    with pytest.raises(error, match=text) as raised:
        ours.AsyncTypeSafeClient(**kwargs)
    assert "cret" not in str(raised.value)


def test_defaults_and_environment(monkeypatch):
    monkeypatch.setenv("TYPESAFE_API_KEY", "  env-key  ")
    monkeypatch.setenv("TYPESAFE_BASE_URL", "https://example.test/root/")
    c = ours.AsyncTypeSafeClient()
    assert (c.base_url, c.model, c.timeout) == ("https://example.test/root", "jev-latest", 10.0)
    assert ours.AsyncTypeSafeClient(compression=False, timeout=None).timeout is None
    assert ours.RetryPolicy(max_retries=0).max_retries == 0


async def test_system_one_refusals_send_nothing(server):
    c = client(ours, server)
    with pytest.raises(TypeError):
        c.system_one("s", {"q": ours.Noul(instructions="i")}, assets={})
    with pytest.raises(ValueError, match="At least one question is required."):
        c.system_one("s", {})
    assert server.requests == []
    await c.aclose()


def test_question_wire_form():
    assert ours.Noul(instructions="i").model_dump() == {"type": "noul", "instructions": "i"}
    assert ours.Noul(criteria={"true": None}).model_dump() == {"type": "noul", "criteria": {"true": None}}
    assert ours.Choice(criteria={"a": None}).model_dump() == {"type": "choice", "criteria": {"a": None}}
    with pytest.raises(TypeError, match="criteria"):
        ours.Score(instructions="i")


@pytest.mark.parametrize("factory", [httpx.AsyncClient, httpx2.AsyncClient])
async def test_a_callers_client_carries_the_request_and_stays_open(server, factory):
    async with factory() as http_client:
        c = client(ours, server, http_client=http_client)
        reply = await c.system_one("s", {"q": ours.Noul(instructions="i")})
        await c.aclose()
        assert reply.answers["billing"].noul == 0.8 and not http_client.is_closed
        assert "httpx" in server.requests[-1].headers["User-Agent"]
