"""DatasaurLMInvoker against a local fake deployment speaking the Chat Completions wire
format, in API-key and JWE-token mode."""

import json
import logging
import time

import pytest
from fakes.jwe import decrypt
from fakes.openai_chat_completions import PATH, chunk, route_stream

from ravu_core.schema import Tool
from ravu_inference.exceptions import ProviderAuthError
from ravu_inference.lm_invoker.datasaur_lm_invoker import DatasaurLMInvoker
from ravu_inference.lm_invoker.schema.datasaur import (
    JWE_ENCRYPTION_KEY_SIZES,
    JWE_KEY_WRAP_KEY_SIZES,
    DatasaurJWEConfig,
)
from ravu_inference.schema import Attachment, ClientConfig, Message, ToolCall, ToolResult, URLAttachment

pytestmark = pytest.mark.dialect("datasaur")  # the fake stands for a Datasaur deployment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
SECRET = "shared-secret-of-the-deployment"


@pytest.fixture(autouse=True)
def env(monkeypatch):
    monkeypatch.delenv("DATASAUR_API_KEY", raising=False)
    return monkeypatch


def invoker(server, **kwargs):
    kwargs.setdefault("api_key", "ds-key")
    return DatasaurLMInvoker(server.url + "/v1", **kwargs)


def completion(*texts, contexts=None, usage=None):
    reply = {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1,
        "model": "deployment",
        "choices": [
            {"index": i, "message": {"role": "assistant", "content": t}, "finish_reason": "stop"}
            for i, t in enumerate(texts)
        ],
        "usage": usage or {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5},
    }
    if contexts is not None:
        reply["contexts"] = contexts
    return reply


class Sink:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


def bearer(request):
    return request.headers["Authorization"].removeprefix("Bearer ")


CONTEXTS = [{"id": "c1", "content": "first passage", "metadata": {"source": "a.pdf"}, "score": 0.9},
            {"id": "c2", "content": "second passage"}]


# --- construction ------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, env_key, api_key, jwe",
    [
        ({"api_key": "given"}, "from-env", "given", None),
        ({}, "from-env", "from-env", None),
        ({"api_key": "", "jwe_secret_or_config": SECRET}, None, None, DatasaurJWEConfig(secret=SECRET)),
        ({"jwe_secret_or_config": {"secret": SECRET, "alg": "A128KW", "claims": {"sub": "u"}}}, "from-env",
         None, DatasaurJWEConfig(secret=SECRET, alg="A128KW", claims={"sub": "u"})),
    ],
)
def test_credentials_are_resolved_once_at_construction(env, kwargs, env_key, api_key, jwe):
    if env_key:
        env.setenv("DATASAUR_API_KEY", env_key)
    inv = DatasaurLMInvoker("https://deploy.example/v1", **kwargs)
    assert inv.client_kwargs.get("api_key") == api_key
    assert ("api_key" in inv.client_kwargs) == (api_key is not None)
    assert inv.client_kwargs["base_url"] == "https://deploy.example/v1"
    assert inv.client_kwargs["timeout"] == 30.0 and inv.client_kwargs["max_retries"] == 0
    if jwe is None:
        assert inv.jwe_config is None
    else:
        assert inv.jwe_config.model_dump() == jwe.model_dump()
    assert inv.model_id == "datasaur/https://deploy.example/v1"
    assert inv.model_provider == "datasaur" and inv.model_name is None


def test_a_record_is_used_unchanged_and_a_string_is_the_secret():
    record = DatasaurJWEConfig(secret=SECRET, enc="A128GCM")
    assert DatasaurLMInvoker("u", jwe_secret_or_config=record).jwe_config is record
    config = DatasaurLMInvoker("u", jwe_secret_or_config=SECRET).jwe_config
    assert (config.secret.get_secret_value(), config.issuer, config.expires_in_seconds, config.alg, config.enc) == (
        SECRET, "agentkit", 3600, "dir", "A256GCM")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"api_key": "k", "jwe_secret_or_config": SECRET}, ValueError,
         "Cannot provide both `api_key` and `jwe_secret_or_config`."),
        ({}, ValueError, "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, "
         "or set the `DATASAUR_API_KEY` environment variable."),
        ({"jwe_secret_or_config": {"secret": SECRET, "alg": "dir", "enc": "A128KW"}}, ValueError,
         "Unsupported JWE configuration: alg='dir', enc='A128KW'."),
        ({"jwe_secret_or_config": SECRET, "model_kwargs": {"api_key": "k"}}, ValueError,
         "`model_kwargs` cannot hold `api_key`"),
    ],
)
def test_construction_refusals(kwargs, error, message):
    with pytest.raises(error) as raised:
        DatasaurLMInvoker("https://deploy.example/v1", **kwargs)
    assert message in str(raised.value)
    assert SECRET not in str(raised.value)


def test_model_kwargs_win_and_client_config_is_ignored_with_a_warning(caplog):
    caplog.set_level(logging.WARNING)
    inv = DatasaurLMInvoker("u", api_key="k", model_kwargs={"timeout": 5, "api_key": "other"},
                            retry_config={"timeout": 60}, client_config=ClientConfig())
    assert inv.client_kwargs == {"base_url": "u", "timeout": 5, "max_retries": 0, "api_key": "other"}
    assert "client_config is not supported by 'DatasaurLMInvoker'. Ignoring client_config." in caplog.text


def test_a_short_secret_is_padded_with_a_warning_that_hides_it(caplog):
    caplog.set_level(logging.WARNING)
    DatasaurLMInvoker("u", jwe_secret_or_config="short-one")
    assert "shorter than the 32-byte key" in caplog.text
    assert "short-one" not in caplog.text
    caplog.clear()
    DatasaurLMInvoker("u", jwe_secret_or_config="x" * 32)
    assert caplog.text == ""


@pytest.mark.parametrize(
    "secret, key_len, key",
    [
        ("a" * 32, 32, b"a" * 32),
        ("b" * 40, 32, b"b" * 32),
        ("abc", 16, b"abc" + b"\0" * 13),
        ("é" * 9, 16, ("é" * 8).encode() + "é".encode()[:0]),  # 18 bytes, cut to 16
        ("xé", 2, b"x\xc3"),  # the cut falls inside a character
    ],
)
def test_the_key_is_the_secret_cut_or_padded_in_bytes(secret, key_len, key):
    inv = DatasaurLMInvoker("u", jwe_secret_or_config=SECRET)
    inv.jwe_config = DatasaurJWEConfig(secret=secret, alg="A128KW")
    inv.jwe_config._key_len = key_len
    jwk = inv._build_jwe_key()
    assert jwk["kty"] == "oct"
    assert __import__("fakes.jwe").jwe.b64decode(jwk["k"]) == key
    assert "=" not in jwk["k"]


# --- requests ------------------------------------------------------------------------


async def test_api_key_call_sends_the_key_no_model_and_no_stream_options(fake_server):
    fake_server.route("POST", PATH, json=completion("hello"))
    inv = invoker(fake_server, default_hyperparameters={"temperature": 0.2})
    out = await inv.invoke("hi")
    assert out.text == "hello"
    request = fake_server.requests[-1]
    assert bearer(request) == "ds-key"
    assert request.json() == {"model": None, "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
                              "stream": False, "temperature": 0.2}

    route_stream(fake_server, [chunk({"content": "a"}), chunk(finish_reason="stop")], replace=True)
    assert (await inv.invoke("hi", event_emitter=Sink())).text == "a"
    body = fake_server.requests[-1].json()
    assert body["stream"] is True and "stream_options" not in body
    assert bearer(fake_server.requests[-1]) == "ds-key"


PAIRS = [("dir", enc) for enc in JWE_ENCRYPTION_KEY_SIZES] + [
    (alg, enc) for alg in JWE_KEY_WRAP_KEY_SIZES for enc in JWE_ENCRYPTION_KEY_SIZES
]


@pytest.mark.parametrize("alg, enc", PAIRS)
async def test_every_call_carries_a_fresh_token_that_opens_with_the_padded_secret(fake_server, alg, enc):
    fake_server.route("POST", PATH, json=completion("ok"))
    config = {"secret": "k" * 70, "alg": alg, "enc": enc, "issuer": "tests", "expires_in_seconds": 120,
              "claims": {"sub": "user-1", "iat": 1, "org": "é"}}
    inv = DatasaurLMInvoker(fake_server.url + "/v1", jwe_secret_or_config=config)
    before = int(time.time())
    await inv.invoke("hi")
    await inv.invoke("hi")
    after = int(time.time())
    first, second = (bearer(r) for r in fake_server.requests[-2:])
    assert first != second
    key = b"k" * inv.jwe_config.key_len
    header, plaintext = decrypt(first, key)
    assert header.startswith(f'{{"alg": "{alg}", "enc": "{enc}"')
    text = plaintext.decode()
    claims = json.loads(text)
    assert list(claims) == ["sub", "iat", "org", "iss", "exp"]
    assert before <= claims["iat"] <= after and claims["exp"] == claims["iat"] + 120
    assert claims["iss"] == "tests"
    assert text == json.dumps(claims)  # the host's default layout, non-ASCII escaped
    decrypt(second, key)


@pytest.mark.parametrize(
    "config, cause",
    [
        ({"secret": SECRET, "alg": "A128KW", "enc": "A999GCM"}, "A999GCM"),
        ({"secret": SECRET, "claims": {"when": object()}}, "not JSON serializable"),
    ],
)
async def test_a_token_failure_is_an_auth_error_and_nothing_is_sent(fake_server, config, cause):
    fake_server.route("POST", PATH, json=completion("never"))
    inv = DatasaurLMInvoker(fake_server.url + "/v1", jwe_secret_or_config=config)
    with pytest.raises(ProviderAuthError) as raised:
        await inv.invoke("hi")
    assert "Failed to create JWE token: " in str(raised.value) and cause in str(raised.value)
    assert SECRET not in str(raised.value)
    assert fake_server.requests == []
    with pytest.raises(ProviderAuthError) as direct:
        inv._create_jwe_token()
    assert direct.value.__cause__ is not None


async def test_attachments_travel_as_url_parts(fake_server):
    fake_server.route("POST", PATH, json=completion("seen"))
    inv = invoker(fake_server)
    image = Attachment.from_bytes(PNG, filename="dot.png")
    pdf = Attachment.from_bytes(b"%PDF-1.4\n%%EOF\n", filename="doc.pdf")
    pdf_from_url = Attachment.from_bytes(b"%PDF-1.4\n%%EOF\n", filename="remote.pdf")
    pdf_from_url.url = "https://files.example/remote.pdf"
    video_link = URLAttachment(url="https://files.example/clip.mp4", mime_type="video/mp4")
    await inv.invoke([Message.user(["look", image, pdf, pdf_from_url, video_link])])
    parts = fake_server.requests[-1].json()["messages"][0]["content"]
    assert parts[1] == {"type": "url", "url": image.to_data_url(), "name": "dot.png"}
    assert parts[2] == {"type": "url", "url": pdf.to_data_url(), "name": "doc.pdf"}
    assert parts[3] == {"type": "url", "url": "https://files.example/remote.pdf", "name": "remote.pdf"}
    assert parts[4] == {"type": "video_url", "video_url": {"url": "https://files.example/clip.mp4"}}


# --- refusals ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages, error, message",
    [
        ([Message(role="system", contents=["be brief"]), Message.user(["hi"])], ValueError,
         "`DatasaurLMInvoker` does not support system message."),
        ([Message.user(["hi"]), Message(role="assistant", contents=[ToolCall(id="1", name="f", args={})])],
         NotImplementedError, "`DatasaurLMInvoker` does not support tool calling."),
        ([Message.user([ToolResult(id="1", output="x")])], NotImplementedError,
         "`DatasaurLMInvoker` does not support tool calling."),
    ],
)
async def test_unsupported_input_is_refused_before_any_attempt(fake_server, messages, error, message):
    fake_server.route("POST", PATH, json=completion("never"))
    inv = invoker(fake_server, retry_config={"max_retries": 2, "timeout": 5})
    with pytest.raises(error, match=message.replace("`", ".")):
        await inv.invoke(messages)
    assert fake_server.requests == []


async def test_a_lone_system_message_becomes_the_user_message_and_an_empty_one_is_dropped(fake_server):
    fake_server.route("POST", PATH, json=completion("ok"))
    inv = invoker(fake_server)
    await inv.invoke([Message(role="system", contents=["only this"])])
    assert fake_server.requests[-1].json()["messages"] == [
        {"role": "user", "content": [{"type": "text", "text": "only this"}]}]
    await inv.invoke([Message(role="system", contents=[""]), Message.user(["hi"])])
    assert [m["role"] for m in fake_server.requests[-1].json()["messages"]] == ["user"]


def test_tools_schemas_and_video_files_are_refused():
    inv = DatasaurLMInvoker("u", api_key="k")
    tool = Tool(name="f", description="d", input_schema={"type": "object", "properties": {}})
    for call in (lambda: inv.set_tools([tool]), inv.clear_tools):
        with pytest.raises(NotImplementedError, match="does not support tool calling"):
            call()
    for call in (lambda: inv.set_response_schema({"type": "object"}), inv.clear_response_schema):
        with pytest.raises(NotImplementedError, match="does not support response schema"):
            call()
    assert "video" not in {str(t) for t in DatasaurLMInvoker._supported_attachments}


async def test_release_resources_keeps_the_invoker_usable(fake_server):
    fake_server.route("POST", PATH, json=completion("still here"))
    inv = invoker(fake_server)
    await inv.release_resources()
    await inv.release_resources()
    assert (await inv.invoke("hi")).text == "still here"


# --- responses and citations -----------------------------------------------------------


@pytest.mark.parametrize("citations", [True, False])
async def test_complete_response_texts_then_citations_and_usage(fake_server, citations):
    fake_server.route("POST", PATH, json=completion("one", "two", "", contexts=CONTEXTS))
    out = await invoker(fake_server, citations=citations).invoke("q")
    kinds = [item.type for item in out.outputs]
    texts = [item.output for item in out.outputs if item.type == "text"]
    assert texts == ["one", "two"]
    cites = out.citations
    if citations:
        assert kinds == ["text", "text", "citation", "citation"]
        assert [(c.id, c.content) for c in cites] == [("c1", "first passage"), ("c2", "second passage")]
        assert cites[0].metadata == {"source": "a.pdf"} and cites[0].score == 0.9
    else:
        assert cites == []
    assert out.token_usage.input_tokens == 3 and out.token_usage.output_tokens == 2
    assert out.finish_details == {"finish_reason": "stop"}


async def test_a_malformed_context_is_skipped_with_a_warning(fake_server, caplog):
    caplog.set_level(logging.WARNING)
    fake_server.route("POST", PATH, json=completion("answer", contexts=[CONTEXTS[0], "not an object", {"score": "high"}]))
    out = await invoker(fake_server, citations=True).invoke("q")
    assert out.text == "answer"
    assert [c.id for c in out.citations] == ["c1"]
    assert caplog.text.count("Skipping a Datasaur context") == 2


async def test_stream_blocks_are_split_by_citations_and_usage_comes_from_the_last_chunk(fake_server):
    route_stream(fake_server, [
        chunk({"content": "Hel"}), chunk({"content": "lo"}),
        chunk({"content": " there"}, contexts=CONTEXTS[:1]),
        chunk(contexts=CONTEXTS[1:]),
        {"choices": [{"index": 0, "finish_reason": "length"}]},  # no delta: skipped
        chunk({"content": "!"}),
        chunk(finish_reason="stop"),
        chunk(choices=[], usage={"prompt_tokens": 7, "completion_tokens": 4, "total_tokens": 11}),
    ])
    sink = Sink()
    out = await invoker(fake_server, citations=True).invoke("q", event_emitter=sink)
    events = [(e.type, e.value) for e in sink.events]
    assert events == [
        ("response_start", ""), ("response", "Hel"), ("response", "lo"), ("response", " there"),
        ("response_end", ""),
        ("response_start", ""), ("response", "!"), ("response_end", ""),
    ]
    ids = [e.id for e in sink.events]
    assert len(set(ids[:5])) == 1 and len(set(ids[5:])) == 1 and ids[0] != ids[5]
    assert [(i.type, i.output if i.type == "text" else i.output.id) for i in out.outputs] == [
        ("text", "Hello there"), ("citation", "c1"), ("citation", "c2"), ("text", "!")]
    assert out.finish_details == {"finish_reason": "stop"}
    assert (out.token_usage.input_tokens, out.token_usage.output_tokens) == (7, 4)


async def test_stream_without_citations_keeps_one_block(fake_server):
    route_stream(fake_server, [chunk({"content": "a"}, contexts=CONTEXTS), chunk({"content": "b"}),
                                 chunk(finish_reason="stop")])
    sink = Sink()
    out = await invoker(fake_server).invoke("q", event_emitter=sink)
    assert [e.type for e in sink.events] == ["response_start", "response", "response", "response_end"]
    assert out.text == "ab" and out.citations == []


def wav_bytes():
    import io
    import wave

    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 80)
    return buf.getvalue()


async def test_audio_from_bytes_is_input_audio_and_from_a_url_a_url_part(fake_server):
    fake_server.route("POST", PATH, json=completion("heard"))
    inv = invoker(fake_server)
    audio = Attachment.from_bytes(wav_bytes(), filename="clip.wav")
    linked = Attachment.from_bytes(wav_bytes(), filename="remote.wav")
    linked.url = "https://files.example/remote.wav"
    await inv.invoke([Message.user(["listen", audio, linked])])
    parts = fake_server.requests[-1].json()["messages"][0]["content"]
    assert parts[1] == {"type": "input_audio", "input_audio": {"data": audio.to_base64(), "format": "wav"}}
    assert parts[2] == {"type": "url", "url": "https://files.example/remote.wav", "name": "remote.wav"}


async def test_a_retry_attempt_carries_a_new_token(fake_server):
    fake_server.route("POST", PATH, status=500, json={"error": {"message": "busy"}})
    fake_server.route("POST", PATH, json=completion("second time"))
    inv = DatasaurLMInvoker(fake_server.url + "/v1", jwe_secret_or_config=SECRET,
                            retry_config={"max_retries": 1, "timeout": 5, "base_delay": 0.01, "max_delay": 0.01})
    assert (await inv.invoke("hi")).text == "second time"
    first, second = (bearer(r) for r in fake_server.requests)
    assert first != second


async def test_an_embedded_error_ends_the_stream_after_what_was_emitted(fake_server):
    route_stream(fake_server, [chunk({"content": "a"}), chunk({"content": "b"}),
                               {"error": {"message": "deployment failed", "code": "server_error"}}])
    sink = Sink()
    with pytest.raises(Exception, match="deployment failed"):
        await invoker(fake_server).invoke("q", event_emitter=sink)
    assert [e.value for e in sink.events if e.type == "response"] == ["a", "b"]
