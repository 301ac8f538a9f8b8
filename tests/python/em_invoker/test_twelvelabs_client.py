"""Our TwelveLabs client against the fake TwelveLabs API, and the `twelvelabs` package
sending the same calls to the same fake: the requests must match."""

import asyncio
import gc
import io
import weakref

import pytest

from fakes.twelvelabs import TwelveLabsFake, vector_of
from ravu_inference._providers.twelvelabs import AuthenticationError
from ravu_inference._providers.twelvelabs_client import MultiInputMediaSource, MultiInputRequest, TwelveLabs


@pytest.fixture
def fake(fake_server):
    return TwelveLabsFake(fake_server, statuses=["processing", "ready"])


def ours(fake_server, **kwargs):
    return TwelveLabs(api_key="tl-key", base_url=fake_server.url, **kwargs)


def sent(request):
    """What a request carries, without what differs between transports."""
    body = [(p.name, p.filename, p.content_type, p.data) for p in request.parts] if request.parts else (
        request.json() if request.body else None)
    return request.method, request.path, list(request.query.items()), request.headers["x-api-key"], body


CALLS = [
    ("embed.create", {"model_name": "marengo3.0", "text": "a dog"}),
    ("embed.create", {"model_name": "marengo3.0", "image_file": b"\x89PNG-bytes"}),
    ("embed.create", {"model_name": "marengo3.0", "audio_url": "https://x/a.mp3", "audio_start_offset_sec": 1.5}),
    ("embed.v_2.create", {"model_name": "marengo3.0", "input_type": "multi_input", "multi_input": "MULTI"}),
    ("embed.tasks.create", {"model_name": "marengo3.0", "video_url": "https://x/v.mp4",
                            "video_embedding_scope": ["video", "clip"]}),
    ("embed.tasks.create", {"model_name": "marengo3.0", "video_file": b"video-bytes", "video_clip_length": 6,
                            "video_embedding_scope": ["video", "clip"]}),
    ("embed.tasks.status", {"task_id": "task-1"}),
    ("embed.tasks.retrieve", {"task_id": "task-1", "embedding_option": ["visual", "audio"]}),
]


def arguments(kwargs, module):
    out = dict(kwargs)
    for key in ("image_file", "video_file"):
        if key in out:
            out[key] = io.BytesIO(out[key])
    if out.get("multi_input") == "MULTI":
        out["multi_input"] = module.MultiInputRequest(input_text=None, media_sources=[
            module.MultiInputMediaSource(url="https://x/i.png", media_type="image"),
            module.MultiInputMediaSource(base64_string="QUJD", media_type="image")])
    return out


def method(client, dotted):
    for name in dotted.split("."):
        client = getattr(client, name)
    return client


@pytest.mark.parametrize("name, kwargs", CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CALLS)])
async def test_same_requests_as_the_package(fake_server, fake, name, kwargs):
    import twelvelabs
    import twelvelabs.types

    from ravu_inference._providers import twelvelabs_client

    await ours(fake_server).embed.tasks.create(model_name="m", video_url="u")  # task-1 exists
    real = twelvelabs.TwelveLabs(api_key="tl-key", base_url=fake_server.url)
    fake_server.requests.clear()
    theirs = await asyncio.to_thread(method(real, name), **arguments(kwargs, twelvelabs.types))
    mine = await method(ours(fake_server), name)(**arguments(kwargs, twelvelabs_client))
    assert sent(fake_server.requests[0]) == sent(fake_server.requests[1])
    assert read(name, kwargs, mine) == read(name, kwargs, theirs)


def read(name, kwargs, reply):
    """The members the invoker reads of a reply."""
    if name == "embed.create":
        kind = next(k for k in ("text", "image", "audio") if any(key.startswith(k) for key in kwargs))
        return getattr(reply, kind + "_embedding").segments[0].float_
    if name == "embed.v_2.create":
        return reply.data[0].embedding
    if name == "embed.tasks.retrieve":
        return [(s.embedding_scope, s.float_) for s in reply.video_embedding.segments]
    return reply.id[:5]


async def test_records_read_as_the_package(fake_server, fake):
    client = ours(fake_server)
    reply = await client.embed.create(model_name="marengo3.0", text="a dog")
    assert reply.text_embedding.segments[0].float_ == vector_of("a dog")
    assert reply.text_embedding.error_message is None and reply.audio_embedding is None
    task = await client.embed.tasks.create(model_name="marengo3.0", video_url="https://x/v.mp4")
    assert task.id == "task-1"
    done = await client.embed.tasks.retrieve("task-1")
    segment = done.video_embedding.segments[0]
    assert (segment.embedding_scope, segment.float_, done.status) == ("video", [1.0, 2.0, 3.0], "ready")
    with pytest.raises(AttributeError):
        reply._private


async def test_wait_for_done(fake_server, fake):
    client = ours(fake_server)
    await client.embed.tasks.create(model_name="marengo3.0", video_url="https://x/v.mp4")
    states = []
    done = await client.embed.tasks.wait_for_done("task-1", sleep_interval=0.01, callback=states.append)
    assert done.status == "ready" and [s.status for s in states] == ["processing", "ready"]
    fake.statuses = ["processing"]
    await client.embed.tasks.create(model_name="marengo3.0", video_url="https://x/v.mp4")
    with pytest.raises(TimeoutError):
        await client.embed.tasks.wait_for_done(task_id="task-2", sleep_interval=0.01, max_wait=0.05)
    for interval in (0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="sleep_interval must be greater than 0"):
            client.embed.tasks.wait_for_done("task-2", sleep_interval=interval)
    for limit in (float("nan"), float("-inf")):
        with pytest.raises(ValueError, match="max_wait"):
            client.embed.tasks.wait_for_done("task-2", sleep_interval=0.01, max_wait=limit)
    with pytest.raises(OverflowError):
        client.embed.tasks.wait_for_done("task-2", sleep_interval=10**400)


async def test_failing_status_ends_the_wait(fake_server, fake):
    fake_server.route("GET", "/embed/tasks/gone%2F1/status", status=404, json={"message": "no task"})
    fake_server.route("GET", "/embed/tasks/gone/1/status", status=404, json={"message": "no task"})
    with pytest.raises(Exception) as failed:
        await ours(fake_server).embed.tasks.wait_for_done("gone/1", sleep_interval=0.01)
    assert type(failed.value).__name__ == "NotFoundError" and failed.value.status_code == 404
    assert len(fake_server.requests) == 1 and fake_server.requests[0].path.endswith("/status")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.embed.create(model_name="m", text="a", extra=1), "unexpected keyword argument 'extra'"),
        (lambda c: c.embed.create(text="a"), "missing 1 required keyword-only argument: 'model_name'"),
        (lambda c: c.embed.v_2.create(model_name="m"), "missing 1 required keyword-only argument: 'input_type'"),
        (lambda c: c.embed.tasks.retrieve(), "missing 1 required positional argument: 'task_id'"),
        (lambda c: c.embed.tasks.status("t", "u"), "takes 1 positional arguments but 2 were given"),
        (lambda c: c.embed.tasks.wait_for_done("t", interval=1), "unexpected keyword argument 'interval'"),
    ],
)
async def test_wrong_arguments_send_nothing(fake_server, call, error):
    with pytest.raises(TypeError, match=error):
        call(ours(fake_server))
    assert fake_server.requests == []


async def test_construction_and_errors(fake_server, monkeypatch):
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_retries'"):
        TwelveLabs(api_key="k", max_retries=2)
    with pytest.raises(TypeError, match="api_key"):
        TwelveLabs()
    assert TwelveLabs(api_key="k").base_url == "https://api.twelvelabs.io/v1.3/"
    assert TwelveLabs(api_key="k").timeout == 600
    monkeypatch.setenv("TWELVELABS_BASE_URL", fake_server.url)
    client = TwelveLabs(api_key="bad", headers={"x-team": "a"}, timeout=5)
    assert client.timeout == 5
    fake_server.route("POST", "/embed", status=401, json={"code": "api_key_invalid", "message": "Invalid key."})
    with pytest.raises(AuthenticationError, match="Invalid key.") as failed:
        await client.embed.create(model_name="m", text="a")
    assert failed.value.status_code == 401
    assert fake_server.requests[0].headers["x-team"] == "a" and fake_server.requests[0].headers["x-api-key"] == "bad"
    await client.close()
    with pytest.raises(RuntimeError, match="closed"):
        await client.embed.create(model_name="m", text="a")


def test_multi_input_types():
    source = MultiInputMediaSource(base_64_string="QUJD", media_type="image")
    assert source.base_64_string == source.base64_string == "QUJD" and source.url is None
    request = MultiInputRequest(media_sources=[source])
    assert request.model_dump() == {"media_sources": [{"base64_string": "QUJD", "media_type": "image"}]}
    assert request == MultiInputRequest(media_sources=[MultiInputMediaSource(base64_string="QUJD", media_type="image")])
    with pytest.raises(TypeError, match="media_type"):
        MultiInputMediaSource(url="u")
    with pytest.raises(TypeError, match="unexpected keyword argument 'texts'"):
        MultiInputRequest(texts=[])


async def test_self_containing_values_are_refused(fake_server):
    client = ours(fake_server)
    loop = []
    loop.append(loop)
    nested = {"a": loop}
    with pytest.raises(RecursionError):
        client.embed.v_2.create(input_type="text", model_name="m", text=nested)
    with pytest.raises(RecursionError):
        client.embed.create(model_name="m", text="a", audio_start_offset_sec=loop)
    request = MultiInputRequest(media_sources=[])
    request.media_sources.append(request)
    with pytest.raises(RecursionError):
        request.model_dump()
    with pytest.raises(RecursionError):
        client.embed.v_2.create(input_type="multi_input", model_name="m", multi_input=request)
    assert fake_server.requests == []


def test_multi_input_cycles_are_collected_and_bad_self_refused():
    class Holder:
        pass

    for make in (lambda h: MultiInputRequest(media_sources=[h]), lambda h: MultiInputMediaSource(media_type=h)):
        holder = Holder()
        holder.request = make(holder)
        gone = weakref.ref(holder)
        del holder
        gc.collect()
        assert gone() is None
    for cls in (MultiInputRequest, MultiInputMediaSource):
        unready = cls.__new__(cls)
        for bad in (object(), unready):
            with pytest.raises(TypeError):
                cls.model_dump(bad)
            with pytest.raises(TypeError):
                cls.__eq__(bad, bad)
        assert (MultiInputRequest(input_text="a") == unready) is False


async def test_close_refuses_a_bad_self_and_repr_hides_credentials():
    for bad in (object(), TwelveLabs.__new__(TwelveLabs)):
        with pytest.raises(TypeError):
            await TwelveLabs.close(bad)
    shown = repr(TwelveLabs(api_key="k", base_url="https://user:hunter2@tl.example/v1.3?token=t0k"))
    assert "tl.example/v1.3" in shown and not any(secret in shown for secret in ("user", "hunter2", "t0k"))
