"""The lifecycle every provider client shares: a closed client refuses each call with
the same ClientUsageError (a RuntimeError), sending nothing, and closing twice is fine."""

import pytest

from ravu_inference._providers import bedrock
from ravu_inference._providers._errors import ClientUsageError
from ravu_inference._providers.anthropic_client import AsyncAnthropic
from ravu_inference._providers.cohere_client import AsyncClientV2
from ravu_inference._providers.huggingface_client import AsyncInferenceClient
from ravu_inference._providers.openai_client import AsyncOpenAI
from ravu_inference._providers.portkey_client import AsyncPortkey
from ravu_inference._providers.twelvelabs_client import TwelveLabs
from ravu_inference._providers.typesafe_client import AsyncTypeSafeClient, Noul
from ravu_inference._providers.voyage_client import AsyncClient as AsyncVoyage

HI = [{"role": "user", "content": "hi"}]


def bedrock_runtime(url):
    return bedrock.Session().client("bedrock-runtime", region_name="us-east-1", endpoint_url=url,
                                    aws_access_key_id="AKID", aws_secret_access_key="secret")


# (client made against the fake server's URL, its closing method, a call that would send)
CLIENTS = {
    "openai responses": (lambda url: AsyncOpenAI(api_key="k", base_url=url), "close",
                         lambda c: c.responses.create(model="m", input="hi")),
    "openai embeddings": (lambda url: AsyncOpenAI(api_key="k", base_url=url), "close",
                          lambda c: c.embeddings.create(model="m", input="hi")),
    "openai files": (lambda url: AsyncOpenAI(api_key="k", base_url=url), "close", lambda c: c.files.list()),
    "anthropic": (lambda url: AsyncAnthropic(api_key="k", base_url=url), "close",
                  lambda c: c.beta.messages.create(model="m", max_tokens=5, messages=HI)),
    "cohere": (lambda url: AsyncClientV2(api_key="k", base_url=url), "close",
               lambda c: c.embed(model="m", input_type="search_query", texts=["a"])),
    "huggingface": (lambda url: AsyncInferenceClient(model=url + "/m", token="k"), "close",
                    lambda c: c.feature_extraction("a")),
    "voyage": (lambda url: AsyncVoyage(api_key="k", base_url=url), "close", lambda c: c.embed(["a"], model="m")),
    "twelvelabs": (lambda url: TwelveLabs(api_key="k", base_url=url), "close",
                   lambda c: c.embed.create(model_name="m", text="a")),
    "portkey": (lambda url: AsyncPortkey(api_key="k", base_url=url), "close",
                lambda c: c.chat.completions.create(model="m", messages=HI)),
    "typesafe": (lambda url: AsyncTypeSafeClient(api_key="k", base_url=url), "aclose",
                 lambda c: c.system_one({"ticket": "a"}, {"billing": Noul(instructions="Billing?")})),
    "bedrock": (bedrock_runtime, "close", lambda c: c.converse(modelId="m", messages=[])),
}


@pytest.mark.parametrize("make, closing, call", CLIENTS.values(), ids=CLIENTS.keys())
async def test_a_closed_client_refuses_every_call_alike(fake_server, make, closing, call):
    client = make(fake_server.url)
    await getattr(client, closing)()
    await getattr(client, closing)()  # twice is fine
    with pytest.raises(ClientUsageError, match=r"^Cannot send a request, as the client has been closed\.$") as refused:
        await call(client)
    assert isinstance(refused.value, RuntimeError)
    assert fake_server.requests == []


@pytest.mark.parametrize("cls, closing", [(AsyncOpenAI, "close"), (AsyncAnthropic, "close"), (AsyncClientV2, "close"),
                                          (AsyncInferenceClient, "close"), (AsyncVoyage, "close"), (TwelveLabs, "close"),
                                          (AsyncPortkey, "close"), (AsyncTypeSafeClient, "aclose")],
                         ids=lambda v: getattr(v, "__name__", v))
async def test_closing_refuses_what_is_not_an_initialised_client(cls, closing):
    for bad in (object(), cls.__new__(cls)):
        for method in (getattr(cls, closing), getattr(cls, "__aexit__", getattr(cls, closing))):
            with pytest.raises(TypeError, match="expected an initialised"):
                await method(bad)


@pytest.mark.parametrize("make, shown", [
    (lambda url: AsyncOpenAI(api_key="k", base_url=url), "<AsyncOpenAI base_url='https://gw.example/v1/'>"),
    (lambda url: AsyncAnthropic(api_key="k", base_url=url), "<AsyncAnthropic base_url='https://gw.example/v1/'>"),
    (lambda url: AsyncClientV2(api_key="k", base_url=url), "<AsyncClientV2 base_url='https://gw.example/v1/'>"),
    (lambda url: AsyncPortkey(api_key="k", base_url=url), "<AsyncPortkey base_url='https://gw.example/v1/'>"),
    (lambda url: TwelveLabs(api_key="k", base_url=url), "<TwelveLabs base_url='https://gw.example/v1/'>"),
    (lambda url: AsyncTypeSafeClient(api_key="k", base_url=url), "<AsyncTypeSafeClient base_url='https://gw.example/v1'>"),
], ids=["openai", "anthropic", "cohere", "portkey", "twelvelabs", "typesafe"])
def test_reprs_show_the_base_url_without_its_secrets(make, shown):
    assert repr(make("https://gw.example/v1")) == shown
    hidden = repr(make("https://user:hunter2@gw.example/v1?token=t0k"))
    assert "gw.example/v1" in hidden and not any(secret in hidden for secret in ("user", "hunter2", "t0k"))


CLOSED = r"^Cannot send a request, as the client has been closed\.$"


@pytest.mark.parametrize("make, closing, call", CLIENTS.values(), ids=CLIENTS.keys())
async def test_a_call_made_before_closing_is_refused_alike_when_awaited(fake_server, make, closing, call):
    client = make(fake_server.url)
    pending = call(client)
    await getattr(client, closing)()
    with pytest.raises(ClientUsageError, match=CLOSED):
        await pending
    assert fake_server.requests == []


async def test_the_transport_refuses_in_the_same_words(fake_server):
    from ravu_inference import _http

    fake_server.route("GET", "/", body="x")
    pooled, blocking = _http.AsyncClient(), _http.Client()
    await pooled.aclose()
    blocking.close()
    with pytest.raises(RuntimeError, match=CLOSED):
        await pooled.request("GET", fake_server.url + "/")
    with pytest.raises(RuntimeError, match=CLOSED):
        blocking.request("GET", fake_server.url + "/")
    assert fake_server.requests == []


def test_the_transport_refuses_a_call_made_outside_a_loop_at_once():
    import asyncio

    from ravu_inference import _http

    client = _http.AsyncClient()
    asyncio.run(client.aclose())
    with pytest.raises(RuntimeError, match=CLOSED):
        client.request("GET", "http://127.0.0.1:9/")
