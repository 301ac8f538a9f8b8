"""A private certificate authority trusted through SSL_CERT_FILE or SSL_CERT_DIR, as httpx
trusts one, by every transport: libcurl over HTTP/1.1 and HTTP/2, our gRPC connections and
the websocket client. The variable named replaces the system's store (SSL_CERT_FILE wins
over SSL_CERT_DIR, and neither adds to the other); it is read when a client is made; a
path that cannot serve is a clear error naming its variable."""

import asyncio
import datetime
import ipaddress
import json
import ssl
import subprocess
from types import SimpleNamespace

import grpc
import httpx
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from fakes import xai_grpc as fx
from fakes.h2_server import H2Server
from ravu_inference import _http as http
from ravu_inference._providers import xai
from ravu_inference._providers.xai import chat as xchat
from ravu_inference._websocket import connect

VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "REQUESTS_CA_BUNDLE",
             "CURL_CA_BUNDLE", "grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
             "ALL_PROXY", "no_proxy", "NO_PROXY")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """Neither trust variables nor proxies from the machine."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _authority(name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(name)).issuer_name(_name(name))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _hashed_folder(folder, cert):
    """A folder holding `cert` under its subject hash, as `openssl rehash` names it."""
    folder.mkdir()
    (folder / "ca.pem").write_bytes(_pem(cert))
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    assert any(p.name.endswith(".0") for p in folder.iterdir())
    return folder


@pytest.fixture(scope="session")
def private_ca(tmp_path_factory):
    """A private CA (as a PEM file and as a hashed folder) and a server certificate it
    issued for 127.0.0.1 and localhost; and a second CA that issued nothing used here."""
    d = tmp_path_factory.mktemp("private_ca")
    ca_key, ca = _authority("Private Test CA")
    _, stranger = _authority("Stranger Test CA")
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    (d / "server.pem").write_bytes(_pem(cert))
    (d / "server.key").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    (d / "ca.pem").write_bytes(_pem(ca))
    (d / "stranger.pem").write_bytes(_pem(stranger))
    (d / "garbage.pem").write_text("not a certificate\n")
    return SimpleNamespace(cert=d / "server.pem", key=d / "server.key", ca_file=d / "ca.pem",
                           ca_dir=_hashed_folder(d / "ca_dir", ca), stranger_file=d / "stranger.pem",
                           stranger_dir=_hashed_folder(d / "stranger_dir", stranger), garbage=d / "garbage.pem",
                           missing=d / "missing.pem")


# Each transport: a server with the private CA's certificate, and one call to it that
# returns what the server answered or raises the transport's own TLS failure.

class HTTP:
    refused = http.TLSError

    def __init__(self, version):
        self.version = version

    async def __aenter__(self):
        self.server = await H2Server(self.ca.cert, self.ca.key).start()
        self.server.route("GET", "/hello", body="hello")
        return self

    async def __aexit__(self, *exc):
        await self.server.stop()

    def client(self):
        return http.AsyncClient(http2=self.version == "2")

    async def call(self, client=None):
        async with client or self.client() as c:
            text = (await c.request("GET", self.server.url + "/hello")).text
        assert self.server.requests[-1].http_version == self.version
        return text


class GRPC:
    refused = xai.AioRpcError

    async def __aenter__(self):
        credentials = grpc.ssl_server_credentials([(self.ca.key.read_bytes(), self.ca.cert.read_bytes())])
        self.server = await fx.FakeXAI().start(credentials=credentials)
        return self

    async def __aexit__(self, *exc):
        await self.server.stop()

    async def call(self):
        self.server.script("GetCompletion", fx.Reply([fx.completion("hello")]))
        async with xai.AsyncClient(api_key="sk-test", api_host=f"127.0.0.1:{self.server.port}", timeout=5) as c:
            return (await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()).content


class Websocket:
    refused = ssl.SSLError

    async def __aenter__(self):
        import websockets

        async def hello(ws):
            await ws.send("hello")

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca.cert, self.ca.key)
        self.server = await websockets.serve(hello, "127.0.0.1", 0, ssl=context)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def call(self):
        async with connect(f"wss://127.0.0.1:{self.port}/") as ws:
            return await ws.recv()


TRANSPORTS = {"http/1.1": lambda: HTTP("1.1"), "http/2": lambda: HTTP("2"), "grpc": GRPC, "websocket": Websocket}


@pytest.fixture(params=TRANSPORTS)
async def transport(request, private_ca):
    t = TRANSPORTS[request.param]()
    t.ca = private_ca
    async with t:
        yield t


def _set(monkeypatch, ca, settings):
    for name, what in settings.items():
        monkeypatch.setenv(name, "" if what == "" else str(getattr(ca, what)))


async def _refusal(t):
    with pytest.raises(t.refused) as e:
        await t.call()
    if isinstance(t, GRPC):
        assert e.value.code() == xai.StatusCode.UNAVAILABLE
    return str(e.value.details() if isinstance(t, GRPC) else e.value)


@pytest.mark.parametrize("settings, trusted", [
    ({}, False),
    ({"SSL_CERT_FILE": "ca_file"}, True),
    ({"SSL_CERT_DIR": "ca_dir"}, True),
    # One variable replaces the store: the file is the whole of it, the folder unread.
    ({"SSL_CERT_FILE": "stranger_file", "SSL_CERT_DIR": "ca_dir"}, False),
    ({"SSL_CERT_FILE": "ca_file", "SSL_CERT_DIR": "stranger_dir"}, True),
    ({"SSL_CERT_DIR": "stranger_dir"}, False),
    ({"SSL_CERT_FILE": "", "SSL_CERT_DIR": "ca_dir"}, True),  # set but empty: unset
    # Variables of other tools, which httpx does not read either.
    ({"REQUESTS_CA_BUNDLE": "ca_file", "CURL_CA_BUNDLE": "ca_file"}, False),
])
async def test01_a_private_ca_is_trusted_through_the_variables_as_httpx_trusts_it(
        transport, private_ca, clean_environment, settings, trusted):
    _set(clean_environment, private_ca, settings)
    if trusted:
        assert await transport.call() == "hello"
    else:
        assert "unable to get local issuer certificate" in await _refusal(transport)
    if isinstance(transport, HTTP) and transport.version == "1.1":  # httpx, the oracle, agrees
        async with httpx.AsyncClient() as oracle:
            if trusted:
                assert (await oracle.get(transport.server.url + "/hello")).text == "hello"
            else:
                with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
                    await oracle.get(transport.server.url + "/hello")


@pytest.mark.parametrize("variable, what, problem", [
    ("SSL_CERT_FILE", "missing", "SSL_CERT_FILE names {path}, which cannot be read: No such file or directory"),
    ("SSL_CERT_FILE", "ca_dir", "SSL_CERT_FILE names {path}, which is a folder, not a file"),
    ("SSL_CERT_DIR", "missing", "SSL_CERT_DIR names {path}, which cannot be read: No such file or directory"),
    ("SSL_CERT_DIR", "ca_file", "SSL_CERT_DIR names {path}, which is not a folder"),
])
async def test02_a_variable_naming_what_cannot_serve_fails_naming_it(
        transport, private_ca, clean_environment, variable, what, problem):
    path = getattr(private_ca, what)
    clean_environment.setenv(variable, str(path))
    assert problem.format(path=path) in await _refusal(transport)


async def test03_a_file_without_certificates_refuses_every_peer(transport, private_ca, clean_environment):
    clean_environment.setenv("SSL_CERT_FILE", str(private_ca.garbage))
    await _refusal(transport)


async def test04_the_variables_are_read_when_a_client_is_made(private_ca, clean_environment):
    t = HTTP("2")
    t.ca = private_ca
    async with t:
        before = t.client()
        clean_environment.setenv("SSL_CERT_FILE", str(private_ca.ca_file))
        trusting = t.client()
        clean_environment.delenv("SSL_CERT_FILE")
        with pytest.raises(http.TLSError):
            await t.call(before)
        assert await t.call(trusting) == "hello"
        with pytest.raises(http.TLSError):
            await t.call()


async def test05_an_unverified_client_reads_no_variable(private_ca, clean_environment):
    clean_environment.setenv("SSL_CERT_FILE", str(private_ca.missing))
    t = HTTP("1.1")
    t.ca = private_ca
    async with t:
        assert await t.call(http.AsyncClient(http2=False, verify=False)) == "hello"


async def test06_the_blocking_client_trusts_the_same(private_ca, clean_environment, fake_server):
    t = HTTP("1.1")
    t.ca = private_ca

    def fetch(url):
        with http.Client(http2=False) as c:
            return c.request("GET", url).text

    async with t:
        with pytest.raises(http.TLSError, match="unable to get local issuer certificate"):
            await asyncio.to_thread(fetch, t.server.url + "/hello")
        clean_environment.setenv("SSL_CERT_FILE", str(private_ca.ca_file))
        assert await asyncio.to_thread(fetch, t.server.url + "/hello") == "hello"
    # A store that cannot serve fails TLS requests only: plain HTTP never reads it.
    clean_environment.setenv("SSL_CERT_FILE", str(private_ca.missing))
    fake_server.route("GET", "/plain", body="plain")
    assert await asyncio.to_thread(fetch, fake_server.url + "/plain") == "plain"
    with pytest.raises(http.TLSError, match="SSL_CERT_FILE names"):
        await asyncio.to_thread(fetch, "https://127.0.0.1:1/")


@pytest.mark.parametrize("lifecycle", ["ephemeral", "persistent"])
async def test07_an_invoker_reaches_a_gateway_behind_a_private_ca(private_ca, clean_environment, lifecycle):
    # The provider clients' transport is made per client: a kept one reads the variables
    # when it is made, one per call at each call.
    from fakes.openai_chat_completions import reply
    from ravu_core import RetryConfig
    from ravu_inference.exceptions import BaseInvokerError
    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker
    from ravu_inference.schema import ClientConfig

    t = HTTP("2")
    t.ca = private_ca
    async with t:
        t.server.route("POST", "/v1/chat/completions", body=json.dumps(reply({"content": "hello"})),
                       headers=[("content-type", "application/json")])

        def invoker():
            return OpenAIChatCompletionsLMInvoker("gpt-test", api_key="sk-test", base_url=t.server.url + "/v1",
                                                  retry_config=RetryConfig(max_retries=0),
                                                  client_config=ClientConfig(lifecycle=lifecycle))

        refused = invoker()
        with pytest.raises(BaseInvokerError, match="unable to get local issuer certificate"):
            await refused.invoke("hi")
        clean_environment.setenv("SSL_CERT_FILE", str(private_ca.ca_file))
        assert (await invoker().invoke("hi")).text == "hello"
        if lifecycle == "ephemeral":
            assert (await refused.invoke("hi")).text == "hello"
        else:  # as a kept httpx client: what it trusted when made
            with pytest.raises(BaseInvokerError, match="unable to get local issuer certificate"):
                await refused.invoke("hi")
