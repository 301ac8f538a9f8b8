import asyncio
import shutil
import subprocess
import sys
import threading

import pytest

from ravu_inference import _camera
from ravu_inference.realtime_session.input_streamer import LinuxCameraInputStreamer
from ravu_inference.realtime_session.schema import RealtimeDataType, RealtimeEventType, RealtimeState

FFMPEG = shutil.which("ffmpeg")


def drain(queue):
    return [queue.get_nowait() for _ in range(queue.qsize())]


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame segment."""
    assert data[:2] == b"\xff\xd8"
    at = 2
    while at < len(data):
        marker, length = data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xC3:
            return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")
        at += 2 + length
    raise AssertionError("no frame header")


class Container:
    """Stands for the opened device: records what the streamer does with it."""

    def __init__(self, frames=()):
        self.calls, self.frames_left = [], list(frames)

    def frames(self):
        self.calls.append("frames")
        return iter(self.frames_left)

    def interrupt(self):
        self.calls.append("interrupt")

    def close(self):
        self.calls.append("close")


class Scripted(LinuxCameraInputStreamer):
    """Reads and encodings follow a script: None for a failed read, b"" for an empty encoding."""

    def __init__(self, script):
        super().__init__("/dev/fake")
        self.script = list(script)

    async def _setup_container(self):
        self._container = Container()

    def _read_next_frame(self):
        step = self.script.pop(0) if self.script else "frame"
        return None if step is None else step

    @staticmethod
    def _encode_frame_to_jpeg(frame):
        if frame == "bad":
            raise RuntimeError("Failed to encode frame to JPEG bytes.")
        return b"" if frame == "empty" else b"\xff\xd8jpeg"


@pytest.fixture
def pauses(monkeypatch):
    recorded, sleep = [], asyncio.sleep
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: recorded.append(s) or sleep(0))
    return recorded


def test_only_linux(monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    with pytest.raises(OSError, match="'LinuxCameraInputStreamer' is only supported on the following systems: linux"):
        LinuxCameraInputStreamer()


async def test_a_missing_device_fails_at_the_first_stream(tmp_path):
    streamer, queue = LinuxCameraInputStreamer(str(tmp_path / "video9")), asyncio.Queue()
    assert (streamer.device_path, streamer.fps, streamer._container) == (str(tmp_path / "video9"), 3, None)
    await streamer.initialize(RealtimeState(), queue)
    with pytest.raises(RuntimeError, match=r"^Failed to start Linux camera\. Please ensure camera device exists"
                                           r" and is accessible\.$") as caught:
        await streamer.stream_input()
    assert isinstance(caught.value.__cause__, _camera.CameraError) and queue.empty()
    await streamer.close()
    await streamer.close()
    assert streamer.state is None


@pytest.mark.parametrize(("fps", "framerate"), [(None, "3"), (15, "15")])
async def test_the_device_is_opened_with_the_framerate_option_only(monkeypatch, fps, framerate):
    opened = []

    class Device:
        def __init__(self, *args):
            opened.append(args)
            raise OSError("no device")

    monkeypatch.setattr(_camera, "Device", Device)
    streamer = LinuxCameraInputStreamer(*(() if fps is None else ("/dev/video0", fps)))
    await streamer.initialize(RealtimeState(), asyncio.Queue())
    with pytest.raises(RuntimeError):
        await streamer.stream_input()
    assert opened == [("/dev/video0", framerate)]


async def test_failures_in_a_row_are_counted_and_a_frame_resets_the_count(pauses):
    script = [None] * 28 + ["empty", "frame"] + [None] * 29 + ["frame"]
    streamer, state, queue = Scripted(script), RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    task = asyncio.create_task(streamer.stream_input())
    while queue.qsize() < 2:
        await asyncio.sleep(0)
    state.set_terminated()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert pauses.count(0.1) == 58
    events = drain(queue)
    assert [(e.type, e.data_type, e.data, e.metadata) for e in events] == [
        (RealtimeEventType.INPUT, RealtimeDataType.IMAGE, b"\xff\xd8jpeg", {"mime_type": "image/jpeg"})] * 2
    assert events[0].metadata is not events[1].metadata
    await streamer.close()
    assert (streamer._container, streamer._frame_iterator, streamer.state) == (None, None, None)


async def test_the_thirtieth_failure_in_a_row_ends_the_stream(pauses):
    streamer = Scripted([None] * 15 + ["empty"] * 15)
    await streamer.initialize(RealtimeState(), asyncio.Queue())
    with pytest.raises(RuntimeError, match=r"^Linux camera stream failed: exceeded max consecutive read errors\.$"):
        await streamer.stream_input()
    assert pauses.count(0.1) == 29


async def test_an_encoding_error_ends_the_stream_at_once(pauses):
    streamer = Scripted(["bad"])
    await streamer.initialize(RealtimeState(), asyncio.Queue())
    with pytest.raises(RuntimeError, match="Failed to encode frame to JPEG bytes."):
        await streamer.stream_input()
    assert pauses.count(0.1) == 0


def test_reading_renews_the_decoder_when_the_stream_ends():
    streamer = LinuxCameraInputStreamer()
    assert streamer._read_next_frame() is None
    streamer._container, streamer._frame_iterator = Container(["f1"]), iter([])
    assert streamer._read_next_frame() is None
    assert streamer._read_next_frame() == "f1"

    def failing():
        raise OSError("read failed")
        yield

    streamer._frame_iterator = failing()
    assert streamer._read_next_frame() is None


def frame_bytes(pix_fmt, codec=None):
    args = ["-c:v", codec, "-f", "mjpeg"] if codec else ["-f", "rawvideo"]
    return subprocess.run(
        [FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1",
         "-pix_fmt", pix_fmt, *args, "-"], check=True, capture_output=True).stdout


@pytest.mark.skipif(FFMPEG is None, reason="the ffmpeg program makes the frames")
@pytest.mark.parametrize(("pix_fmt", "codec", "format"), [("yuyv422", None, "yuyv422"), ("nv12", None, "nv12"),
                                                          ("yuvj422p", "mjpeg", "mjpeg")])
def test_frames_are_encoded_as_jpeg_at_their_size(pix_fmt, codec, format):
    frame = _camera.Frame.from_bytes(frame_bytes(pix_fmt, codec), 64, 48, format)
    jpeg = LinuxCameraInputStreamer._encode_frame_to_jpeg(frame)
    assert jpeg_size(jpeg) == (64, 48)


def test_bad_frames_and_encoding_failures():
    with pytest.raises(_camera.CameraError, match="holds 4608 bytes, not 3"):
        _camera.Frame.from_bytes(b"abc", 64, 48, "nv12")
    with pytest.raises(RuntimeError, match="Failed to encode frame to JPEG bytes.") as caught:
        LinuxCameraInputStreamer._encode_frame_to_jpeg(object())
    assert isinstance(caught.value.__cause__, AttributeError)


async def test_close_waits_for_the_read_in_flight():
    release, entered = threading.Event(), threading.Event()

    class Blocking(Scripted):
        def _read_next_frame(self):
            entered.set()
            release.wait(10)
            self._container.calls.append("read done")
            return None

    streamer = Blocking([])
    await streamer.initialize(RealtimeState(), asyncio.Queue())
    task = asyncio.create_task(streamer.stream_input())
    await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
    container = streamer._container
    task.cancel()
    closing = asyncio.create_task(streamer.close())
    await asyncio.sleep(0.1)
    assert not closing.done()
    release.set()
    await asyncio.wait_for(closing, 10)
    assert container.calls == ["frames", "interrupt", "read done", "close"]
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_a_failing_close_still_resets_the_streamer():
    class Broken(Container):
        def close(self):
            raise OSError("device busy")

    streamer = LinuxCameraInputStreamer()
    await streamer.initialize(RealtimeState(), asyncio.Queue())
    streamer._container = Broken()
    with pytest.raises(OSError, match="device busy"):
        await streamer.close()
    assert (streamer._container, streamer._frame_iterator, streamer.state, streamer.input_queue) == (None,) * 4
