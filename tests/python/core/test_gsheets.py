import base64
import json
import time
import urllib.parse

import pytest
from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from ravu_core.utils import load_gsheets

EMAIL = "loader@project.iam.gserviceaccount.com"
SCOPE = "https://www.googleapis.com/auth/spreadsheets.readonly"


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


@pytest.fixture(scope="module")
def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@pytest.fixture
def google(threaded_server, key, monkeypatch):
    """A fake token endpoint that checks the signed JWT with the public key, and a fake
    Sheets API holding two worksheets."""
    server = threaded_server
    token_url = server.url + "/token"
    monkeypatch.setenv("RAVU_CORE_GOOGLE_TOKEN_URL", token_url)
    monkeypatch.setenv("RAVU_CORE_GOOGLE_SHEETS_URL", server.url + "/v4/spreadsheets/")
    public = key.public_key()
    checked = []

    async def token(request, recorded):
        form = urllib.parse.parse_qs(recorded.body.decode())
        assert form["grant_type"] == ["urn:ietf:params:oauth:grant-type:jwt-bearer"]
        head, body, signature = form["assertion"][0].split(".")
        try:
            public.verify(unb64(signature), f"{head}.{body}".encode(), padding.PKCS1v15(),
                          hashes.SHA256())
        except InvalidSignature:
            return web.json_response({"error": "invalid_grant",
                                      "error_description": "Invalid JWT Signature."}, status=400)
        header, claims = json.loads(unb64(head)), json.loads(unb64(body))
        checked.append((header, claims))
        return web.json_response({"access_token": "tok-123", "expires_in": 3599,
                                  "token_type": "Bearer"})

    server.route("POST", "/token", handler=token)
    server.route("GET", "/v4/spreadsheets/sheet-1", json={"sheets": [
        {"properties": {"sheetId": 0, "title": "Main"}},
        {"properties": {"sheetId": 7, "title": "It's data"}},
    ]})
    server.route("GET", "/v4/spreadsheets/sheet-1/values/'It''s data'", json={
        "range": "'It''s data'!A1:C3", "majorDimension": "ROWS",
        "values": [["name", "prompt", "notes"], ["a", "Say hi", "x"], ["b", "Bye"], []],
    })
    server.route("GET", "/v4/spreadsheets/sheet-1/values/'Main'", json={"range": "Main!A1"})
    server.checked = checked
    return server


def test_rows_keyed_by_header_with_a_verified_token(google, key):
    rows = load_gsheets(EMAIL, pem(key), "sheet-1", "7")
    assert list(rows) == [
        {"name": "a", "prompt": "Say hi", "notes": "x"},
        {"name": "b", "prompt": "Bye", "notes": ""},
        {"name": "", "prompt": "", "notes": ""},
    ]
    [(header, claims)] = google.checked
    assert header == {"alg": "RS256", "typ": "JWT"}
    assert claims["iss"] == EMAIL and claims["scope"] == SCOPE
    assert claims["aud"] == google.url + "/token"
    assert claims["exp"] - claims["iat"] == 3600 and abs(claims["iat"] - time.time()) < 300
    meta, values = google.requests[1], google.requests[2]
    assert meta.headers["Authorization"] == values.headers["Authorization"] == "Bearer tok-123"
    assert values.query["valueRenderOption"] == "FORMATTED_VALUE"


def test_key_with_escaped_newlines_and_an_empty_sheet(google, key):
    escaped = pem(key).replace("\n", "\\n")
    assert load_gsheets(EMAIL, escaped, "sheet-1", 0) == []


def test_token_rejected_for_another_key(google):
    other = pem(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    with pytest.raises(RuntimeError, match="status 400: Invalid JWT Signature.") as info:
        load_gsheets(EMAIL, other, "sheet-1", "7")
    assert "PRIVATE KEY" not in str(info.value)
    assert len(google.requests) == 1  # the sheet is never read


@pytest.mark.parametrize(
    ("private_key", "sheet", "worksheet", "error", "match"),
    [
        ("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----", "sheet-1", "7",
         ValueError, "not a PEM RSA private key"),
        (None, "sheet-1", "99", ValueError, "no worksheet with id '99'"),
        (None, "missing", "0", RuntimeError, "Reading the spreadsheet failed with status 404"),
    ],
)
def test_failures(google, key, private_key, sheet, worksheet, error, match):
    with pytest.raises(error, match=match) as info:
        load_gsheets(EMAIL, private_key or pem(key), sheet, worksheet)
    assert "not a key" not in str(info.value)
