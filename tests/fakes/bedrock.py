"""A fake AWS Bedrock on 127.0.0.1 (HTTP/1.1): Converse, ConverseStream, InvokeModel and
GetInferenceProfile, each request's SigV4 signature checked (403 InvalidSignatureException
otherwise), replies scripted per operation, streams sent as real AWS event-stream frames.

    bedrock = await FakeBedrock().start()
    bedrock.reply("converse", {"output": ...})
    bedrock.stream([("messageStart", {"role": "assistant"}), ...], pause=0.005)
    bedrock.error("converse", 429, "ThrottlingException", "Too many requests")
    bedrock.respond("invoke_model", lambda request: {"embedding": ...})  # from the request
    ... client sends to bedrock.url ...
    bedrock.requests[-1].json()

The signature check is written here from AWS's published algorithm, not from our client;
a test drives aioboto3 against it, so the check is AWS's own.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json
import re
import struct
import time
import zlib
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote, unquote

from aiohttp import web
from multidict import CIMultiDict

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`
from fakes.http_server import Answer, FakeServer, write_answer

RECORDED = shared.RECORDED / "bedrock"
KEY_ID, SECRET = "AKIDFAKEBEDROCK", "fake/bedrock/secret"

ROUTES = {"converse": ("POST", "converse"), "converse_stream": ("POST", "converse-stream"),
          "invoke_model": ("POST", "invoke"), "get_inference_profile": ("GET", None)}


# ---- AWS event-stream frames ---------------------------------------------------------------

def _header(name: str, value) -> bytes:
    out = bytes([len(name)]) + name.encode()
    if isinstance(value, bool):
        return out + bytes([0 if value else 1])
    if isinstance(value, int):
        return out + bytes([4]) + struct.pack(">i", value)
    if isinstance(value, bytes):
        return out + bytes([6]) + struct.pack(">H", len(value)) + value
    data = str(value).encode()
    return out + bytes([7]) + struct.pack(">H", len(data)) + data


def frame(headers: dict, payload: bytes = b"") -> bytes:
    """One frame: prelude (lengths and their CRC32), headers, payload, message CRC32."""
    h = b"".join(_header(k, v) for k, v in headers.items())
    prelude = struct.pack(">II", 16 + len(h) + len(payload), len(h))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + h + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event_frame(event_type: str, payload: Any) -> bytes:
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    return frame({":event-type": event_type, ":content-type": "application/json", ":message-type": "event"}, data)


def exception_frame(exception_type: str, message: str) -> bytes:
    return frame({":exception-type": exception_type, ":content-type": "application/json",
                  ":message-type": "exception"}, json.dumps({"message": message}).encode())


def error_frame(code: str, message: str) -> bytes:
    return frame({":error-code": code, ":error-message": message, ":message-type": "error"})


# ---- recorded replies -----------------------------------------------------------------------

def recorded_reply(name: str) -> dict:
    return json.loads((RECORDED / name).read_text())


def recorded_events(name: str) -> list[tuple[str, dict]]:
    """A recorded ConverseStream transcript as (event type, payload) pairs."""
    out = []
    for line in (RECORDED / name).read_text().splitlines():
        if line.strip():
            ((kind, payload),) = json.loads(line).items()
            out.append((kind, payload))
    return out


# ---- SigV4, as AWS checks it ----------------------------------------------------------------

def _remove_dot_segments(path: str) -> str:
    out: list[str] = []
    for seg in path.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if out:
                out.pop()
        else:
            out.append(seg)
    normal = "/" + "/".join(out)
    return normal + "/" if out and path.endswith("/") else normal


_QUERY_KEPT = re.compile(r"%[0-9A-Fa-f]{2}|[A-Za-z0-9._~-]")


def _query_part(text: str, value: bool) -> str:
    out, at = [], 0
    while at < len(text):
        kept = _QUERY_KEPT.match(text, at)
        if kept or (value and text[at] == "="):
            end = kept.end() if kept else at + 1
            out.append(text[at:end])
            at = end
        else:
            out.append(quote(text[at], safe=""))
            at += 1
    return "".join(out)


def canonical_query(query: str) -> str:
    """As botocore signs the query it sends: every pair (an empty one as "="), escapes as
    sent, sorted; what botocore would have escaped is escaped."""
    if not query:
        return ""
    pairs = []
    for part in query.split("&"):
        k, _, v = part.partition("=")
        pairs.append((_query_part(k, False), _query_part(v, True)))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def signature_problem(method: str, raw_path: str, headers: CIMultiDict, body: bytes,
                      keys: dict[str, tuple[str, str | None]]) -> str | None:
    """Why the request's signature is not valid, or None when it is."""
    auth = headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "Missing Authentication Token"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key_id, date, region, service, terminal = fields["Credential"].split("/")
    if key_id not in keys:
        return "The security token included in the request is invalid."
    secret, token = keys[key_id]
    signed = fields["SignedHeaders"].split(";")
    if "host" not in signed or "x-amz-date" not in signed:
        return "host and x-amz-date must be signed"
    if token is not None and (headers.get("X-Amz-Security-Token") != token or "x-amz-security-token" not in signed):
        return "The security token included in the request is invalid."
    if service != "bedrock" or terminal != "aws4_request":
        return "Credential should be scoped to correct service: 'bedrock'."
    path, _, query = raw_path.partition("?")
    canonical = "\n".join([
        method,
        quote(_remove_dot_segments(path), safe="/~"),
        canonical_query(query),
        "".join(f"{h}:{' '.join(','.join(headers.getall(h)).split())}\n" for h in signed),
        ";".join(signed),
        hashlib.sha256(body).hexdigest(),
    ])
    amz_date = headers.get("X-Amz-Date", "")
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, f"{date}/{region}/{service}/aws4_request",
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields["Signature"]):
        return ("The request signature we calculated does not match the signature you provided. "
                "Check your AWS Secret Access Key and signing method.")
    return None


# ---- the server -----------------------------------------------------------------------------

@dataclass
class Request:
    operation: str
    model: str  # the model or profile id, decoded
    method: str
    raw_path: str
    headers: CIMultiDict
    body: bytes
    peer: tuple = ()  # the client's (host, port): the same for requests on one connection
    disconnected: bool = False
    at: float = field(default_factory=time.monotonic)  # when it arrived, on the fake's clock

    def json(self) -> Any:
        return json.loads(self.body)


def scripted(status: int = 200, body: bytes = b"", headers: dict | None = None, frames: list[bytes] | None = None,
             pause: float = 0.0, delay: float = 0.0, cut_after: int | None = None) -> Answer:
    """An answer: a whole body, or frames sent `pause` apart (the connection closed after
    `cut_after` body bytes)."""
    return Answer(status, dict(headers or {}), body, frames, pause, delay, cut_after)


class FakeBedrock(FakeServer):
    """Serves (`start`, `stop`, `url`) as FakeServer does, with Bedrock's routes and checks."""

    def __init__(self) -> None:
        super().__init__()
        self.requests: list[Request] = []
        self.keys: dict[str, tuple[str, str | None]] = {KEY_ID: (SECRET, None)}
        self._script: dict[str, list[Answer]] = {}
        self._responders: dict[str, Any] = {}

    # scripting: answers are served in order, the last one repeats
    def _queue(self, operation: str, answer: Answer) -> Answer:
        self._script.setdefault(operation, []).append(answer)
        return answer

    def reply(self, operation: str, body: Any, *, headers: dict | None = None, delay: float = 0.0) -> Answer:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        h = {"Content-Type": "application/json", **(headers or {})}
        return self._queue(operation, scripted(200, raw, h, delay=delay))

    def stream(self, events: list, *, pause: float = 0.0, delay: float = 0.0,
               cut_after: int | None = None) -> Answer:
        """Events as (type, payload) pairs or ready frames (bytes)."""
        frames = [e if isinstance(e, bytes) else event_frame(*e) for e in events]
        return self._queue("converse_stream", scripted(
            200, b"", {"Content-Type": "application/vnd.amazon.eventstream"}, frames, pause, delay, cut_after))

    def error(self, operation: str, status: int, error_type: str, message: str,
              headers: dict | None = None) -> Answer:
        body = json.dumps({"message": message}).encode()
        headers = {"Content-Type": "application/json",
                   "x-amzn-ErrorType": f"{error_type}:http://internal.amazon.com/coral/com.amazon.bedrock/",
                   **(headers or {})}
        return self._queue(operation, scripted(status, body, headers))

    def respond(self, operation: str, answer) -> None:
        """Answers every request of `operation` with `answer(request)`: an Answer, or a body
        sent as JSON (for replies that depend on the request, such as concurrent ones)."""
        self._responders[operation] = answer

    def reset(self) -> None:
        self.requests.clear()
        self._script.clear()
        self._responders.clear()

    @staticmethod
    def _answer(result) -> Answer:
        if isinstance(result, Answer):
            return result
        return scripted(200, json.dumps(result).encode(), {"Content-Type": "application/json"})

    # The operations whose body botocore's model describes (InvokeModel's is the model's own).
    SCHEMAS = {"converse": "bedrock:Converse", "converse_stream": "bedrock:ConverseStream"}

    def request_schema(self, request: web.Request) -> str | None:
        route = self._route(request.method, request.raw_path.partition("?")[0])
        return self.SCHEMAS.get(route[0]) if route else None

    def _route(self, method: str, path: str) -> tuple[str, str] | None:
        if method == "GET" and path.startswith("/inference-profiles/"):
            return "get_inference_profile", path[len("/inference-profiles/"):]
        if method == "POST" and path.startswith("/model/"):
            model, _, action = path[len("/model/"):].rpartition("/")
            for op, (_, suffix) in ROUTES.items():
                if suffix == action:
                    return op, model
        return None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw_path = request.raw_path
        route = self._route(request.method, raw_path.partition("?")[0])
        headers = CIMultiDict(request.headers)
        recorded = Request(route[0] if route else "", unquote(route[1]) if route else "", request.method,
                           raw_path, headers, body, tuple(request.transport.get_extra_info("peername") or ()))
        self.requests.append(recorded)
        if route is None:
            return web.json_response({"message": "Unknown operation"}, status=404,
                                     headers={"x-amzn-ErrorType": "UnknownOperationException"})
        problem = signature_problem(request.method, raw_path, headers, body, self.keys)
        if problem:
            return web.json_response({"message": problem}, status=403,
                                     headers={"x-amzn-ErrorType": "InvalidSignatureException:http://internal"})
        responder = self._responders.get(route[0])
        answers = [self._answer(responder(recorded))] if responder else self._script.get(route[0])
        if not answers:
            return web.json_response({"message": f"nothing scripted for {route[0]}"}, status=500,
                                     headers={"x-amzn-ErrorType": "InternalServerException"})
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        if answer.delay:
            await asyncio.sleep(answer.delay)
        out = web.StreamResponse(status=answer.status,
                                 headers={"x-amzn-RequestId": "fake-request-id", **answer.headers})
        blocks = answer.chunks if answer.chunks is not None else [answer.body]
        return await write_answer(request, out, recorded, answer, blocks)
