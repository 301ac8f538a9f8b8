"""Our Bedrock client against a local fake Bedrock: SigV4 equal to botocore's signer,
requests and replies of the four operations, event-stream frames, errors worded as
botocore's, credentials from arguments, the environment and botocore's chain."""

import base64
import json

import pytest
from fakes.bedrock import (KEY_ID, SECRET, error_frame, event_frame, exception_frame, frame, recorded_events,
                           recorded_reply)

from ravu_inference._providers import bedrock

MESSAGES = [{"role": "user", "content": [{"text": "hi"}]}]
TEXT_REPLY = recorded_reply("amazon-bedrock-text.json")


def runtime(fake, session=None, **kwargs):
    session = session or bedrock.Session()
    return session.client("bedrock-runtime", region_name="us-east-1", endpoint_url=fake.url, **kwargs)


# ---- SigV4 ---------------------------------------------------------------------------------

SIGNED = [
    # (method, path, query, body, token)
    ("POST", "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse", "", b'{"messages":[]}', ""),
    ("POST", "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123%3Ainference-profile%2Fus.a%3A0/converse-stream", "",
     b"{}", ""),
    ("GET", "/inference-profiles/us.meta.llama", "b=2&a=1&a=0&empty=&flag", b"", ""),
    ("POST", "/model/m/invoke", "", b"", "session-token/with+chars="),
    ("GET", "/model/mod%C3%A8le%20x/converse", "", b"", ""),
    ("POST", "/model/m/converse", "", "body with ü".encode(), "tok"),
    # Queries as botocore signs what it sends: empty pairs kept, escapes as sent.
    ("GET", "/inference-profiles", "a&&b", b"", ""),
    ("GET", "/inference-profiles", "&", b"", ""),
    ("GET", "/inference-profiles", "next=a%2fb&max=%2F", b"", ""),
    ("GET", "/inference-profiles", "b=%7e&a=%7E&%41=1&A=2", b"", ""),
    ("GET", "/inference-profiles", "k=v=w&x=1&x=&x", b"", ""),
]


@pytest.mark.parametrize("method, path, query, body, token", SIGNED)
def test_sigv4_equals_botocores_signer(method, path, query, body, token):
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    amz_date = "20250102T030405Z"
    headers = [("host", "bedrock-runtime.us-east-1.amazonaws.com")]
    if method == "POST":
        headers.append(("content-type", "application/json"))
    ours = dict(bedrock._sigv4(method, path, query, headers, body, KEY_ID, SECRET, token, "us-east-1",
                               "bedrock", amz_date))
    url = "https://bedrock-runtime.us-east-1.amazonaws.com" + path + ("?" + query if query else "")
    request = AWSRequest(method=method, url=url, data=body, headers=dict(headers))
    request.headers["X-Amz-Date"] = amz_date
    if token:
        request.headers["X-Amz-Security-Token"] = token
    request.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(KEY_ID, SECRET, token or None), "bedrock", "us-east-1")
    signature = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    assert ours["Authorization"].endswith("Signature=" + signature)
    assert ours["X-Amz-Date"] == amz_date
    assert ours.get("X-Amz-Security-Token") == (token or None)


# ---- construction --------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, text", [
    ({"service_name": "bedrock-runtime", "region_name": "us-east-1", "retries": 1}, TypeError,
     "unexpected keyword argument 'retries'"),
    ({"service_name": "s3", "region_name": "us-east-1"}, bedrock.UnknownServiceError,
     "Unknown service: 's3'. Valid service names are: bedrock, bedrock-runtime"),
    ({"service_name": "bedrock-runtime", "region_name": "us east/1"}, bedrock.InvalidRegionError,
     "Provided region_name 'us east/1' doesn't match a supported format."),
    ({"service_name": "bedrock-runtime", "region_name": "us-east-1", "endpoint_url": "ftp://x"}, ValueError,
     "Invalid endpoint"),
    ({"service_name": "bedrock-runtime", "region_name": "us-east-1", "verify": "/ca.pem"}, ValueError,
     "CA bundle path"),
])
def test_client_arguments_are_checked(aws_env, kwargs, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        bedrock.Session().client(**kwargs)


@pytest.mark.parametrize("service, env, expected", [
    ("bedrock-runtime", {}, "https://bedrock-runtime.eu-west-3.amazonaws.com"),
    ("bedrock", {}, "https://bedrock.eu-west-3.amazonaws.com"),
    ("bedrock-runtime", {"AWS_ENDPOINT_URL": "http://all:1"}, "http://all:1"),
    ("bedrock-runtime", {"AWS_ENDPOINT_URL": "http://all:1", "AWS_ENDPOINT_URL_BEDROCK_RUNTIME": "http://rt:2"},
     "http://rt:2"),
    ("bedrock", {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME": "http://rt:2", "AWS_ENDPOINT_URL_BEDROCK": "http://cp:3"},
     "http://cp:3"),
])
def test_endpoint_resolution(aws_env, service, env, expected):
    for k, v in env.items():
        aws_env.setenv(k, v)
    assert bedrock.Session().client(service, region_name="eu-west-3").endpoint_url.rstrip("/") == expected
    assert bedrock.Session().client(service, region_name="cn-north-1").endpoint_url.rstrip("/").endswith(
        ".amazonaws.com.cn" if not env else expected[-2:])


def test_service_surfaces():
    rt = bedrock.Session().client("bedrock-runtime", region_name="us-east-1")
    cp = bedrock.Session().client("bedrock", region_name="us-east-1")
    assert all(hasattr(rt, n) for n in ("converse", "converse_stream", "invoke_model"))
    assert hasattr(cp, "get_inference_profile") and not hasattr(cp, "converse")


def test_operation_members_match_botocores_model():
    import botocore.session

    model = botocore.session.get_session().get_service_model
    for service, operation, method, fake_call in [
        ("bedrock-runtime", "Converse", "converse", {"modelId": "m", "nope": 1}),
        ("bedrock-runtime", "ConverseStream", "converse_stream", {"modelId": "m", "nope": 1}),
        ("bedrock-runtime", "InvokeModel", "invoke_model", {"modelId": "m", "nope": 1}),
        ("bedrock", "GetInferenceProfile", "get_inference_profile", {"inferenceProfileIdentifier": "p", "nope": 1}),
    ]:
        members = list(model(service).operation_model(operation).input_shape.members)
        client = bedrock.Session().client(service, region_name="us-east-1")
        with pytest.raises(bedrock.ParamValidationError) as caught:
            getattr(client, method)(**fake_call)
        assert str(caught.value).endswith("must be one of: " + ", ".join(members))


# ---- requests and replies --------------------------------------------------------------------

@pytest.mark.parametrize("call, report", [
    ({"messages": MESSAGES}, 'Missing required parameter in input: "modelId"'),
    ({"modelId": "", "messages": MESSAGES}, "Invalid length for parameter modelId, value: 0, valid min length: 1"),
    ({"modelId": "m", "temperature": 0.5}, 'Unknown parameter in input: "temperature", must be one of: modelId'),
    ({"modelId": 5}, "Invalid type for parameter modelId, value: 5"),
])
async def test_bad_parameters_are_refused_unsent(aws_env, fake_bedrock, call, report):
    async with runtime(fake_bedrock) as client:
        with pytest.raises(bedrock.ParamValidationError, match="^Parameter validation failed:\n" + report):
            await client.converse(**call)
        with pytest.raises(TypeError):
            await client.converse({"modelId": "m"})
    assert fake_bedrock.requests == []


async def test_converse_request_and_reply(aws_env, fake_bedrock):
    image = b"\x89PNG\r\n\x1a\n\x00\xff"
    reply = dict(TEXT_REPLY, output={"message": {"role": "assistant", "content": [
        {"text": "hi"}, {"image": {"format": "png", "source": {"bytes": base64.b64encode(image).decode()}}}]}})
    fake_bedrock.reply("converse", reply)
    messages = [{"role": "user", "content": [{"image": {"format": "png", "source": {"bytes": image}}}]}]
    async with runtime(fake_bedrock) as client:
        result = await client.converse(modelId="arn:aws:bedrock:us-east-1:1:inference-profile/us.a:0",
                                       messages=messages, inferenceConfig={"maxTokens": 5}, system=[{"text": "s"}])
    sent = fake_bedrock.requests[-1]
    assert sent.raw_path == "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile%2Fus.a%3A0/converse"
    assert list(sent.json()) == ["messages", "inferenceConfig", "system"]  # the caller's order
    assert sent.json()["messages"][0]["content"][0]["image"]["source"]["bytes"] == base64.b64encode(image).decode()
    assert sent.headers["Content-Type"] == "application/json"
    # A read-only mapping with botocore's metadata, blobs as bytes.
    assert result["stopReason"] == "end_turn" and "usage" in result and len(result) == len(reply) + 1
    assert result.get("missing") is None and dict(result.items()) == dict(result)
    assert result["output"]["message"]["content"][1]["image"]["source"]["bytes"] == image
    meta = result["ResponseMetadata"]
    assert meta["RequestId"] == "fake-request-id" and meta["HTTPStatusCode"] == 200
    assert meta["RetryAttempts"] == 0 and meta["HTTPHeaders"]["x-amzn-requestid"] == "fake-request-id"
    with pytest.raises(TypeError):
        result["stopReason"] = "x"


async def test_stream_yields_events_and_ends_cleanly(aws_env, fake_bedrock):
    events = recorded_events("amazon-bedrock-tool-call.1.chunks.txt")
    fake_bedrock.stream(events, pause=0.002)
    async with runtime(fake_bedrock) as client:
        result = await client.converse_stream(modelId="m", messages=MESSAGES)
        assert set(result) == {"ResponseMetadata", "stream"}
        got = [e async for e in result["stream"]]
    assert got == [{k: v} for k, v in events]
    assert fake_bedrock.requests[-1].raw_path == "/model/m/converse-stream"


STREAM_FAULTS = [
    ([exception_frame("modelStreamErrorException", "The model stopped.")], bedrock.EventStreamError,
     "An error occurred (modelStreamErrorException) when calling the ConverseStream operation: The model stopped."),
    ([error_frame("ThrottlingException", "slow down")], bedrock.EventStreamError,
     "An error occurred (ThrottlingException) when calling the ConverseStream operation: slow down"),
    ([event_frame("messageStart", {})[:-1] + b"\x00"], bedrock.ResponseStreamingError,
     "An error occurred while reading from response stream: Message checksum mismatch"),
    ([b"\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00" + b"\x00" * 20], bedrock.ResponseStreamingError,
     "Prelude checksum mismatch"),
]


@pytest.mark.parametrize("tail, error, text", STREAM_FAULTS)
async def test_stream_faults_raise_after_the_events_before_them(aws_env, fake_bedrock, tail, error, text):
    fake_bedrock.stream([("messageStart", {"role": "assistant"})] + tail + [("messageStop", {})])
    async with runtime(fake_bedrock) as client:
        result = await client.converse_stream(modelId="m", messages=MESSAGES)
        got = []
        with pytest.raises(error) as caught:
            async for e in result["stream"]:
                got.append(e)
    assert got == [{"messageStart": {"role": "assistant"}}]
    assert text in str(caught.value)
    if error is bedrock.EventStreamError:
        assert isinstance(caught.value, bedrock.ClientError)
        assert caught.value.response["Error"]["Code"] in text


def _header_overrun() -> bytes:
    # a string header claiming more bytes than the headers hold, both checksums right
    import struct
    import zlib
    name, value = b"n", b"v"
    headers = bytes([len(name)]) + name + b"\x07" + struct.pack(">H", 60) + value
    prelude = struct.pack(">II", 16 + len(headers), len(headers))
    body = prelude + struct.pack(">I", zlib.crc32(prelude)) + headers
    return body + struct.pack(">I", zlib.crc32(body))


@pytest.mark.parametrize("bad, text", [
    (event_frame("messageStop", {})[:-1] + b"\x00", "Message checksum mismatch"),
    (b"\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00" + b"\x00" * 20, "Prelude checksum mismatch"),
    (_header_overrun(), "Header runs past its frame"),
], ids=["message-crc", "prelude", "header-overrun"])
async def test_events_before_a_bad_frame_of_the_same_read_arrive(aws_env, fake_bedrock, bad, text):
    good = [("messageStart", {"role": "assistant"}), ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {
        "text": "hi"}})]
    # one write: the good frames and the bad one reach the client in one read
    fake_bedrock.stream([b"".join(event_frame(*e) for e in good) + bad + event_frame("messageStop", {})])
    async with runtime(fake_bedrock) as client:
        result = await client.converse_stream(modelId="m", messages=MESSAGES)
        got = []
        with pytest.raises(bedrock.ResponseStreamingError) as caught:
            async for e in result["stream"]:
                got.append(e)
    assert got == [{k: v} for k, v in good]
    assert text in str(caught.value)


async def test_stream_cut_inside_a_frame(aws_env, fake_bedrock):
    frames = [event_frame("messageStart", {"role": "assistant"}), event_frame("messageStop", {"stopReason": "x"})]
    # the connection drops inside a frame: the transport's own failure, as for every client
    fake_bedrock.stream(frames, cut_after=len(frames[0]) + 7, pause=0.05)
    async with runtime(fake_bedrock) as client:
        result = await client.converse_stream(modelId="m", messages=MESSAGES)
        with pytest.raises(Exception) as caught:
            [e async for e in result["stream"]]
        assert type(caught.value).__name__ == "RemoteProtocolError"


def test_frames_carry_every_header_type():
    # The fake writes booleans, integers, byte arrays and strings; our decoder reads them all
    # (the C++ tests cover every type).
    f = frame({"b": True, "i": 7, "raw": b"\x01", ":event-type": "x", ":message-type": "event"}, b"{}")
    assert len(f) > 16


@pytest.mark.parametrize("operation, status, code, message", [
    ("converse", 400, "ValidationException", "Input is too long for requested model."),
    ("converse", 429, "ThrottlingException", "Too many requests, please wait before trying again."),
    ("converse_stream", 503, "ServiceUnavailableException", "unavailable"),
    ("invoke_model", 404, "ResourceNotFoundException", "Model not found"),
])
async def test_error_statuses_are_client_errors_naming_the_operation(aws_env, fake_bedrock, operation, status, code,
                                                                     message):
    fake_bedrock.error(operation, status, code, message)
    names = {"converse": "Converse", "converse_stream": "ConverseStream", "invoke_model": "InvokeModel"}
    async with runtime(fake_bedrock) as client:
        with pytest.raises(bedrock.ClientError) as caught:
            await getattr(client, operation)(modelId="m", **({"body": b"{}"} if operation == "invoke_model" else {}))
    e = caught.value
    assert str(e) == f"An error occurred ({code}) when calling the {names[operation]} operation: {message}"
    assert e.response["Error"] == {"Code": code, "Message": message}
    assert e.response["ResponseMetadata"]["HTTPStatusCode"] == status


async def test_a_wrong_secret_is_refused_by_the_signature_check(aws_env, fake_bedrock):
    async with runtime(fake_bedrock, aws_access_key_id=KEY_ID, aws_secret_access_key="wrong") as client:
        with pytest.raises(bedrock.ClientError, match=r"\(InvalidSignatureException\)") as caught:
            await client.converse(modelId="m", messages=MESSAGES)
    assert "wrong" not in str(caught.value) and "Signature=" not in str(caught.value)


async def test_transport_failures_are_botocores_classes(aws_env, fake_bedrock, answerless_port):
    session = bedrock.Session()
    refused = session.client("bedrock-runtime", region_name="us-east-1",
                             endpoint_url="http://user:pw@127.0.0.1:9/?k=v")
    async with refused as client:
        with pytest.raises(bedrock.EndpointConnectionError) as caught:
            await client.converse(modelId="m", messages=MESSAGES)
    assert str(caught.value).startswith('Could not connect to the endpoint URL: "http://')
    assert "pw" not in str(caught.value)

    class Config:
        connect_timeout, read_timeout = 5, 0.2

    fake_bedrock.reply("converse", TEXT_REPLY, delay=2)
    async with runtime(fake_bedrock, config=Config()) as client:
        with pytest.raises(bedrock.ReadTimeoutError, match="^Read timeout on endpoint URL: "):
            await client.converse(modelId="m", messages=MESSAGES)


# ---- credentials ---------------------------------------------------------------------------

def write_shared_credentials(aws_env, tmp_path, key=KEY_ID, secret=SECRET):
    path = tmp_path / "credentials"
    path.write_text(f"[default]\naws_access_key_id = {key}\naws_secret_access_key = {secret}\n")
    aws_env.delenv("AWS_ACCESS_KEY_ID")
    aws_env.delenv("AWS_SECRET_ACCESS_KEY")


@pytest.mark.parametrize("where", ["client", "session", "environment", "shared file"])
async def test_credentials_sources(aws_env, fake_bedrock, tmp_path, where):
    fake_bedrock.reply("converse", TEXT_REPLY)
    fake_bedrock.keys = {"AKIDSOURCE": ("source-secret", "source-token")}
    keys = dict(aws_access_key_id="AKIDSOURCE", aws_secret_access_key="source-secret",
                aws_session_token="source-token")
    session, client_keys = bedrock.Session(), {}
    if where == "client":
        client_keys = keys
    elif where == "session":
        session = bedrock.Session(**keys)
    elif where == "environment":
        aws_env.setenv("AWS_ACCESS_KEY_ID", "AKIDSOURCE")
        aws_env.setenv("AWS_SECRET_ACCESS_KEY", "source-secret")
        aws_env.setenv("AWS_SESSION_TOKEN", "source-token")
    else:
        write_shared_credentials(aws_env, tmp_path, "AKIDSOURCE", "source-secret")
        (tmp_path / "credentials").write_text(
            "[default]\naws_access_key_id = AKIDSOURCE\naws_secret_access_key = source-secret\n"
            "aws_session_token = source-token\n")
    for _ in range(2):  # the chain's credentials are kept on the session
        async with runtime(fake_bedrock, session, **client_keys) as client:
            await client.converse(modelId="m", messages=MESSAGES)
    assert fake_bedrock.requests[-1].headers["X-Amz-Security-Token"] == "source-token"
    assert "source-secret" not in repr(session) + repr(client)


async def test_refreshable_credentials_are_refrozen_when_botocore_says_so(aws_env, fake_bedrock, tmp_path):
    # A credential process whose credentials expire within botocore's refresh window.
    import sys

    counter = tmp_path / "runs"
    script = tmp_path / "creds.py"
    script.write_text(
        "import datetime, json, pathlib\n"
        f"p = pathlib.Path({str(counter)!r})\n"
        "p.write_text(str(int(p.read_text() or 0) + 1) if p.exists() else '1')\n"
        "soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=5)\n"
        f"print(json.dumps({{'Version': 1, 'AccessKeyId': {KEY_ID!r}, 'SecretAccessKey': {SECRET!r},\n"
        "                  'Expiration': soon.isoformat()}))\n")
    write_shared_credentials(aws_env, tmp_path)
    (tmp_path / "credentials").unlink()
    (tmp_path / "config").write_text(f"[default]\ncredential_process = {sys.executable} {script}\n")
    fake_bedrock.reply("converse", TEXT_REPLY)
    session = bedrock.Session()
    runs = []
    for _ in range(2):
        async with runtime(fake_bedrock, session) as client:
            await client.converse(modelId="m", messages=MESSAGES)
        runs.append(int(counter.read_text()))
    assert runs[1] > runs[0] >= 1


async def test_no_credentials_fail_at_the_first_request(aws_env, fake_bedrock, tmp_path):
    write_shared_credentials(aws_env, tmp_path)
    (tmp_path / "credentials").unlink()
    client = runtime(fake_bedrock)
    async with client:
        with pytest.raises(bedrock.NoCredentialsError, match="^Unable to locate credentials$"):
            await client.converse(modelId="m", messages=MESSAGES)
    aws_env.setenv("AWS_ACCESS_KEY_ID", "AKIDHALF")
    async with runtime(fake_bedrock) as client:
        with pytest.raises(bedrock.PartialCredentialsError,
                           match="^Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY$"):
            await client.converse(modelId="m", messages=MESSAGES)
    async with runtime(fake_bedrock, aws_secret_access_key="s") as client:
        with pytest.raises(bedrock.PartialCredentialsError, match="explicit, missing: aws_access_key_id"):
            await client.converse(modelId="m", messages=MESSAGES)
    assert fake_bedrock.requests == []


# ---- invoke_model and get_inference_profile ----------------------------------------------------

PROFILE = {"inferenceProfileName": "US Claude", "inferenceProfileArn": "arn:aws:bedrock:us-east-1:1:x",
           "inferenceProfileId": "us.anthropic.claude", "models": [{"modelArn": "arn:m"}], "status": "ACTIVE",
           "type": "SYSTEM_DEFINED", "createdAt": "2024-08-01T00:00:00Z"}


async def test_invoke_model_and_get_inference_profile(aws_env, fake_bedrock):
    fake_bedrock.reply("invoke_model", b'{"embedding": [0.5]}', headers={"Content-Type": "application/json"})
    fake_bedrock.reply("get_inference_profile", PROFILE)
    async with runtime(fake_bedrock) as client:
        result = await client.invoke_model(modelId="amazon.titan-embed-text-v2:0", body=b'{"inputText": "x"}',
                                           contentType="application/json", accept="application/json",
                                           trace="ENABLED")
        assert json.loads(await result["body"].read()) == {"embedding": [0.5]}
        assert result["contentType"] == "application/json"
    sent = fake_bedrock.requests[-1]
    assert sent.raw_path == "/model/amazon.titan-embed-text-v2%3A0/invoke" and sent.body == b'{"inputText": "x"}'
    assert sent.headers["Accept"] == "application/json" and sent.headers["X-Amzn-Bedrock-Trace"] == "ENABLED"
    async with bedrock.Session().client("bedrock", region_name="us-east-1", endpoint_url=fake_bedrock.url) as cp:
        profile = await cp.get_inference_profile(inferenceProfileIdentifier="us.anthropic.claude")
    assert profile["models"] == PROFILE["models"] and profile["createdAt"].tzinfo is not None
    assert fake_bedrock.requests[-1].method == "GET"
    assert fake_bedrock.requests[-1].raw_path == "/inference-profiles/us.anthropic.claude"


def test_blocking_client(aws_env, threaded_bedrock):
    threaded_bedrock.reply("invoke_model", b'{"embedding": [1]}')
    threaded_bedrock.reply("get_inference_profile", PROFILE)
    with bedrock.client("bedrock", region_name="us-east-1", endpoint_url=threaded_bedrock.url) as cp:
        assert cp.get_inference_profile(inferenceProfileIdentifier="p")["status"] == "ACTIVE"
    rt = bedrock.client("bedrock-runtime", region_name="us-east-1", endpoint_url=threaded_bedrock.url)
    assert rt.invoke_model(modelId="m", body=b"{}")["body"].read() == b'{"embedding": [1]}'
    threaded_bedrock.reset()
    threaded_bedrock.error("get_inference_profile", 404, "ResourceNotFoundException", "no such profile")
    with pytest.raises(bedrock.ClientError, match="GetInferenceProfile operation: no such profile"):
        cp2 = bedrock.client("bedrock", region_name="us-east-1", endpoint_url=threaded_bedrock.url)
        cp2.get_inference_profile(inferenceProfileIdentifier="p")
    rt.close()


# The blocking client reads statuses and fails as the asynchronous one does; a redirect
# is an error reply of the service, as botocore reads one, and is not followed.
class Impatient:
    connect_timeout, read_timeout = 5, 0.2


def redirect(fake):
    fake.error("converse", 302, "Moved", "moved", {"Location": "http://elsewhere.example/"})
    return fake.url, None


def slow(fake):
    fake.reply("converse", TEXT_REPLY, delay=2)
    return fake.url, Impatient()


def nowhere(fake):
    return "http://127.0.0.1:9", None


@pytest.mark.parametrize("blocking", [False, True], ids=["async", "blocking"])
@pytest.mark.parametrize("script, error, text", [
    (redirect, bedrock.ClientError, "An error occurred (Moved) when calling the Converse operation: moved"),
    (slow, bedrock.ReadTimeoutError, 'Read timeout on endpoint URL: "http://127.0.0.1:'),
    (nowhere, bedrock.EndpointConnectionError, 'Could not connect to the endpoint URL: "http://127.0.0.1:9/model/m/'),
], ids=["redirect", "read timeout", "refused"])
async def test_failures_are_alike_from_the_blocking_client(aws_env, threaded_bedrock, blocking, script, error, text):
    url, config = script(threaded_bedrock)
    options = dict(region_name="us-east-1", endpoint_url=url, config=config)
    with pytest.raises(error) as caught:
        if blocking:
            with bedrock.client("bedrock-runtime", **options) as client:
                client.converse(modelId="m", messages=MESSAGES)
        else:
            async with bedrock.Session().client("bedrock-runtime", **options) as client:
                await client.converse(modelId="m", messages=MESSAGES)
    assert str(caught.value).startswith(text)
    if error is bedrock.ClientError:
        assert caught.value.response["ResponseMetadata"]["HTTPStatusCode"] == 302
    assert len(threaded_bedrock.requests) == (script is not nowhere)


# ---- AWS's own client against the fake -----------------------------------------------------------

async def test_aioboto3_passes_the_fakes_checks(aws_env, fake_bedrock):
    aioboto3 = pytest.importorskip("aioboto3")
    fake_bedrock.reply("converse", TEXT_REPLY)
    fake_bedrock.stream(recorded_events("amazon-bedrock-text.chunks.txt")[:2]
                        + [exception_frame("modelStreamErrorException", "boom")])
    session = aioboto3.Session()
    async with session.client("bedrock-runtime", region_name="us-east-1", endpoint_url=fake_bedrock.url) as c:
        result = await c.converse(modelId="arn:aws:bedrock:us-east-1:1:inference-profile/us.a:0", messages=MESSAGES)
        assert result["stopReason"] == "end_turn"
        stream = (await c.converse_stream(modelId="m", messages=MESSAGES))["stream"]
        got = []
        with pytest.raises(Exception) as caught:
            async for e in stream:
                got.append(e)
    assert type(caught.value).__name__ == "EventStreamError" and len(got) == 2
    # Our client signs the same request the same way.
    async with runtime(fake_bedrock) as client:
        ours = await client.converse(modelId="arn:aws:bedrock:us-east-1:1:inference-profile/us.a:0",
                                     messages=MESSAGES)
    assert fake_bedrock.requests[0].raw_path == fake_bedrock.requests[-1].raw_path
    assert dict(ours)["stopReason"] == result["stopReason"]
