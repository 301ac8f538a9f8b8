"""The fuzz harnesses' decodes of their corpora (and of a campaign's inputs, with
RAVU_FUZZ_CAMPAIGN=1) against the references Python or a peer gives: WHATWG event-stream
parsing, urllib.parse, binascii, json, botocore's event-stream reader and SigV4 signer,
ipaddress, and `cryptography` decrypting our JWE tokens.

Each harness, run over files with RAVU_FUZZ_DUMP set, writes one line per input: its
decode of the input's body as `name=hex` fields (tests/fuzz/fuzz.h)."""

import binascii
import hashlib
import hmac
import ipaddress
import json
import os
import re
import struct
import subprocess
import urllib.parse
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("RAVU_FUZZ_DIR", HERE.parents[1] / "build" / "fuzz"))


def inputs(name):
    files = sorted((HERE / "corpus" / name).iterdir())
    if os.environ.get("RAVU_FUZZ_CAMPAIGN") and (BUILD / "corpus" / name).is_dir():
        files += sorted((BUILD / "corpus" / name).iterdir())
    return files


def dumps(name):
    """[(input file, [(field, bytes), ...]), ...] for every input of harness `name`."""
    binary = BUILD / f"fuzz_{name}"
    if not binary.exists():
        pytest.skip(f"{binary} is not built (make fuzz-build)")
    files = inputs(name)
    out = []
    for at in range(0, len(files), 500):
        batch = files[at:at + 500]
        # -detect_leaks=0: libFuzzer would run an input twice to look for a leak.
        r = subprocess.run([str(binary), "-detect_leaks=0", *map(str, batch)], env=dict(os.environ, RAVU_FUZZ_DUMP="1"),
                           capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
        lines = r.stdout.decode().splitlines()
        assert len(lines) == len(batch)
        for f, line in zip(batch, lines):
            fields = [(k, bytes.fromhex(v)) for k, _, v in (item.partition("=") for item in line.split())]
            out.append((f.name, fields))
    return out


def one(fields, key):
    return next(v for k, v in fields if k == key)


def num(fields, key):
    return int(one(fields, key))


def run_of(fields, start):
    """The groups of fields that begin at each `start` field."""
    groups = []
    for k, v in fields:
        if k == start:
            groups.append({})
        if groups:
            groups[-1][k] = v
    return groups


# ---- server-sent events ------------------------------------------------------------------

def whatwg_events(body):
    """The WHATWG event-stream interpretation of `body` (bytes kept as bytes); at the end
    a last event that lacks its blank line is delivered, as our decoder does."""
    if body.startswith(b"\xef\xbb\xbf"):
        body = body[3:]
    lines = re.split(rb"\r\n|\r|\n", body)
    ended = bool(re.search(rb"(\r\n|\r|\n)\Z", body))
    if ended or lines[-1] == b"":
        lines = lines[:-1]
    events, data, event, last_id, retry = [], None, b"", b"", -1
    for line in lines + [b""]:
        if line == b"":
            if data is not None:
                events.append((event or b"message", data[:-1] if data.endswith(b"\n") else data, last_id, retry))
                retry = -1
            data, event = None, b""
            continue
        if line.startswith(b":"):
            continue
        name, colon, value = line.partition(b":")
        if colon and value.startswith(b" "):
            value = value[1:]
        if name == b"data":
            data = (data or b"") + value + b"\n"
        elif name == b"event":
            event = value
        elif name == b"id":
            if b"\0" not in value:
                last_id = value
        elif name == b"retry":
            if value and value.isdigit():
                retry = int(value)
    return events


def test_sse_is_whatwg():
    for name, fields in dumps("sse"):
        if num(fields, "too_large"):
            continue
        ours = [(g["event"], g["data"], g["id"], int(g["retry"])) for g in run_of(fields, "event")]
        assert ours == whatwg_events(one(fields, "body")), name


# ---- lines -------------------------------------------------------------------------------

def test_lines_split_as_python_splits():
    for name, fields in dumps("lines"):
        body = one(fields, "body")
        for mode, pattern in (("cr", rb"\r\n|\r|\n"), ("lf", rb"\n")):
            if num(fields, f"{mode}_too_large"):
                continue
            expected = re.split(pattern, body)
            if expected[-1] == b"":
                expected.pop()
            if mode == "lf":
                expected = [line[:-1] if line.endswith(b"\r") else line for line in expected]
            assert [v for k, v in fields if k == mode] == expected, (name, mode)
        if not num(fields, "jsonl_too_large"):
            # A CR before the LF, or at the very end, is not part of the record.
            records = [line.removesuffix(b"\r") for line in body.split(b"\n") if line.strip(b" \t\r")]
            assert [v for k, v in fields if k == "record"] == records, name


# ---- AWS event stream --------------------------------------------------------------------

def test_aws_frames_are_read_as_botocore_reads_them():
    from botocore.eventstream import EventStreamBuffer

    for name, fields in dumps("aws_event_stream"):
        buffer = EventStreamBuffer()
        buffer.add_data(one(fields, "body"))
        theirs, refused = [], False
        try:
            for message in buffer:
                theirs.append(message)
        except Exception:
            refused = True
        # Group our flat fields per message: message, then (name, type, number, bytes)*, payload.
        messages, current = [], None
        for k, v in fields:
            if k == "message":
                current = {"headers": [], "payload": None}
                messages.append(current)
            elif current is not None and k == "name":
                current["headers"].append([v])
            elif current is not None and k in ("type", "number", "bytes"):
                current["headers"][-1].append(v)
            elif current is not None and k == "payload":
                current["payload"] = v
        if refused:
            assert num(fields, "error"), name
        for ours_m, theirs_m in zip(messages, theirs):
            assert ours_m["payload"] == theirs_m.payload, name
            names = [h[0].decode(errors="replace") for h in ours_m["headers"]]
            if len(set(names)) != len(names):
                continue  # botocore keeps the last of a repeated name
            for (hname, htype, hnumber, hbytes) in ours_m["headers"]:
                value = theirs_m.headers[hname.decode()]
                t, n = int(htype), int(hnumber)
                if t in (0, 1):
                    assert value is (t == 0), name
                elif t in (2, 3, 4, 5, 8):
                    assert value == n, name
                elif t in (6, 9):
                    assert value == hbytes, name
                else:
                    assert value == hbytes.decode(), name
        assert len(messages) >= len(theirs), name


# ---- gRPC --------------------------------------------------------------------------------

def test_grpc_message_is_percent_decoded_as_urllib_decodes():
    for name, fields in dumps("grpc_wire"):
        if not fields:
            continue  # an empty input
        assert one(fields, "unquoted") == urllib.parse.unquote_to_bytes(one(fields, "body")), name


# ---- JSON --------------------------------------------------------------------------------

def test_json_accepted_is_read_as_json_loads_reads_it():
    for name, fields in dumps("json_read"):
        if not num(fields, "accepted"):
            continue
        body = one(fields, "body").decode("utf-8")
        assert json.loads(body) == json.loads(one(fields, "written").decode("utf-8")), name


def test_json_strings_are_written_as_json_dumps_writes_them():
    for name, fields in dumps("json_write"):
        try:
            text = one(fields, "body").decode("utf-8", "surrogatepass")
        except UnicodeDecodeError:
            continue
        assert one(fields, "ascii") == json.dumps(text, ensure_ascii=True).encode(), name
        assert one(fields, "plain") == json.dumps(text, ensure_ascii=False).encode("utf-8", "surrogatepass"), name


# ---- base64 ------------------------------------------------------------------------------

def test_base64_decodes_as_binascii():
    for name, fields in dumps("base64"):
        body = one(fields, "body")
        for key, strict in (("lenient", False), ("strict", True)):
            try:
                expected = binascii.a2b_base64(body, strict_mode=strict)
            except binascii.Error:
                expected = None
            got = one(fields, key) if num(fields, f"{key}_ok") else None
            assert got == expected, (name, key)


# ---- URLs --------------------------------------------------------------------------------

def test_url_split_agrees_with_urlparse():
    for name, fields in dumps("url_split"):
        text = one(fields, "body").decode("latin-1")
        try:
            p = urllib.parse.urlparse(text)
            port = p.port
        except ValueError as e:
            if "NFKC" in str(e):
                continue  # non-ASCII look-alikes of delimiters: Python's own refusal
            assert not num(fields, "ok"), (name, text, str(e))
            continue
        assert num(fields, "ok"), (name, text)
        f = {k: v.decode("latin-1") for k, v in fields}
        assert f["scheme"] == p.scheme, name
        assert f["path"] == p.path and f["query"] == p.query and f["fragment"] == p.fragment, (name, text)
        assert int(f["port"]) == (-1 if port is None else port), name
        host, percent, zone = f["host"].partition("%")
        assert (host.lower() + percent + zone) == (p.hostname or ""), (name, text)
        assert bool(int(f["has_userinfo"])) == ("@" in p.netloc), name
        if "@" in p.netloc:
            assert f["username"] == p.username, name
            assert (f["password"] if int(f["has_password"]) else None) == p.password, name


def test_addresses_called_public_are_addresses():
    for name, fields in dumps("address"):
        if not num(fields, "public"):
            continue
        text = one(fields, "body").decode("latin-1").partition("%")[0]
        ipaddress.ip_address(text)  # raises for anything but a numeric address


# ---- JWE ---------------------------------------------------------------------------------

def b64url(text):
    return __import__("base64").urlsafe_b64decode(text + "=" * (-len(text) % 4))


def jwe_decrypt(token, key):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.keywrap import aes_key_unwrap

    protected, encrypted_key, iv, ciphertext, tag = token.split(".")
    header = json.loads(b64url(protected))
    alg, enc = header["alg"], header["enc"]
    if alg == "dir":
        assert encrypted_key == ""
        cek = key
    elif alg.endswith("GCMKW"):
        cek = AESGCM(key).decrypt(b64url(header["iv"]), b64url(encrypted_key) + b64url(header["tag"]), None)
    else:
        cek = aes_key_unwrap(key, b64url(encrypted_key))
    aad, iv, ciphertext, tag = protected.encode(), b64url(iv), b64url(ciphertext), b64url(tag)
    if enc.endswith("GCM"):
        return header, AESGCM(cek).decrypt(iv, ciphertext + tag, aad)
    half = len(cek) // 2
    digest = {32: hashlib.sha256, 48: hashlib.sha384, 64: hashlib.sha512}[len(cek)]
    mac = hmac.new(cek[:half], aad + iv + ciphertext + struct.pack(">Q", len(aad) * 8), digest).digest()[:half]
    assert hmac.compare_digest(mac, tag)
    decryptor = Cipher(algorithms.AES(cek[half:]), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return header, unpadder.update(decryptor.update(ciphertext) + decryptor.finalize()) + unpadder.finalize()


def test_jwe_tokens_decrypt_with_cryptography():
    count = 0
    for name, fields in dumps("jwe"):
        if not fields:
            continue  # refused: a name not known or a key of the wrong length
        f = dict(fields)
        header, plaintext = jwe_decrypt(f["token"].decode(), f["key"])
        assert (header["alg"], header["enc"]) == (f["alg"].decode(), f["enc"].decode()), name
        assert plaintext == f["plaintext"], name
        count += 1
    assert count > 0


# ---- SigV4 -------------------------------------------------------------------------------

SENT_QUERY = re.compile(r"(?:%[0-9A-Fa-f]{2}|[A-Za-z0-9._~=&-])*\Z")


def test_sigv4_canonical_query_is_botocores():
    from botocore.auth import SigV4Auth

    auth = SigV4Auth.__new__(SigV4Auth)
    compared = 0
    for name, fields in dumps("sigv4"):
        query = one(fields, "body").decode("latin-1")
        if not query or not SENT_QUERY.match(query):
            continue  # botocore sends only unreserved characters, escapes and separators
        expected = auth._canonical_query_string_url(urllib.parse.urlsplit("https://h/?" + query))
        assert one(fields, "query").decode() == expected, (name, query)
        compared += 1
    assert compared > 0
