"""Our Google Gen AI client: construction, request bodies (compared with google-genai's on
the same fake server), replies, streams, uploads and Vertex AI authentication."""

import asyncio
import base64
import datetime
import json

import pytest
from aiohttp import web
from fakes.google_genai import MODEL, model_path, recorded_chunks, recorded_reply, reply, route_files, route_reply, route_stream

from ravu_inference._providers import google as errors
from ravu_inference._providers.google_genai_client import Client, types


@pytest.fixture
def env(monkeypatch):
    for var in ("GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT",
                "GOOGLE_CLOUD_LOCATION", "GOOGLE_GEMINI_BASE_URL", "GOOGLE_VERTEX_BASE_URL"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


def gemini(server, **http):
    return Client(api_key="g-key", http_options={"base_url": server.url, **http})


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, environ, base_url, version, vertex",
    [
        ({"api_key": "k"}, {}, "https://generativelanguage.googleapis.com/", "v1beta", False),
        ({}, {"GEMINI_API_KEY": "k"}, "https://generativelanguage.googleapis.com/", "v1beta", False),
        ({"api_key": "k"}, {"GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:9"}, "http://127.0.0.1:9/", "v1beta", False),
        ({"api_key": "k", "http_options": {"base_url": "http://h:1", "api_version": "v1"}}, {}, "http://h:1/", "v1", False),
        ({"vertexai": True, "project": "p", "location": "europe-west4", "credentials": object()}, {},
         "https://europe-west4-aiplatform.googleapis.com/", "v1beta1", True),
        ({"credentials": object()}, {"GOOGLE_GENAI_USE_VERTEXAI": "true", "GOOGLE_CLOUD_PROJECT": "p"},
         "https://aiplatform.googleapis.com/", "v1beta1", True),
        ({"vertexai": True, "project": "p", "credentials": object()}, {"GOOGLE_VERTEX_BASE_URL": "http://v:2"},
         "http://v:2/", "v1beta1", True),
    ],
)
def test_construction_table(env, kwargs, environ, base_url, version, vertex):
    for k, v in environ.items():
        env.setenv(k, v)
    c = Client(**kwargs)
    assert (c.base_url, c.api_version, c.vertexai) == (base_url, version, vertex)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "No API key was provided"),
        ({"api_key": "k", "project": "p"}, "Project/location and API key are mutually exclusive"),
        ({"api_key": "k", "credentials": object()}, "Credentials and API key are mutually exclusive"),
    ],
)
def test_construction_errors_surface_at_first_use(env, kwargs, message):
    c = Client(**kwargs)
    with pytest.raises(ValueError, match=message):
        c.aio


# --- records -----------------------------------------------------------------------------


def test_records_take_snake_or_camel_case_and_refuse_unknown_fields():
    part = types.Part.model_validate({"functionCall": {"name": "f", "args": {"some_Key": 1}}, "thought_signature": b"\x01"})
    assert part.function_call.name == "f" and part.function_call.args == {"some_Key": 1}
    assert part == types.Part(function_call=types.FunctionCall(name="f", args={"some_Key": 1}), thought_signature=b"\x01")
    with pytest.raises(ValueError, match="'colour'"):
        types.GenerateContentConfig(colour="blue")
    with pytest.raises(ValueError, match="'bogus'"):
        types.Content(parts=[{"bogus": 1}])
    assert types.File(name="files/a").model_dump()["uri"] is None


# --- bodies, against google-genai on the same fake ----------------------------------------


def genai_client(server):
    from google import genai

    return genai.Client(api_key="g-key", http_options={"base_url": server.url})


CONFIG = {
    "system_instruction": "be brief",
    "temperature": 0.2,
    "thinking_config": {"thinking_level": "low", "include_thoughts": True},
    "tools": [{"code_execution": {}, "google_search": {}},
              {"function_declarations": [{"name": "w", "description": "d", "parameters_json_schema": {
                  "type": "object", "properties": {"snake_case": {"type": "string"}}}}]}],
    "automatic_function_calling": {"disable": True},
}
CONTENTS = [
    {"role": "user", "parts": [{"text": "hi"}, {"inline_data": {"data": b"\xfb\xff\x00", "mime_type": "image/png"}}]},
    {"role": "model", "parts": [{"function_call": {"name": "w", "args": {"snake_case": "x"}},
                                 "thought_signature": b"\xfe\xff"}]},
    {"role": "user", "parts": [{"function_response": {"name": "w", "response": {"content": "ok"}}}]},
]


DATA = {"args", "response", "properties"}


def camel(value, data=False):
    """Record keys in camelCase, the caller's data (arguments, schema properties) untouched."""
    if isinstance(value, list):
        return [camel(v, data) for v in value]
    if not isinstance(value, dict) or data:
        return value
    out = {}
    for k, v in value.items():
        head, *rest = k.split("_")
        name = head + "".join(w[:1].upper() + w[1:] for w in rest)
        out[name] = {p: camel(x) for p, x in v.items()} if name == "properties" else camel(v, name in DATA)
    return out


async def test_bodies_match_google_genai(fake_server):
    from google.genai import types as sdk_types

    route_reply(fake_server, reply({"text": "ok"}))
    ours = gemini(fake_server)
    await ours.aio.models.generate_content(model=MODEL, contents=CONTENTS, config=types.GenerateContentConfig(**CONFIG))
    mine = fake_server.requests[-1]
    sdk = genai_client(fake_server)
    await sdk.aio.models.generate_content(model=MODEL, contents=[sdk_types.Content.model_validate(c) for c in CONTENTS],
                                          config=sdk_types.GenerateContentConfig(**CONFIG))
    theirs = fake_server.requests[-1]
    assert mine.path == theirs.path
    # google-genai writes some nested records in snake case (thinkingConfig,
    # parametersJsonSchema); the service reads either spelling.
    assert mine.json() == camel(theirs.json())
    assert mine.headers["x-goog-api-key"] == theirs.headers["x-goog-api-key"] == "g-key"


async def test_response_schema_conversion_matches_google_genai(fake_server):
    from google.genai import types as sdk_types

    schema = {"type": "object", "properties": {
        "name": {"type": "string"},
        "tags": {"type": "array", "items": {"$ref": "#/$defs/Tag"}},
    }, "required": ["name"], "$defs": {"Tag": {"type": "object", "properties": {"label": {"type": "string"}}}}}
    route_reply(fake_server, reply({"text": "{}"}))
    await gemini(fake_server).aio.models.generate_content(model=MODEL, contents="hi", config={"response_schema": schema})
    mine = fake_server.requests[-1].json()
    sdk = genai_client(fake_server)
    await sdk.aio.models.generate_content(model=MODEL, contents="hi",
                                          config=sdk_types.GenerateContentConfig(response_schema=schema))
    theirs = fake_server.requests[-1].json()
    assert mine["generationConfig"]["responseSchema"] == camel(theirs["generationConfig"]["responseSchema"])


@pytest.mark.parametrize("name", ["google-text.json", "google-reasoning.json", "google-tool-call.json"])
async def test_replies_read_as_google_genai_reads_them(fake_server, name):
    route_reply(fake_server, recorded_reply(name))
    mine = await gemini(fake_server).aio.models.generate_content(model=MODEL, contents="hi")
    sdk = genai_client(fake_server)
    theirs = await sdk.aio.models.generate_content(model=MODEL, contents="hi")
    for a, b in zip(mine.candidates[0].content.parts, theirs.candidates[0].content.parts):
        assert a.text == b.text and a.thought_signature == b.thought_signature
        assert (a.function_call and a.function_call.args) == (b.function_call and b.function_call.args)
    assert mine.usage_metadata.thoughts_token_count == theirs.usage_metadata.thoughts_token_count


# --- streams -------------------------------------------------------------------------------


async def test_stream_chunks_and_error_chunk(fake_server):
    lines = recorded_chunks("google-text.chunks.txt")
    route_stream(fake_server, lines + [json.dumps({"error": {"code": 503, "message": "gone", "status": "UNAVAILABLE"}})])
    stream = await gemini(fake_server).aio.models.generate_content_stream(model=MODEL, contents="hi")
    assert fake_server.requests[-1].query["alt"] == "sse"
    texts = []
    with pytest.raises(errors.APIError) as caught:
        async for chunk in stream:
            texts.append(chunk.candidates[0].content.parts[0].text)
    assert len(texts) == len(lines) and str(caught.value) == "503 UNAVAILABLE. gone"


async def test_closing_a_stream_early_stops_the_transfer(fake_server):
    route_stream(fake_server, [reply({"text": str(i)}, finish=None) for i in range(500)], pause=0.01)
    stream = await gemini(fake_server).aio.models.generate_content_stream(model=MODEL, contents="hi")
    await stream.__anext__()
    await stream.aclose()
    for _ in range(100):
        if fake_server.requests[-1].disconnected:
            break
        await asyncio.sleep(0.02)
    assert fake_server.requests[-1].disconnected


# --- files -----------------------------------------------------------------------------------


async def test_large_upload_goes_in_8_mib_chunks(fake_server):
    seen = route_files(fake_server)
    data = b"x" * (9 * 1024 * 1024)
    file = await gemini(fake_server).aio.files.upload(file=data, config={"mime_type": "video/mp4"})
    assert file.name == "files/f1" and file.state == types.FileState.ACTIVE
    assert seen["chunks"] == [("1", "upload", 0, 8 * 1024 * 1024), ("1", "upload, finalize", 8 * 1024 * 1024, 1024 * 1024)]
    got = await gemini(fake_server).aio.files.get(name="f1")
    assert got.uri.endswith("/v1beta/files/f1")


async def test_upload_sends_bytes_only_to_its_own_service(fake_server):
    fake_server.route("POST", "/upload/v1beta/files", headers={"x-goog-upload-url": "https://elsewhere.example/up"})
    with pytest.raises(ValueError, match="is not on the client's service"):
        await gemini(fake_server).aio.files.upload(file=b"abc", config={"mime_type": "text/plain"})
    assert len(fake_server.requests) == 1


# --- Vertex AI ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def rsa_key():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return key, pem


def token_endpoint(server, key, grants):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    async def grant(request, recorded):
        form = dict(p.split("=", 1) for p in recorded.body.decode().split("&"))
        assert form["grant_type"] == "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
        header, claims, signature = form["assertion"].split(".")
        pad = lambda s: base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))  # noqa: E731
        key.public_key().verify(pad(signature), f"{header}.{claims}".encode(), padding.PKCS1v15(), hashes.SHA256())
        grants.append(json.loads(pad(claims)))
        await asyncio.sleep(0.05)
        return web.json_response({"access_token": f"tok-{len(grants)}", "expires_in": 3600, "token_type": "Bearer"})

    server.route("POST", "/token", handler=grant)


async def test_vertex_bearer_from_the_service_account_grant(fake_server, rsa_key, env):
    from google.oauth2 import service_account

    key, pem = rsa_key
    grants = []
    token_endpoint(fake_server, key, grants)
    creds = service_account.Credentials.from_service_account_info(
        {"type": "service_account", "client_email": "sa@p.iam.gserviceaccount.com", "private_key": pem,
         "token_uri": fake_server.url + "/token", "project_id": "p"},
        scopes=["https://www.googleapis.com/auth/cloud-platform"]).with_quota_project("billing-p")
    route_reply(fake_server, reply({"text": "ok"}), vertex=("p", "us-central1"))
    c = Client(vertexai=True, credentials=creds, project="p", location="us-central1",
               http_options={"base_url": fake_server.url})
    await asyncio.gather(*[c.aio.models.generate_content(model=MODEL, contents="hi") for _ in range(5)])
    assert len(grants) == 1 and grants[0]["iss"] == "sa@p.iam.gserviceaccount.com"
    calls = [r for r in fake_server.requests if r.path.endswith(":generateContent")]
    assert len(calls) == 5 and {r.headers["Authorization"] for r in calls} == {"Bearer tok-1"}
    assert "x-goog-api-key" not in calls[0].headers and calls[0].headers["x-goog-user-project"] == "billing-p"
    creds.expiry = datetime.datetime.utcnow() - datetime.timedelta(seconds=1)
    await c.aio.models.generate_content(model=MODEL, contents="hi")
    assert len(grants) == 2 and fake_server.requests[-1].headers["Authorization"] == "Bearer tok-2"


async def test_vertex_refresh_failure_is_an_authentication_error(fake_server, rsa_key, env):
    from google.oauth2 import service_account

    from ravu_inference.exceptions import ProviderAuthError
    from ravu_inference.lm_invoker import GoogleLMInvoker
    from ravu_inference.schema import Message

    fake_server.route("POST", "/token", status=400, json={"error": "invalid_grant", "error_description": "no"})
    info = {"type": "service_account", "client_email": "sa@p.iam.gserviceaccount.com", "private_key": rsa_key[1],
            "token_uri": fake_server.url + "/token", "project_id": "p"}
    inv = GoogleLMInvoker(MODEL, credentials_info=info, retry_config={"max_retries": 0})
    inv.client_params["http_options"]["base_url"] = fake_server.url
    assert isinstance(inv.client_params["credentials"], service_account.Credentials)
    with pytest.raises(ProviderAuthError):
        await inv.invoke([Message.user(["hi"])])


async def test_a_callers_httpx_client_is_used_and_left_open(fake_server):
    import httpx

    route_reply(fake_server, reply({"text": "via httpx"}))
    route_stream(fake_server, [reply({"text": "streamed"})])
    async with httpx.AsyncClient() as http:
        c = Client(api_key="k", http_options={"base_url": fake_server.url, "httpx_async_client": http,
                                              "headers": {"x-extra": "1"}})
        r = await c.aio.models.generate_content(model=MODEL, contents="hi")
        assert r.candidates[0].content.parts[0].text == "via httpx"
        assert fake_server.requests[-1].headers["x-extra"] == "1"
        chunks = [chunk async for chunk in await c.aio.models.generate_content_stream(model=MODEL, contents="hi")]
        assert chunks[0].text is None and chunks[0].candidates[0].content.parts[0].text == "streamed"
        await c.aio.aclose()
        assert not http.is_closed
