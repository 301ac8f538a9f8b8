"""EMInvokerEmbeddings: any embedding invoker as LangChain `Embeddings`, with URL and
Base64 strings turned into attachments; the URL probe against a local server."""

import asyncio
import base64
import logging
import subprocess
import sys
from urllib.parse import urlsplit

import pytest

from fakes.scripted_em_invoker import Scripted, model_id
from ravu_inference.schema import Attachment, AttachmentType, URLAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")
PNG_B64 = base64.b64encode(PNG).decode()


class Multimodal(Scripted):
    _supported_attachments = {AttachmentType.IMAGE, AttachmentType.DOCUMENT}


@pytest.fixture
def lc():
    from ravu_inference.em_invoker import langchain

    return langchain


def adapter(lc, cls=Multimodal, **kwargs):
    return lc.EMInvokerEmbeddings(em_invoker=cls(model_id()), **kwargs)


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()


def test_package_is_made_on_first_import_with_langchain_core():
    out = run("import sys, ravu_inference.em_invoker as em\n"
              "print('langchain_core' in sys.modules, 'ravu_inference.em_invoker.langchain' in sys.modules)\n"
              "from ravu_inference.em_invoker.langchain import EMInvokerEmbeddings, __all__\n"
              "from ravu_inference.em_invoker.langchain import em_invoker_embeddings as m\n"
              "from langchain_core.embeddings import Embeddings\n"
              "print('langchain_core' in sys.modules, __all__, m.EMInvokerEmbeddings is EMInvokerEmbeddings,"
              " issubclass(EMInvokerEmbeddings, Embeddings))")
    assert out == ["False", "False", "True", "['EMInvokerEmbeddings']", "True", "True"]


def test_missing_langchain_core_names_the_extra():
    code = ("import sys; sys.modules['langchain_core'] = None\n"
            "try:\n    import ravu_inference.em_invoker.langchain\n"
            "except ImportError as e:\n    print(e)")
    out = " ".join(run(code))
    assert "'langchain_core'" in out and "ravu-inference[langchain]" in out


def test_record_fields_and_logger(lc):
    a = adapter(lc)
    assert (a.use_base64, a.use_url) == (False, False)
    assert a._logger.name == "EMInvokerEmbeddings" and "_logger" not in a.model_dump()

    class Mine(lc.EMInvokerEmbeddings):
        pass

    assert Mine(em_invoker=Multimodal(model_id()))._logger.name == "Mine"
    for bad in [{"em_invoker": object()}, {}, {"em_invoker": Multimodal(model_id()), "use_url": "maybe"}]:
        with pytest.raises(ValueError):
            lc.EMInvokerEmbeddings(**bad)


@pytest.mark.parametrize("call, value, message", [
    ("embed_documents", ("a", "b"), "Expected a list of strings, but got tuple"),
    ("embed_documents", "a", "Expected a list of strings, but got str"),
    ("embed_documents", [1, "a", None, None], "Invalid types found: int, NoneType"),
    ("embed_query", ["a"], "Expected a single string input, but got list"),
    ("aembed_documents", [b"x"], "Invalid types found: bytes"),
    ("aembed_query", 3, "Expected a single string input, but got int"),
])
async def test_bad_input_is_refused_before_the_invoker(lc, call, value, message):
    a = adapter(lc)
    with pytest.raises(ValueError, match=message):
        result = getattr(a, call)(value)
        if call.startswith("a"):
            await result
    assert a.em_invoker.calls == []


async def test_plain_strings_reach_invoke_as_the_callers_own_list(lc):
    a = adapter(lc)
    seen = []
    real = a.em_invoker.invoke

    async def invoke(content, **kwargs):
        seen.append((content, kwargs))
        return await real(content, **kwargs)

    a.em_invoker.invoke = invoke
    texts = ["one", "two"]
    assert await a.aembed_documents(texts, hyperparameters={"dim": 2}) == [[0.0, 0.5], [1.0, 1.5]]
    assert await a.aembed_query("q") == [0.0, 0.5]
    empty = []
    assert await a.aembed_documents(empty) == []
    assert seen[0][0] is texts and seen[0][1] == {"hyperparameters": {"dim": 2}}
    assert seen[1][0] == ["q"] and seen[2][0] is empty
    assert a.em_invoker.calls[0][1] == {"dim": 2}  # replaces the defaults for that call


def test_blocking_forms_run_the_invocation(lc):
    a = adapter(lc)
    assert a.embed_documents(["a", "b"], hyperparameters={"k": 1}) == [[0.0, 0.5], [1.0, 1.5]]
    assert a.embed_query("a") == [0.0, 0.5]
    assert [c[1] for c in a.em_invoker.calls] == [{"k": 1}, {}]
    with pytest.raises(TypeError):
        a.embed_query("a", unknown=1)  # refused by invoke itself


@pytest.mark.parametrize("text, kind", [
    (PNG_B64, "image/png"),
    (base64.b64encode(b"just some plain text here").decode(), None),
    ("abcd", None),  # valid Base64 of bytes that are no media
    ("https://example.com/a.png", None),  # the colon is outside the alphabet
    ("not base64 at all!", None),
])
@pytest.mark.parametrize("blocking", [True, False])
async def test_base64_media_becomes_an_attachment(lc, text, kind, blocking):
    a = adapter(lc, use_base64=True)
    prepared = a._prepare_inputs([text]) if blocking else await a._aprepare_inputs([text])
    (item,) = prepared
    if kind is None:
        assert item is text
    else:
        assert type(item) is Attachment and item.mime_type == kind and item.data == PNG


async def test_base64_image_refused_by_a_text_only_invoker(lc):
    a = adapter(lc, cls=Scripted, use_base64=True)
    with pytest.raises(ValueError, match="does not support attachments"):
        await a.aembed_query(PNG_B64)


# --- URLs, against a local server ----------------------------------------------------


@pytest.fixture
def local_checks(monkeypatch, lc):
    """The URL checks pass for the local server (the real check refuses loopback)."""
    from ravu_core.utils import is_valid_url
    from ravu_inference.schema.attachment import async_namespace, url_attachment

    def allow_local(url):
        return isinstance(url, str) and urlsplit(url).hostname == "127.0.0.1" or is_valid_url(url)

    for module in (url_attachment, async_namespace, lc.em_invoker_embeddings):
        monkeypatch.setattr(module, "is_valid_url", allow_local)
    return url_attachment


@pytest.fixture
def server(threaded_server, local_checks, monkeypatch):
    from ravu_inference.schema.attachment import attachment

    monkeypatch.setattr(attachment, "_allowed_peers", frozenset({f"127.0.0.1:{threaded_server.port}"}))
    return threaded_server


@pytest.mark.parametrize("blocking", [True, False])
async def test_urls_become_url_attachments_in_order(lc, server, blocking):
    for i in range(10):
        server.route("HEAD", f"/f{i}", headers={"Content-Type": "image/png" if i % 2 else "application/pdf"})
    urls = [f"{server.url}/f{i}" for i in range(10)]
    a = adapter(lc, use_url=True, use_base64=True)
    texts = urls[:5] + ["plain words", PNG_B64] + urls[5:]
    prepared = a._prepare_inputs(texts) if blocking else await a._aprepare_inputs(texts)
    assert prepared[5] == "plain words" and type(prepared[6]) is Attachment
    got = prepared[:5] + prepared[7:]
    assert all(type(x) is URLAttachment for x in got)
    assert [x.url for x in got] == urls
    assert [x.mime_type for x in got] == ["image/png" if i % 2 else "application/pdf" for i in range(10)]


async def test_query_url_reaches_invoke_as_a_url_attachment(lc, server):
    server.route("HEAD", "/a.png", headers={"Content-Type": "image/png"})
    a = adapter(lc, use_url=True)
    assert await a.aembed_query(server.url + "/a.png") == [0.0, 0.5]
    assert a.embed_query(server.url + "/a.png") == [0.0, 0.5]
    for (content, _) in a.em_invoker.calls:
        (item,) = content
        assert type(item) is URLAttachment and item.mime_type == "image/png"


@pytest.mark.parametrize("blocking", [True, False])
async def test_failed_probe_keeps_the_text_and_logs_it_redacted(lc, server, caplog, blocking):
    server.route("HEAD", "/gone", status=404)
    server.route("GET", "/gone", status=404)
    url = server.url.replace("http://", "http://user:pw@") + "/gone?sig=secret#frag"
    a = adapter(lc, use_url=True, use_base64=True)
    caplog.set_level(logging.INFO, logger="EMInvokerEmbeddings")
    prepared = a._prepare_inputs([url]) if blocking else await a._aprepare_inputs([url])
    assert prepared == [url]
    (line,) = [r for r in caplog.records if r.name == "EMInvokerEmbeddings"]
    assert line.levelno == logging.INFO
    message = line.getMessage()
    assert message.startswith("Failed to convert `") and "` to URLAttachment. Convert to plain text. Error: " in message
    assert "pw" not in message and "sig=secret" not in message and "frag" not in message


@pytest.mark.parametrize("blocking", [True, False])
async def test_probe_refuses_a_local_peer(lc, threaded_server, local_checks, caplog, blocking):
    """The URL check is stubbed to pass, but the probe's peer policy still refuses the
    loopback address: nothing reaches the server and the string stays text."""
    threaded_server.route("HEAD", "/a.png", headers={"Content-Type": "image/png"})
    url = threaded_server.url + "/a.png"
    a = adapter(lc, use_url=True)
    caplog.set_level(logging.INFO, logger="EMInvokerEmbeddings")
    prepared = a._prepare_inputs([url]) if blocking else await a._aprepare_inputs([url])
    assert prepared == [url] and threaded_server.requests == []
    (line,) = [r.getMessage() for r in caplog.records if r.name == "EMInvokerEmbeddings"]
    assert "Invalid or unsafe URL" in line


def test_invalid_url_is_not_probed(lc, monkeypatch):
    a = adapter(lc, use_url=True)
    monkeypatch.setattr(lc.em_invoker_embeddings, "URLAttachment", lambda **kw: pytest.fail("no probe expected"))
    assert a._prepare_inputs(["http://localhost/x", "ftp://example.com/x"]) == [
        "http://localhost/x", "ftp://example.com/x"]


async def test_async_probes_run_off_the_loop_eight_at_most(lc, server):
    from aiohttp import web

    in_flight = [0, 0]  # now, most

    async def slow(request, recorded):
        in_flight[0] += 1
        in_flight[1] = max(in_flight)
        await asyncio.sleep(0.05)
        in_flight[0] -= 1
        return web.Response(headers={"Content-Type": "image/png"})

    urls = [f"{server.url}/p{i}" for i in range(20)]
    for i in range(20):
        server.route("HEAD", f"/p{i}", handler=slow)
    ticks = []

    async def ticker():  # the loop stays free while the probes wait
        while True:
            ticks.append(None)
            await asyncio.sleep(0.01)

    beat = asyncio.ensure_future(ticker())
    prepared = await adapter(lc, use_url=True)._aprepare_inputs(urls)
    beat.cancel()
    assert [x.url for x in prepared] == urls
    assert 1 < in_flight[1] <= 8 and len(ticks) > 5
