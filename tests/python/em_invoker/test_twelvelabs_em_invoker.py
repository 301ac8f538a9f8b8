"""TwelveLabsEMInvoker against a fake TwelveLabs API: single items, mixed text-and-image
tuples and video tasks."""

import asyncio
import base64
import logging

import pytest

from fakes.embeddings import PNG_BYTES, attachment
from fakes.twelvelabs import TwelveLabsFake, vector_of, video_segments
from ravu_inference.em_invoker import TwelveLabsEMInvoker
from ravu_inference.em_invoker.schema import twelvelabs as schema
from ravu_inference.em_invoker.twelvelabs_em_invoker import MIX_MODALITY_MODELS, VIDEO_EMBEDDING_PARAMS
from ravu_inference.em_invoker.vector_fuser.vector_fuser import BaseVectorFuser
from ravu_inference.exceptions import (
    ContextOverflowError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderRateLimitError,
)
from ravu_inference.schema import URLAttachment

PNG = attachment(PNG_BYTES, "image/png")
PNG2 = attachment(PNG_BYTES + b"\1", "image/png")
MP4 = attachment(b"\0\0\0\x18ftypmp42", "video/mp4")
MP3 = attachment(b"ID3\3\0\0\0\0\0\0", "audio/mpeg")
VIDEO_URL = URLAttachment(url="https://x/clip.mp4", mime_type="video/mp4")
FAST = {"wait_for_done_params": {"sleep_interval": 0.01}}


@pytest.fixture
def tl(fake_server):
    fake = TwelveLabsFake(fake_server)

    def build(model="marengo3.0", **kwargs):
        kwargs.setdefault("api_key", "tl-key")
        kwargs.setdefault("model_kwargs", {"base_url": fake_server.url})
        return TwelveLabsEMInvoker(model, **kwargs)

    build.fake = fake
    return build


def parts(request):
    return [(p.name, p.filename, p.content_type, p.data) for p in request.parts]


def cause(error):
    """(type name, text) of the error raised inside the provider call, as the translated one keeps it."""
    return error.debug_info["error_type"], error.debug_info["original_message"]


class Recording(BaseVectorFuser):
    def __init__(self):
        super().__init__()
        self.calls = []

    async def _fuse(self, vectors):
        self.calls.append(vectors)
        return [sum(v) for v in zip(*vectors)]


def test_vocabulary():
    assert (schema.Key.INPUT_KEY, schema.Key.INPUT_TYPE, schema.InputType.TEXT, schema.OutputType.TEXT_EMBEDDING) == (
        "input_key", "input_type", "text", "text_embedding")
    assert schema.Key.MULTI_INPUT == schema.InputType.MULTI_INPUT == "multi_input"
    assert "video" + schema.InputType.URL_SUFFIX == schema.InputType.VIDEO_URL
    assert type(schema.TaskStatus.READY) is str and schema.TaskStatus.__bases__ == (object,)
    assert VIDEO_EMBEDDING_PARAMS == {"video_embed_create_params", "video_embed_retrieve_params",
                                      "video_embedding_options", "wait_for_done_params"}
    assert MIX_MODALITY_MODELS == {"marengo3.0"}


async def test_items_in_order_one_request_each(fake_server, tl):
    em = tl()
    url_audio = URLAttachment(url="https://x/a.mp3", mime_type="audio/mpeg")
    vectors = await em.invoke(["hello", PNG, MP3, url_audio, "a longer text"])
    assert vectors == [vector_of("hello"), vector_of(PNG_BYTES), vector_of(MP3.data),
                       vector_of("https://x/a.mp3"), vector_of("a longer text")]
    requests = sorted(fake_server.requests, key=lambda r: r.parts[1].data)
    assert all(r.path == "/embed" and r.headers["x-api-key"] == "tl-key" for r in requests)
    sent = {r.parts[1].name: parts(r) for r in requests}
    assert sent["image_file"] == [("model_name", None, "", b"marengo3.0"),
                                  ("image_file", "upload", "application/octet-stream", PNG_BYTES)]
    assert sent["audio_url"][1] == ("audio_url", None, "", b"https://x/a.mp3")
    assert await em.invoke("x") == vector_of("x")


async def test_first_segment_and_empty_replies(fake_server, tl):
    em = tl()
    tl.fake.answer("POST", "/embed", json={"audio_embedding": {"segments": [{"float": [1.0]}, {"float": [2.0]}]}})
    assert await em.invoke(MP3) == [1.0]
    tl.fake.answer("POST", "/embed", json={"text_embedding": {"segments": [{"float": []}]}})
    assert await em.invoke("a") == []  # the segment's vector as the service gave it
    for reply, message in [({"text_embedding": {"segments": [], "error_message": "text too weird"}}, "text too weird"),
                           ({"text_embedding": {"segments": []}}, "TwelveLabs returned no embedding."),
                           ({"text_embedding": {"error_message": "text too weird"}}, "text too weird")]:
        tl.fake.answer("POST", "/embed", json=reply)
        with pytest.raises(InvokerRuntimeError) as failed:
            await em.invoke("a")
        assert cause(failed.value) == ("RuntimeError", message)


# A reply that is not the service's (no holder of the item's vectors, a list that is none, a
# vector that is no list of numbers) is the provider's fault, named, whatever the road.
@pytest.mark.parametrize("path, item, reply, message", [
    ("/embed", "a", {"model_name": "marengo3.0"}, "holds no `text_embedding.segments`"),
    ("/embed", "a", {"text_embedding": 1.5}, "holds no `text_embedding.segments`"),
    ("/embed", "a", {"text_embedding": {"segments": {"float": [1.0]}}}, "holds no `text_embedding.segments`"),
    ("/embed", "a", {"text_embedding": {"segments": [{"float": None}]}}, "its `float` is null"),
    ("/embed", "a", {"text_embedding": {"segments": [{"float": "oops"}]}}, "its `float` is a text"),
    ("/embed", "a", {"text_embedding": {"segments": [{"float": [1.0, "x"]}]}}, "a text at position 1"),
    ("/embed", "a", {"text_embedding": {"segments": ["x"]}}, "item 0 of `text_embedding.segments`: it is a text"),
    ("/embed", "a", {"text_embedding": {"segments": [], "error_message": 5}},
     "holds a number at `text_embedding.error_message`, where a text belongs"),
    ("/embed-v2", ("a", PNG), {"data": [], "error_message": ["no"]}, "holds a list at `error_message`"),
    ("/embed-v2", ("a", PNG), {"data": [None]}, "item 0 of `data`: it is null"),
    ("/embed-v2", ("a", PNG), {"data": 1.5}, "holds no `data`"),
    ("/embed-v2", ("a", PNG), {"data": [{"embedding": None}]}, "its `embedding` is null"),
    ("/embed-v2", ("a", PNG), {"data": [{"embedding": "oops"}]}, "its `embedding` is a text"),
    ("/embed-v2", ("a", PNG), {"data": [{"embedding": [None]}]}, "null at position 0"),
])
async def test_reply_without_a_vector(fake_server, tl, path, item, reply, message):
    tl.fake.answer("POST", path, json=reply)
    with pytest.raises(ProviderInternalError, match=message):
        await tl().invoke(item)


async def test_self_containing_hyperparameter_is_refused(fake_server, tl):
    loop = []
    loop.append(loop)
    with pytest.raises(Exception) as failed:
        await tl().invoke("x", hyperparameters={"audio_start_offset_sec": loop})
    assert isinstance(failed.value, RecursionError) or cause(failed.value)[0] == "RecursionError"
    assert fake_server.requests == []


async def test_construction(fake_server, tl, monkeypatch, caplog):
    monkeypatch.setenv("TWELVELABS_API_KEY", "from-env")
    kwargs = {"base_url": fake_server.url, "timeout": 5}
    em = tl(api_key="", model_kwargs=kwargs, retry_config={"timeout": 60})
    assert kwargs == {"base_url": fake_server.url, "timeout": 5} and em.client.timeout == 60
    await em.invoke("a")
    assert fake_server.requests[-1].headers["x-api-key"] == "from-env"
    assert (em._mix_modalities, tl("other")._mix_modalities, tl("Marengo3.0")._mix_modalities) == (True, False, False)
    assert em._supported_attachments == {"audio", "image", "video"}
    with caplog.at_level(logging.WARNING):
        tl(client_config={})
    assert "client_config is not supported by 'TwelveLabsEMInvoker'. Ignoring client_config." in caplog.text
    with pytest.raises(TypeError, match="api_key"):
        tl(model_kwargs={"api_key": "x"})
    monkeypatch.delenv("TWELVELABS_API_KEY")
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `TWELVELABS_API_KEY` environment"):
        TwelveLabsEMInvoker("marengo3.0")


async def test_tuple_of_texts_is_one_text(fake_server, tl, caplog):
    with caplog.at_level(logging.WARNING):
        assert await tl().invoke([("first", "second"), ()]) == [vector_of("first\nsecond"), vector_of("")]
    assert caplog.text.count("Tuple of text content provided, embedding as single modality.") == 2
    assert sorted(parts(r)[1][3] for r in fake_server.requests) == [b"", b"first\nsecond"]


@pytest.mark.parametrize(
    "item, input_text, sources",
    [
        ((PNG, "a", PNG2, "b"), "a\nb", [("base64_string", PNG_BYTES), ("base64_string", PNG2.data)]),
        ((URLAttachment(url="https://x/i.png", mime_type="image/png"), PNG), None,
         [("url", "https://x/i.png"), ("base64_string", PNG_BYTES)]),
    ],
)
async def test_mixed_request(fake_server, tl, item, input_text, sources):
    vector = await tl().invoke(item)
    request = fake_server.requests[-1]
    body = request.json()
    assert request.path == "/embed-v2" and len(fake_server.requests) == 1
    expected = [{"media_type": "image", k: base64.b64encode(v).decode() if k == "base64_string" else v}
                for k, v in sources]
    assert body == {"model_name": "marengo3.0", "input_type": "multi_input",
                    "multi_input": {"input_text": input_text, "media_sources": expected}}
    assert vector == vector_of(__import__("json").dumps(body["multi_input"], sort_keys=True))


async def test_mixed_refusals_and_fusion(fake_server, tl):
    with pytest.raises(InvokerRuntimeError) as failed:
        await tl().invoke([("a", MP4)])
    assert cause(failed.value) == ("ValueError", "Unsupported attachment type in mix modality input: video/mp4. "
                                                 "Only text and image are supported.")
    with pytest.raises(ValueError, match="does not support mixed modalities"):
        await tl("other").invoke([("a", PNG)])
    assert fake_server.requests == []
    fuser = Recording()
    assert await tl(vector_fuser=fuser).invoke(("a", PNG)) == [a + b for a, b in zip(vector_of("a"), vector_of(PNG_BYTES))]
    assert len(fuser.calls) == 1 and {r.path for r in fake_server.requests} == {"/embed"}


async def test_hyperparameters(fake_server, tl):
    em = tl()
    await em.invoke(MP3, hyperparameters={"audio_start_offset_sec": 1.5, **FAST, "video_embed_create_params": {"x": 1}})
    assert [p[0] for p in parts(fake_server.requests[-1])] == ["model_name", "audio_start_offset_sec", "audio_file"]
    assert parts(fake_server.requests[-1])[1] == ("audio_start_offset_sec", None, "", b"1.5")
    count = len(fake_server.requests)
    for hyperparameters in ({"model_name": "m"}, {"text": "other"}):
        with pytest.raises(InvokerRuntimeError) as failed:
            await em.invoke("a", hyperparameters=hyperparameters)
        kind, text = cause(failed.value)
        assert kind == "TypeError" and "got multiple values for keyword argument" in text
    assert len(fake_server.requests) == count


async def test_failing_item_fails_the_call_and_a_retry_sends_all(fake_server, tl):
    async def embed(request, recorded):
        from aiohttp import web

        if recorded.parts[1].data == b"bad":
            return web.json_response({"message": "boom"}, status=500)
        await asyncio.sleep(0.05)
        return web.json_response({"text_embedding": {"segments": [{"float": [1.0]}]}})

    tl.fake.answer("POST", "/embed", handler=embed)
    with pytest.raises(ProviderInternalError):
        await tl(retry_config={"max_retries": 1, "base_delay": 0.01}).invoke(["a", "bad", "c"])
    sent = [r.parts[1].data for r in fake_server.requests]
    assert sent.count(b"bad") == 2 and sent.count(b"a") == 2 and sent.count(b"c") == 2


@pytest.mark.parametrize(
    "status, body, error",
    [
        (401, {"code": "api_key_invalid", "message": "The API key is invalid."}, ProviderAuthError),
        (404, {"code": "not_found", "message": "No such model."}, ModelNotFoundError),
        (429, {"code": "too_many_requests", "message": "Slow down."}, ProviderRateLimitError),
        (500, {"message": "Internal error."}, ProviderInternalError),
        (400, {"code": "parameter_invalid", "message": "The text token length should be less than 77."},
         ContextOverflowError),
    ],
)
async def test_errors_classified(fake_server, tl, status, body, error):
    tl.fake.answer("POST", "/embed", status=status, json=body)
    with pytest.raises(error):
        await tl().invoke("a")


async def test_release_closes_the_client(fake_server, tl):
    em = tl()
    await em.release_resources()
    assert em.client.is_closed()
    with pytest.raises(InvokerRuntimeError) as failed:
        await em.invoke("a")
    assert "closed" in cause(failed.value)[1] and fake_server.requests == []


# Video tasks.


async def test_video_road_and_its_log_lines(fake_server, tl, caplog):
    tl.fake.statuses = ["processing", "processing", "ready"]
    tl.fake.segments = video_segments([1.0, 2.0, 3.0], [3.0, 4.0, 5.0], [5.0, 6.0, 7.0], clip=2)
    em = tl(vector_fuser="average")
    with caplog.at_level(logging.INFO, logger="TwelveLabsEMInvoker"):
        assert await em.invoke(VIDEO_URL, hyperparameters={**FAST, "text": "not for videos"}) == [3.0, 4.0, 5.0]
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Video")]
    assert lines == ["Video embedding task created with ID: task-1",
                     "Video embedding task status: processing for task: task-1",
                     "Video embedding task status: processing for task: task-1",
                     "Video embedding task status: ready for task: task-1",
                     "Video embedding task completed with ID: task-1"]
    create = fake_server.requests[0]
    assert parts(create) == [("model_name", None, "", b"marengo3.0"), ("video_url", None, "", b"https://x/clip.mp4"),
                             ("video_embedding_scope", None, "", b"video"), ("video_embedding_scope", None, "", b"clip")]
    assert tl.fake.paths() == ["/embed/tasks"] + ["/embed/tasks/task-1/status"] * 3 + ["/embed/tasks/task-1"]


async def test_inline_video_and_task_parameters(fake_server, tl):
    fuser = Recording()
    tl.fake.segments = video_segments([1.0, 2.0], clip=3)
    params = {**FAST, "video_embed_create_params": {"video_clip_length": 6},
              "video_embed_retrieve_params": {"embedding_option": ["visual", "audio"]}}
    assert await tl(vector_fuser=fuser).invoke(MP4, hyperparameters=params) == [1.0, 2.0]
    assert fuser.calls == []  # one "video" segment is returned as it is
    create = parts(fake_server.requests[0])
    assert ("video_clip_length", None, "", b"6") in create
    assert ("video_file", "upload", "application/octet-stream", MP4.data) in create
    assert fake_server.requests[-1].query.getall("embedding_option") == ["visual", "audio"]


@pytest.mark.parametrize(
    "segments, message",
    [
        ([{"float": None, "embedding_scope": "video"}, {"float": [1.0], "embedding_scope": "clip"}],
         "No video segments found in video embedding response."),
        (None, "No video segments found in video embedding response."),
    ],
)
async def test_video_without_usable_segments(fake_server, tl, segments, message):
    tl.fake.segments = segments
    with pytest.raises(InvokerRuntimeError) as failed:
        await tl(vector_fuser="sum").invoke(VIDEO_URL, hyperparameters=FAST)
    assert cause(failed.value) == ("ValueError", message)


async def test_video_refusals_send_nothing(fake_server, tl):
    with pytest.raises(InvokerRuntimeError) as failed:
        await tl().invoke(VIDEO_URL)
    assert cause(failed.value) == ("ValueError", "Vector fuser is required to process video embedding.")
    with pytest.raises(InvokerRuntimeError) as failed:
        await tl(vector_fuser="sum").invoke(
            MP4, hyperparameters={"video_embed_create_params": {"video_embedding_scope": ["clip"]}})
    assert cause(failed.value)[0] == "TypeError"
    assert fake_server.requests == []


async def test_failed_task_is_not_reused(fake_server, tl):
    tl.fake.statuses = ["failed"]
    em = tl(vector_fuser="sum", retry_config={"max_retries": 1, "base_delay": 0.01})
    with pytest.raises(InvokerRuntimeError) as failed:
        await em.invoke(VIDEO_URL, hyperparameters=FAST)
    assert cause(failed.value) == ("RuntimeError", "Video embedding task failed with ID: task-2")
    assert tl.fake.tasks == ["task-1", "task-2"]


async def test_retry_reuses_the_task_of_the_call(fake_server, tl):
    tl.fake.statuses = ["processing", "ready"]
    em = tl(vector_fuser="sum", retry_config={"max_retries": 2, "base_delay": 0.01})
    tl.fake.answer("POST", "/embed", status=500, json={"message": "down"})  # the text fails once
    fake_server.route("POST", "/embed", handler=tl.fake._embed)
    assert await em.invoke(["a", VIDEO_URL], hyperparameters=FAST) == [vector_of("a"), [1.0, 2.0, 3.0]]
    assert tl.fake.tasks == ["task-1"]
    await em.invoke([VIDEO_URL], hyperparameters=FAST)
    assert tl.fake.tasks == ["task-1", "task-2"]  # a new call pays for a new task


async def test_cancelled_call_stops_polling(fake_server, tl):
    tl.fake.statuses = ["processing"]
    em = tl(vector_fuser="sum")
    call = asyncio.ensure_future(em.invoke(VIDEO_URL, hyperparameters={"wait_for_done_params": {"sleep_interval": 0.02}}))
    await asyncio.sleep(0.15)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await asyncio.sleep(0.1)  # a status request sent before the cancel may reach the server late
    polled = len(tl.fake.paths())
    assert polled > 2
    await asyncio.sleep(0.2)  # ten polling intervals
    assert len(tl.fake.paths()) == polled


async def test_video_wait_bounded_by_the_time_limit(fake_server, tl):
    tl.fake.statuses = ["processing"]
    with pytest.raises(TimeoutError):
        await tl(vector_fuser="sum", retry_config={"timeout": 0.2}).invoke(
            VIDEO_URL, hyperparameters={"wait_for_done_params": {"sleep_interval": 0.02}})
    # Without a time limit the wait has a bound of its own, which the caller may set.
    with pytest.raises(InvokerRuntimeError) as failed:
        await tl(vector_fuser="sum", retry_config={"timeout": None}).invoke(
            VIDEO_URL, hyperparameters={"wait_for_done_params": {"sleep_interval": 0.02, "max_wait": 0.1}})
    assert cause(failed.value) == ("TimeoutError", "The task task-2 was not done after 0.1 seconds.")


async def test_hooks_replaced_by_a_subclass(fake_server, tl):
    class Custom(TwelveLabsEMInvoker):
        async def _parse_video_embedding(self, embeddings):
            return [float(len(embeddings.video_embedding.segments))]

        async def _invoke_single_content(self, content, hyperparameters):
            if content == "skip":
                return [0.0]
            return await super()._invoke_single_content(content, hyperparameters)

    em = Custom("marengo3.0", api_key="k", model_kwargs={"base_url": fake_server.url}, vector_fuser="sum")
    assert await em.invoke(["skip", "a", VIDEO_URL], hyperparameters=FAST) == [[0.0], vector_of("a"), [2.0]]
