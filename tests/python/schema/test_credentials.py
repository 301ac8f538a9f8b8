"""OAuth credentials against a local fake token endpoint."""
import asyncio
import copy
import time
from urllib.parse import parse_qsl

import pydantic
import pytest

import ravu_inference.schema.credentials as credentials
from ravu_inference._http import HTTPStatusError, TimeoutException
from ravu_inference.schema import OAuthCredentials

SECRETS = ("client-123", "shh-secret", "refresh-xyz")


@pytest.fixture
def creds():
    return OAuthCredentials(client_id=SECRETS[0], client_secret=SECRETS[1], refresh_token=SECRETS[2])


@pytest.fixture
def token_url(fake_server, monkeypatch):
    monkeypatch.setattr(credentials, "GOOGLE_OAUTH_TOKEN_URL", fake_server.url + "/token")
    return fake_server


def test_module_constants():
    assert credentials.EXPIRES_IN_BUFFER == 300
    assert credentials.GOOGLE_OAUTH_TOKEN_URL.startswith("https://")
    assert credentials.GOOGLE_OAUTH_TOKEN_URL.endswith("/token")


async def test_first_call_refreshes_once_then_reuses(creds, token_url):
    token_url.route("POST", "/token", json={"access_token": "ya29.first", "expires_in": 3600,
                                            "token_type": "Bearer", "refresh_token": "other"})
    assert await creds.get_access_token() == "ya29.first"
    assert await creds.get_access_token() == "ya29.first"
    assert len(token_url.requests) == 1
    request = token_url.requests[0]
    assert request.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert parse_qsl(request.text()) == [("client_id", SECRETS[0]), ("client_secret", SECRETS[1]),
                                         ("refresh_token", SECRETS[2]),
                                         ("grant_type", "refresh_token")]
    assert creds.refresh_token.get_secret_value() == SECRETS[2]


async def test_short_lifetimes_refresh_every_time(creds, token_url):
    token_url.route("POST", "/token", json={"access_token": "a", "expires_in": 300})
    for _ in range(3):
        await creds.get_access_token()
    assert len(token_url.requests) == 3


def test_expiry_buffer_edge(creds, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    assert creds._is_expiring()
    creds._expires_at = 1300.0
    assert not creds._is_expiring()
    creds._expires_at = 1299.0
    assert creds._is_expiring()


async def test_concurrent_callers_share_one_refresh(creds, token_url):
    token_url.route("POST", "/token", json={"access_token": "shared", "expires_in": 3600}, delay=0.1)
    tokens = await asyncio.gather(*(creds.get_access_token() for _ in range(10)))
    assert tokens == ["shared"] * 10 and len(token_url.requests) == 1


@pytest.mark.parametrize("status,body,message", [
    (401, "  \n ", "Failed to refresh access token (status 401): No response body"),
    (400, '{"error": "invalid_grant"}\n',
     'Failed to refresh access token (status 400): {"error": "invalid_grant"}'),
    (503, "", "Failed to refresh access token (status 503): No response body"),
    (302, "moved", "Failed to refresh access token (status 302): moved"),
])
async def test_error_statuses_fail_and_keep_the_state(creds, token_url, status, body, message):
    headers = {"Location": "/elsewhere"} if status == 302 else None
    token_url.route("POST", "/token", status=status, body=body, headers=headers)
    token_url.route("POST", "/elsewhere", json={"access_token": "never", "expires_in": 3600})
    with pytest.raises(ValueError) as info:
        await creds.get_access_token()
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, HTTPStatusError)
    assert info.value.__cause__.status_code == status
    assert creds._access_token is None and creds._expires_at is None
    assert [r.path for r in token_url.requests] == ["/token"]


async def test_long_error_bodies_are_cut(creds, token_url):
    token_url.route("POST", "/token", status=500, body="x" * 5000)
    with pytest.raises(ValueError) as info:
        await creds.get_access_token()
    assert str(info.value).endswith("x" * 1000 + "...") and len(str(info.value)) < 1100


@pytest.mark.parametrize("body,reason", [
    ("not json", "Expecting value"),
    ("[1, 2]", "not a JSON object"),
    ('{"expires_in": 10}', "'access_token'"),
    ('{"access_token": "t"}', "'expires_in'"),
    ('{"access_token": 5, "expires_in": 10}', "'access_token' must be a non-empty text"),
    ('{"access_token": "", "expires_in": 10}', "'access_token' must be a non-empty text"),
    ('{"access_token": "t", "expires_in": "3600"}', "'expires_in' must be a finite"),
    ('{"access_token": "t", "expires_in": -1}', "'expires_in' must be a finite"),
    ('{"access_token": "t", "expires_in": true}', "'expires_in' must be a finite"),
    ('{"access_token": "t", "expires_in": 1e999}', "'expires_in' must be a finite"),
])
async def test_bad_bodies_fail_and_store_nothing(creds, token_url, body, reason):
    token_url.route("POST", "/token", body=body, headers={"Content-Type": "application/json"})
    with pytest.raises(ValueError) as info:
        await creds.get_access_token()
    assert str(info.value).startswith("Failed to refresh access token: ")
    assert reason in str(info.value) and info.value.__cause__ is not None
    assert creds._access_token is None and creds._expires_at is None


async def test_a_failure_does_not_block_the_next_call(creds, token_url):
    token_url.route("POST", "/token", status=500, body="down")
    token_url.route("POST", "/token", json={"access_token": "back", "expires_in": 3600})
    with pytest.raises(ValueError):
        await creds.get_access_token()
    assert await creds.get_access_token() == "back"
    assert len(token_url.requests) == 2
    assert not creds._refresh_lock.locked()


async def test_a_silent_endpoint_times_out(creds, token_url, monkeypatch):
    monkeypatch.setattr(credentials, "TOKEN_REFRESH_TIMEOUT", 0.2)
    token_url.route("POST", "/token", json={"access_token": "late", "expires_in": 3600}, delay=5)
    started = time.monotonic()
    with pytest.raises(TimeoutException):
        await creds.get_access_token()
    assert time.monotonic() - started < 2
    assert creds._access_token is None and not creds._refresh_lock.locked()


async def test_nothing_secret_in_any_text(creds, token_url):
    token_url.route("POST", "/token", json={"access_token": "ya29.live-token", "expires_in": 3600})
    await creds.get_access_token()
    texts = [str(creds), repr(creds), str(creds.model_dump()), creds.model_dump_json(),
             str(copy.deepcopy(creds))]
    for text in texts:
        for secret in SECRETS + ("ya29.live-token",):
            assert secret not in text


async def test_copies_get_their_own_unlocked_lock(creds):
    async with creds._refresh_lock:
        waiter = asyncio.ensure_future(creds._refresh_lock.acquire())
        await asyncio.sleep(0)
        for twin in (copy.copy(creds), copy.deepcopy(creds), creds.model_copy(),
                     creds.model_copy(deep=True)):
            assert twin._refresh_lock is not creds._refresh_lock
            assert not twin._refresh_lock.locked()
    await waiter
    creds._refresh_lock.release()


@pytest.mark.parametrize("kwargs", [
    {"client_id": "a", "client_secret": "b"},
    {"client_id": 1, "client_secret": "b", "refresh_token": "c"},
])
def test_construction_is_validated(kwargs):
    with pytest.raises(pydantic.ValidationError):
        OAuthCredentials(**kwargs)


def test_secret_values_are_accepted_wrapped():
    creds = OAuthCredentials(client_id=pydantic.SecretStr("a"), client_secret="b", refresh_token="c")
    assert creds.client_id.get_secret_value() == "a" and creds._access_token is None
