"""BedrockEMInvoker against a local fake Bedrock runtime and control plane: request bodies
per model family in json.dumps' layout, the InvokeModel envelope (the same as aioboto3
sends), SigV4-signed requests, an inference profile resolved once at construction, items
refused before any request, vectors in input order, missing vectors and provider errors
classified, and at most 16 requests of one call in flight."""

import asyncio
import base64
import json
import time

import pytest
from fakes.bedrock import KEY_ID, SECRET, scripted

from ravu_inference import exceptions as errors
from ravu_inference._providers import bedrock as bedrock_client
from ravu_inference.em_invoker import BedrockEMInvoker
from ravu_inference.em_invoker.bedrock_em_invoker import ModelType
from ravu_inference.schema import Attachment, URLAttachment

COHERE, TITAN, MARENGO = "cohere.embed-english-v3", "amazon.titan-embed-text-v2:0", "us.twelvelabs.marengo-embed-2-7-v1:0"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8"
                    "ffff3f0005fe02fea7d6a4e20000000049454e44ae426082")
PROFILE_ARN = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123"


def invoker(fake, model=COHERE, **kwargs):
    kwargs.setdefault("model_kwargs", {"endpoint_url": fake.url})
    return BedrockEMInvoker(model, access_key_id=KEY_ID, secret_access_key=SECRET, **kwargs)


def tag(text: str) -> float:
    """A number that tells which input a vector belongs to."""
    return float(sum(map(ord, text)) % 9973)


def embed(request):
    """Replies as each family does, with vectors tagged by their input."""
    body = request.json()
    if "texts" in body:
        return {"id": "c1", "embeddings": [[tag(t), float(i)] for i, t in enumerate(body["texts"])],
                "texts": body["texts"], "response_type": "embeddings_floats"}
    if "inputType" in body:
        source = body.get("inputText") or body["mediaSource"]["base64String"]
        return {"data": [{"embedding": [tag(source)], "embeddingOption": "visual-text"}]}
    return {"embedding": [tag(body["inputText"])], "inputTextTokenCount": 2}


@pytest.fixture
def runtime(aws_env, fake_bedrock):
    fake_bedrock.respond("invoke_model", embed)
    return fake_bedrock


# ---- bodies per family ---------------------------------------------------------------------

IMAGE = Attachment.from_bytes(PNG)
IMAGE_B64 = base64.b64encode(PNG).decode()

BODIES = [
    # (model, content, hyperparameters, bodies sent in order)
    (COHERE, ["a", "b", "c"], None,
     [{"texts": ["a", "b", "c"], "input_type": "search_document"}]),
    (COHERE, "one query", {"truncate": "END"},
     [{"texts": ["one query"], "truncate": "END", "input_type": "search_query"}]),
    (COHERE, ["x"], {"input_type": "classification", "embedding_types": ["float"]},
     [{"texts": ["x"], "input_type": "search_document", "embedding_types": ["float"]}]),
    (TITAN, ["héllo", "b", "c"], {"dimensions": 256, "input_type": "kept"},
     [{"inputText": t, "dimensions": 256, "input_type": "kept"} for t in ("héllo", "b", "c")]),
    (MARENGO, ["a text", IMAGE], {"inputType": "video", "embeddingOption": ["visual-text"]},
     [{"inputType": "text", "inputText": "a text", "embeddingOption": ["visual-text"]},
      {"inputType": "image", "mediaSource": {"base64String": IMAGE_B64}, "embeddingOption": ["visual-text"]}]),
]


@pytest.mark.parametrize("model, content, hyperparameters, bodies", BODIES)
async def test_bodies_per_family_in_json_dumps_layout(runtime, model, content, hyperparameters, bodies):
    given = None if hyperparameters is None else dict(hyperparameters)
    result = await invoker(runtime, model).invoke(content, hyperparameters=given)
    sent = sorted(runtime.requests, key=lambda r: bodies.index(r.json()))
    assert [r.body for r in sent] == [json.dumps(b).encode() for b in bodies]
    assert given == hyperparameters  # the caller's mapping is not written
    vectors = result if isinstance(content, list) else [result]
    assert len(vectors) == (len(content) if isinstance(content, list) else 1)
    if model != COHERE:  # each vector belongs to its item, whatever order the replies came in
        keys = [b.get("inputText") or b["mediaSource"]["base64String"] for b in bodies]
        assert vectors == [[tag(k)] for k in keys]
    else:
        assert [v[1] for v in vectors] == list(map(float, range(len(vectors))))


async def test_titan_vectors_keep_input_order_when_replies_arrive_out_of_order(runtime):
    texts = [f"text {i}" for i in range(12)]
    runtime.respond("invoke_model", lambda r: scripted(
        200, json.dumps(embed(r)).encode(), {"Content-Type": "application/json"},
        delay=0.01 * (12 - int(r.json()["inputText"].split()[1]))))
    assert await invoker(runtime, TITAN).invoke(texts) == [[tag(t)] for t in texts]


async def test_envelope_and_signature_as_aioboto3_sends_them(runtime):
    aioboto3 = pytest.importorskip("aioboto3")
    await invoker(runtime, TITAN).invoke("hi")
    ours = runtime.requests[-1]
    async with aioboto3.Session(aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET).client(
            "bedrock-runtime", region_name="us-east-1", endpoint_url=runtime.url) as client:
        reply = await client.invoke_model(modelId=TITAN, contentType="application/json", accept="*/*",
                                          body=json.dumps({"inputText": "hi"}))
        assert json.loads(await reply["body"].read()) == {"embedding": [tag("hi")], "inputTextTokenCount": 2}
    theirs = runtime.requests[-1]
    assert ours.raw_path == theirs.raw_path == "/model/amazon.titan-embed-text-v2%3A0/invoke"
    assert ours.body == theirs.body
    for header in ("Content-Type", "Accept"):
        assert ours.headers[header] == theirs.headers[header]
    assert ours.headers["Accept"] == "*/*" and ours.headers["Content-Type"] == "application/json"
    auth = ours.headers["Authorization"]  # checked by the fake; a bad one answers 403
    assert auth.startswith(f"AWS4-HMAC-SHA256 Credential={KEY_ID}/") and "/us-east-1/bedrock/aws4_request" in auth


async def test_each_attempt_opens_and_closes_its_own_client(runtime, monkeypatch):
    em = invoker(runtime, TITAN)
    opened = []
    real = em.session.client

    def client(**kwargs):
        opened.append(kwargs)
        return real(**kwargs)

    em.session = type("S", (), {"client": staticmethod(client)})()
    await em.invoke(["a", "b"])
    await em.invoke([])
    assert opened == [{"endpoint_url": runtime.url, "service_name": "bedrock-runtime", "region_name": "us-east-1"}] * 2


def test_model_kwargs_are_copied_and_client_keys_set(aws_env):
    given = {"endpoint_url": "http://127.0.0.1:1", "region_name": "eu-west-1", "service_name": "s3"}
    em = BedrockEMInvoker(TITAN, region_name="ap-south-1", model_kwargs=given)
    assert em.client_kwargs == {"endpoint_url": "http://127.0.0.1:1", "region_name": "ap-south-1",
                                "service_name": "bedrock-runtime"}
    assert given["service_name"] == "s3" and em.client_kwargs is not given


# ---- families and refusals -----------------------------------------------------------------

@pytest.mark.parametrize("name, family", [
    (COHERE, ModelType.COHERE), ("cohere.embed-multilingual-v3", ModelType.COHERE), (TITAN, ModelType.TITAN),
    ("amazon.titan-embed-image-v1", ModelType.TITAN), (MARENGO, ModelType.MARENGO),
    ("Cohere.embed-english-v3", None), ("us.cohere.embed-english-v3", None), ("twelvelabs.marengo", None),
    ("arn:aws:bedrock:us-east-1:1:inference-profile/us.cohere.embed", None),
])
def test_model_family_from_the_name(aws_env, name, family):
    if family is None:
        with pytest.raises(ValueError, match=r"only supports Cohere, Amazon Titan, and Twelve Labs Marengo "
                                             r"embedding models\. Unsupported model name: " + name.replace(".", r"\.")):
            BedrockEMInvoker(name, client_config={"lifecycle": "persistent"})
    else:
        assert BedrockEMInvoker(name)._model_type is family


REFUSED = [
    # (model, content, hyperparameters, error, text)
    (COHERE, ["a", IMAGE], None, ValueError, f"The '{COHERE}' model does not support attachments."),
    (TITAN, IMAGE, None, ValueError, f"The '{TITAN}' model does not support attachments."),
    (MARENGO, ["a", URLAttachment(url="https://example.com/a.png", mime_type="image/png")], None, ValueError,
     "`URLAttachment` is not supported."),
    (MARENGO, Attachment(data=b"ID3" + b"\x00" * 64, filename="a.mp3", mime_type="audio/mpeg", extension="mp3"), None, ValueError,
     "Unsupported attachment type: audio"),
    (COHERE, "a", {"texts": ["b"]}, ValueError, "Hyperparameter 'texts' is not allowed: it is set by the invoker."),
    (TITAN, "a", {"inputText": "b"}, ValueError, "Hyperparameter 'inputText' is not allowed"),
    (MARENGO, "a", {"mediaSource": {}}, ValueError, "Hyperparameter 'mediaSource' is not allowed"),
]


@pytest.mark.parametrize("model, content, hyperparameters, error, text", REFUSED)
async def test_refused_before_any_request(runtime, model, content, hyperparameters, error, text):
    em = invoker(runtime, model, retry_config={"max_retries": 3})
    with pytest.raises(error) as caught:
        await em.invoke(content, hyperparameters=hyperparameters)
    assert text in str(caught.value)
    assert runtime.requests == []


# ---- replies and errors --------------------------------------------------------------------

MISSING = [
    # (model, content, reply, text of the ProviderInternalError)
    (TITAN, ["a", "b"], lambda r: {"inputTextTokenCount": 1} if r.json()["inputText"] == "b" else embed(r),
     "The Bedrock reply for item 1 holds no embedding."),
    (MARENGO, ["a"], lambda r: {"other": 1}, "The Bedrock reply for item 0 holds no embedding."),
    (MARENGO, ["a"], lambda r: {"data": []}, "The Bedrock reply for item 0 holds no embedding."),
    (MARENGO, ["a"], lambda r: {"data": [{}]}, "The Bedrock reply for item 0 holds no embedding."),
    (COHERE, ["a"], lambda r: {"id": "x"}, "The Bedrock reply holds no embeddings for the texts."),
    # vectors that are no lists of numbers, and Titan's extra vectors
    (COHERE, ["a", "b"], lambda r: {"embeddings": [None, [2.0]]}, "The Bedrock reply holds no embeddings for the texts."),
    (COHERE, ["a"], lambda r: {"embeddings": [["x"]]}, "The Bedrock reply holds no embeddings for the texts."),
    (MARENGO, ["a"], lambda r: {"data": [{"embedding": "x"}]}, "The Bedrock reply for item 0 holds no embedding."),
    (TITAN, ["a"], lambda r: {"embedding": [True]}, "The Bedrock reply for item 0 holds no embedding."),
    (TITAN, ["a", "b"], lambda r: {"embeddings": [[1.0], [2.0]]} if r.json()["inputText"] == "a" else embed(r),
     "The Bedrock reply for item 0 holds no embedding."),
]


@pytest.mark.parametrize("model, content, reply, text", MISSING)
async def test_a_reply_without_a_vector_is_a_provider_internal_error(runtime, model, content, reply, text):
    runtime.respond("invoke_model", reply)
    with pytest.raises(errors.ProviderInternalError, match=text):
        await invoker(runtime, model).invoke(content)


# What was wrong, as the shared vector rules say it, is the cause of the family's refusal.
CAUSES = [
    (TITAN, {"embedding": [True]},
     "The provider sent no vector of numbers: its `embedding` is a list holding a boolean at position 0"),
    (TITAN, {"inputTextTokenCount": 1}, "The provider sent no vector of numbers: its `embedding` is null"),
    (MARENGO, {"data": []}, "The provider's reply holds no embedding in `data`: '{\"data\": []}'"),
    (MARENGO, {"data": "x"}, "The provider's reply holds no `data`, the list of its embeddings"),
    (MARENGO, {"data": [{"embedding": {"float": [1.0]}}]},
     "The provider sent no vector of numbers for item 0 of `data`: its `embedding` is an object"),
    (MARENGO, {"data": [5]}, "The provider sent no vector of numbers for item 0 of `data`: it is a number"),
    (COHERE, {"embeddings": [[1.0], None]}, "The provider sent no vector of numbers for item 1 of `embeddings`: it is null"),
    (COHERE, {"id": "x"}, "The provider's reply holds no `embeddings`, the list of its embeddings: '{\"id\": \"x\"}'"),
]


@pytest.mark.parametrize("model, reply, cause", CAUSES)
async def test_a_refused_reply_names_what_was_wrong_in_the_cause(runtime, model, reply, cause):
    runtime.respond("invoke_model", lambda r: reply)
    with pytest.raises(errors.ProviderInternalError) as caught:
        await invoker(runtime, model).invoke(["a"])
    assert caught.value.message.endswith(" holds no embedding." if model != COHERE else " for the texts.")
    assert cause in str(caught.value.__cause__), caught.value.__cause__


# An empty list of numbers is a vector, as every other reader reads one.
@pytest.mark.parametrize("model, reply", [(TITAN, {"embedding": []}), (MARENGO, {"data": [{"embedding": []}]}),
                                          (COHERE, {"embeddings": [[]]})])
async def test_an_empty_vector_is_read(runtime, model, reply):
    runtime.respond("invoke_model", lambda r: reply)
    assert await invoker(runtime, model).invoke(["a"]) == [[]]


async def test_cohere_embeddings_win_over_embedding_and_titan_reads_only_embedding(runtime):
    runtime.respond("invoke_model", lambda r: {"embeddings": [[1.0], [2.0]], "embedding": [9.0]})
    assert await invoker(runtime, COHERE).invoke(["a", "b"]) == [[1.0], [2.0]]
    runtime.respond("invoke_model", lambda r: {"embeddings": [[3.0], [4.0]], "embedding": [9.0]})
    assert await invoker(runtime, TITAN).invoke(["a", "b"]) == [[9.0], [9.0]]


@pytest.mark.parametrize("status, error_type, message, error", [
    (400, "ValidationException", "Malformed input request: extraneous key", errors.ProviderInvalidArgsError),
    (400, "ValidationException", "Input is too long for requested model.", errors.ContextOverflowError),
    (400, "ValidationException", "The provided model identifier is invalid.", errors.ModelNotFoundError),
    (403, "AccessDeniedException", "You don't have access to the model", errors.ProviderAuthError),
    (429, "ThrottlingException", "Too many requests, please wait", errors.ProviderRateLimitError),
    (500, "InternalServerException", "Internal failure", errors.ProviderInternalError),
])
async def test_provider_errors_are_classified(runtime, status, error_type, message, error):
    runtime.reset()
    runtime.error("invoke_model", status, error_type, message)
    with pytest.raises(error) as caught:
        await invoker(runtime, TITAN).invoke("a")
    assert caught.value.debug_info["original_message"] == (
        f"An error occurred ({error_type}) when calling the InvokeModel operation: {message}")
    assert caught.value.debug_info["class_name"] == "BedrockEMInvoker"


async def test_signature_failure_and_missing_credentials_are_auth_errors(runtime, aws_env):
    bad = BedrockEMInvoker(TITAN, access_key_id=KEY_ID, secret_access_key="wrong",
                           model_kwargs={"endpoint_url": runtime.url})
    with pytest.raises(errors.ProviderAuthError):
        await bad.invoke("a")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        aws_env.delenv(name)
    keyless = BedrockEMInvoker(TITAN, model_kwargs={"endpoint_url": runtime.url})  # nothing resolved yet
    with pytest.raises(errors.ProviderAuthError):
        await keyless.invoke("a")
    assert len(runtime.requests) == 1


async def test_a_body_that_is_not_json_is_translated(runtime):
    runtime.respond("invoke_model", lambda r: scripted(200, b"<html>", {"Content-Type": "text/html"}))
    with pytest.raises(errors.BaseInvokerError):
        await invoker(runtime, TITAN).invoke("a")


# ---- concurrency ---------------------------------------------------------------------------

async def test_at_most_16_requests_in_flight_and_the_first_failure_cancels_the_rest(runtime):
    arrivals = []

    def slow(r):
        arrivals.append(time.monotonic())
        return scripted(200, json.dumps(embed(r)).encode(), {"Content-Type": "application/json"}, delay=0.5)

    runtime.respond("invoke_model", slow)
    texts = [f"t{i}" for i in range(40)]
    assert len(await invoker(runtime, TITAN).invoke(texts)) == 40
    first = min(arrivals)
    assert sum(1 for t in arrivals if t - first < 0.4) == 16 and len(arrivals) == 40

    runtime.reset()
    runtime.respond("invoke_model", lambda r: (
        scripted(400, b'{"message": "bad item"}', {"x-amzn-ErrorType": "ValidationException"})
        if r.json()["inputText"] == "t3" else
        scripted(200, json.dumps(embed(r)).encode(), {"Content-Type": "application/json"}, delay=5)))
    started = time.monotonic()
    with pytest.raises(errors.ProviderInvalidArgsError):
        await invoker(runtime, TITAN).invoke(texts)
    assert time.monotonic() - started < 2 and len(runtime.requests) == 16


# ---- inference profiles --------------------------------------------------------------------

def profile(*arns):
    return {"inferenceProfileArn": PROFILE_ARN, "inferenceProfileId": "abc123", "status": "ACTIVE",
            "type": "APPLICATION", "models": [{"modelArn": a} for a in arns]}


@pytest.fixture
def control(aws_env, threaded_bedrock):
    """The fake on a thread of its own: the profile lookup blocks the test's thread."""
    threaded_bedrock.respond("invoke_model", embed)
    aws_env.setenv("AWS_ENDPOINT_URL_BEDROCK", threaded_bedrock.url)
    return threaded_bedrock


async def test_profile_resolved_once_and_requests_carry_the_arn(control):
    control.reply("get_inference_profile", profile(
        "arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3",
        "arn:aws:bedrock:us-west-2::foundation-model/amazon.titan-embed-text-v2:0"))
    em = invoker(control, PROFILE_ARN)
    assert em._model_type is ModelType.COHERE
    await em.invoke(["a", "b"])
    await em.invoke("c")
    ops = [(r.operation, r.model) for r in control.requests]
    assert ops == [("get_inference_profile", PROFILE_ARN), ("invoke_model", PROFILE_ARN), ("invoke_model", PROFILE_ARN)]
    assert control.requests[0].headers["Authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={KEY_ID}/")
    assert em.model_id == "bedrock/" + PROFILE_ARN


def test_profile_endpoint_falls_back_to_aws_endpoint_url(control, aws_env):
    aws_env.delenv("AWS_ENDPOINT_URL_BEDROCK")
    aws_env.setenv("AWS_ENDPOINT_URL", control.url)
    control.reply("get_inference_profile", profile("arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-embed-x"))
    assert BedrockEMInvoker(PROFILE_ARN)._model_type is ModelType.TITAN


@pytest.mark.parametrize("reply, text", [
    (profile(), "Inference profile has no associated models."),
    ({"inferenceProfileArn": PROFILE_ARN}, "Inference profile has no associated models."),
    (profile("no-slash-here"), "Inference profile has no associated models."),
    ({"models": [{"other": 1}]}, "Inference profile has no associated models."),
    (profile("arn:aws:bedrock:us-east-1::foundation-model/twelvelabs.marengo-embed-2-7-v1:0"),
     "Unsupported model name: twelvelabs.marengo-embed-2-7-v1:0. "),
])
def test_unusable_profiles_are_refused(control, reply, text):
    control.reply("get_inference_profile", reply)
    with pytest.raises(ValueError, match=text.replace(".", r"\.")):
        BedrockEMInvoker(PROFILE_ARN)


def test_profile_lookup_errors_are_the_clients_and_bounded_by_the_time_limit(control):
    control.error("get_inference_profile", 404, "ResourceNotFoundException", "no such profile")
    with pytest.raises(bedrock_client.ClientError, match="no such profile"):
        BedrockEMInvoker(PROFILE_ARN)
    control.reset()
    control.respond("get_inference_profile", lambda r: scripted(
        200, json.dumps(profile("a/cohere.embed")).encode(), {"Content-Type": "application/json"}, delay=3))
    started = time.monotonic()
    with pytest.raises(bedrock_client.ReadTimeoutError):
        BedrockEMInvoker(PROFILE_ARN, retry_config={"timeout": 0.3})
    assert time.monotonic() - started < 2


async def test_concurrent_calls_share_the_session_and_each_has_its_span(runtime, spans):
    em = invoker(runtime, TITAN)
    results = await asyncio.gather(*(em.invoke([f"x{i}", f"y{i}"]) for i in range(5)))
    assert results == [[[tag(f"x{i}")], [tag(f"y{i}")]] for i in range(5)]
    assert [s.name for s in spans()] == [f"embeddings {TITAN}"] * 5
    assert {s.attributes["gen_ai.provider.name"] for s in spans()} == {"aws.bedrock"}


async def test_a_cancelled_call_ends_at_once_and_the_invoker_goes_on(runtime):
    em = invoker(runtime, MARENGO)
    runtime.respond("invoke_model", lambda r: scripted(
        200, json.dumps(embed(r)).encode(), {"Content-Type": "application/json"}, delay=5))
    call = asyncio.ensure_future(em.invoke(["a", "b", "c"]))
    while len(runtime.requests) < 3:
        await asyncio.sleep(0.01)
    started = time.monotonic()
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert time.monotonic() - started < 1
    runtime.respond("invoke_model", embed)
    assert await em.invoke("d") == [tag("d")]
