import base64
import json
import time
import urllib.parse
import urllib.request

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from ravu_inference.constants import GOOGLE_SCOPES
from ravu_inference.utils import build_google_auth_params

ONLY_ONE = (
    "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
    "Google Gen AI and service account credentials (file path or dict)for Google Vertex AI."
)


@pytest.fixture(scope="module")
def private_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture
def account(private_key):
    pem = private_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()
    return {
        "type": "service_account", "project_id": "from-file", "private_key_id": "kid-1", "private_key": pem,
        "client_email": "robot@from-file.iam.gserviceaccount.com", "client_id": "1",
        "token_uri": "http://127.0.0.1:9/token",
    }


@pytest.fixture
def account_file(tmp_path, account):
    def write(info=account, name="sa.json"):
        path = tmp_path / name
        path.write_text(info if isinstance(info, str) else json.dumps(info))
        return str(path)

    return write


def test_nothing_given():
    assert build_google_auth_params(None, None, None, None, None) == {}
    assert build_google_auth_params(None, None, None, "p", "loc") == {}


@pytest.mark.parametrize("key", ["", "AIza-key"])
def test_api_key(key):
    assert build_google_auth_params(key, None, None, "p", "us-central1") == {"api_key": key}


@pytest.mark.parametrize(
    "api_key, path, info",
    [("k", "/no/such/file.json", None), ("k", None, {"broken": True}), (None, "/no/such.json", {}), ("", "", {})],
)
def test_more_than_one_source(api_key, path, info):
    with pytest.raises(ValueError) as excinfo:
        build_google_auth_params(api_key, path, info, None, None)
    assert str(excinfo.value) == ONLY_ONE


def _check_service_account(params, project, location):
    from google.oauth2.service_account import Credentials

    assert list(params) == ["vertexai", "credentials", "project", "location"]
    assert params["vertexai"] is True and params["project"] == project and params["location"] == location
    creds = params["credentials"]
    assert isinstance(creds, Credentials)
    assert creds.service_account_email == "robot@from-file.iam.gserviceaccount.com"
    assert list(creds.scopes) == GOOGLE_SCOPES


@pytest.mark.parametrize(
    "has_project, project_id, expected",
    [(True, None, "from-file"), (True, "", "from-file"), (True, "mine", "mine"), (False, None, None), (False, "mine", "mine")],
)
@pytest.mark.parametrize("source", ["file", "mapping"])
def test_service_account(account, account_file, source, has_project, project_id, expected):
    if not has_project:
        del account["project_id"]
    path, info = (account_file(account), None) if source == "file" else (None, account)
    params = build_google_auth_params(None, path, info, project_id, "europe-west4")
    _check_service_account(params, expected, "europe-west4")
    assert build_google_auth_params(None, path, info, project_id, None)["location"] is None


@pytest.mark.parametrize(
    "info, shown",
    [
        ({"type": "authorized_user", "refresh_token": "r", "client_id": "c", "client_secret": "s"},
         "credentials of type 'authorized_user'"),
        ({"type": "external_account", "credential_source": {"executable": {"command": "/bin/touch /tmp/x"}}},
         "credentials of type 'external_account'"),
        ({"type": "impersonated_service_account"}, "credentials of type 'impersonated_service_account'"),
        ({"client_email": "x"}, "no credential type"),
        (["service_account"], "no credential type"),
    ],
)
def test_file_of_another_kind_is_refused(account_file, info, shown):
    path = account_file(info)
    with pytest.raises(ValueError) as excinfo:
        build_google_auth_params(None, path, None, None, None)
    assert str(excinfo.value) == (
        f"The credentials file '{path}' holds {shown}; only service account credentials "
        '("type": "service_account") are accepted.'
    )


def test_unreadable_files(account_file, tmp_path):
    from google.auth.exceptions import DefaultCredentialsError

    missing = str(tmp_path / "missing.json")
    with pytest.raises(DefaultCredentialsError, match=f"^File {missing} was not found.$"):
        build_google_auth_params(None, missing, None, None, None)
    bad = account_file("{not json", name="bad.json")
    with pytest.raises(DefaultCredentialsError, match=f"^File {bad} is not a valid json file.$") as excinfo:
        build_google_auth_params(None, bad, None, None, None)
    assert isinstance(excinfo.value.__cause__, ValueError)
    incomplete = account_file({"type": "service_account"}, name="incomplete.json")
    with pytest.raises(DefaultCredentialsError, match="Failed to load service account credentials from"):
        build_google_auth_params(None, incomplete, None, None, None)


def test_invalid_mapping_passes_google_auth_error_through():
    with pytest.raises(ValueError) as excinfo:
        build_google_auth_params(None, None, {"type": "service_account"}, None, None)
    assert "Failed to load" not in str(excinfo.value)


class UrllibRequest:
    """A google-auth transport over urllib (the library's own transports need extra packages)."""

    def __call__(self, url, method="GET", body=None, headers=None, timeout=None, **kwargs):
        from google.auth.transport import Response

        request = urllib.request.Request(url, data=body, headers=headers or {}, method=method)
        with urllib.request.urlopen(request, timeout=timeout or 10) as reply:
            data = reply.read()
            status, reply_headers = reply.status, dict(reply.headers)

        class Reply(Response):
            @property
            def status(self):
                return status

            @property
            def headers(self):
                return reply_headers

            @property
            def data(self):
                return data

        return Reply()


def _b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def test_token_refresh_against_the_token_endpoint(threaded_server, account, account_file, private_key):
    threaded_server.route("POST", "/token", json={"access_token": "ya29.fake", "expires_in": 3600, "token_type": "Bearer"})
    account["token_uri"] = threaded_server.url + "/token"
    creds = build_google_auth_params(None, account_file(account), None, None, "us-central1")["credentials"]
    creds.refresh(UrllibRequest())
    assert creds.token == "ya29.fake" and creds.valid

    [request] = threaded_server.requests
    form = urllib.parse.parse_qs(request.text())
    assert form["grant_type"] == ["urn:ietf:params:oauth:grant-type:jwt-bearer"]
    header, claims, signature = form["assertion"][0].split(".")
    private_key.public_key().verify(
        _b64url(signature), f"{header}.{claims}".encode(), padding.PKCS1v15(), hashes.SHA256()
    )
    assert json.loads(_b64url(header))["kid"] == "kid-1"
    claims = json.loads(_b64url(claims))
    assert claims["iss"] == account["client_email"]
    assert claims["scope"] == " ".join(GOOGLE_SCOPES) and claims["exp"] > time.time()
