import array
import asyncio
import logging
import math
import random
import shutil
import subprocess
import wave

import pytest

from ravu_inference.realtime_session.input_streamer import FileInputStreamer
from ravu_inference.realtime_session.input_streamer.file_input_streamer import (
    AUDIO_FORMAT,
    AUDIO_LAYOUT,
    STREAMING_BUFFER_FACTOR,
)
from ravu_inference.realtime_session.schema import RealtimeDataType, RealtimeEventType, RealtimeState

FFMPEG = shutil.which("ffmpeg")


def drain(queue):
    return [queue.get_nowait() for _ in range(queue.qsize())]


def write_wav(path, seconds, rate=16000, channels=1):
    n = int(rate * seconds)
    samples = array.array("h", [int(9000 * math.sin(i / 7)) for i in range(n) for _ in range(channels)])
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return samples.tobytes()


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *map(str, args)], check=True)


async def streamed(path, silence=0.0):
    streamer, queue = FileInputStreamer(str(path), silence), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    await streamer.stream_input()
    return streamer, drain(queue)


def test_constants():
    assert (AUDIO_FORMAT, AUDIO_LAYOUT, STREAMING_BUFFER_FACTOR) == ("s16", "mono", 0.7)


async def test_a_16k_mono_wav_is_sent_as_it_is_then_the_silence(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    path = tmp_path / "speech.wav"
    source = write_wav(path, 0.5)
    streamer, events = await streamed(path, 0.25)
    assert caplog.messages[0] == f"Starting 'FileInputStreamer'. Streaming audio from {path}"
    assert b"".join(e.data for e in events[:-1]) == source
    assert events[-1].data == bytes(8000)
    assert all((e.type, e.data_type, e.metadata) == (RealtimeEventType.INPUT, RealtimeDataType.AUDIO,
                                                     {"mime_type": "audio/pcm"}) for e in events)
    assert len({id(e.metadata) for e in events}) == len(events)
    assert streamer.state is None and streamer.input_queue is None
    with pytest.raises(AttributeError, match="is not initialized"):
        await streamer.stream_input()


@pytest.mark.skipif(FFMPEG is None, reason="the ffmpeg program makes the files")
@pytest.mark.parametrize(
    ("name", "options"),
    [("tone.mp3", []), ("tone.ogg", ["-c:a", "libvorbis"]), ("tone.wav", ["-ar", "48000", "-ac", "2"]),
     ("tone.flac", ["-ar", "44100"])],
)
async def test_encoded_files_decode_to_their_length_at_16k(tmp_path, name, options):
    path = tmp_path / name
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:duration=1.5", *options, path)
    _, events = await streamed(path)
    pcm = b"".join(e.data for e in events)
    # Within one frame of the source's length.
    assert abs(len(pcm) - 1.5 * 32000) <= 2 * 1152
    samples = array.array("h", pcm)
    assert max(samples) > 2000  # the tone is at 1/8 of full scale, less when downmixed


async def test_pacing_pauses_after_each_chunk_for_seventy_percent_of_it(tmp_path, monkeypatch):
    path = tmp_path / "speech.wav"
    write_wav(path, 0.3)
    streamer, queue = FileInputStreamer(str(path), 0.1), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    pauses, sleep = [], asyncio.sleep
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: pauses.append(s) or sleep(s, *a))
    await streamer.stream_input()
    events = drain(queue)
    paced = [p for p in pauses if p > 0]
    # One pause per decoded chunk; none after the silence.
    assert paced == [len(e.data) / 32000 * 0.7 for e in events[:-1] if e.data]


@pytest.mark.parametrize(("seconds", "size"), [(0, 0), (2.5, 80000), (1e-5, 0), (5, 160000)])
async def test_silence_sizes(tmp_path, seconds, size):
    path = tmp_path / "short.wav"
    write_wav(path, 0.01)
    _, events = await streamed(path, seconds)
    assert events[-1].data == bytes(size)


@pytest.mark.parametrize("value", [-1, -0.5, float("nan"), float("inf"), "5", None])
def test_bad_silence_durations_are_refused(tmp_path, value):
    path = tmp_path / "short.wav"
    write_wav(path, 0.01)
    with pytest.raises(ValueError, match="silence_duration"):
        FileInputStreamer(str(path), value)


@pytest.mark.parametrize(
    ("name", "kind"),
    [("a.wav", "audio"), ("a.mp3", "audio"), ("a.m4a", "audio"), ("a.txt", "text"), ("noext", "text"),
     ("a.zzz", "text"), ("clip.mp4", "text")],
)
def test_the_type_comes_from_the_name(tmp_path, name, kind):
    (tmp_path / name).write_bytes(b"x")
    streamer = FileInputStreamer(str(tmp_path / name))
    assert streamer._type == RealtimeDataType(kind)
    assert streamer._additional_message == f"Streaming {kind} from {tmp_path / name}"


@pytest.mark.parametrize(
    ("content", "text"),
    [(b"", ""), ("h\u00e9llo\n".encode(), "h\u00e9llo\n"), (b"\xef\xbb\xbfhi \xff\xfe there\xc3", "\ufeffhi  there")],
)
async def test_text_files_become_one_event(tmp_path, content, text):
    path = tmp_path / "note.txt"
    path.write_bytes(content)
    streamer, events = await streamed(path)
    assert [(e.type, e.data_type, e.data, e.metadata) for e in events] == [
        (RealtimeEventType.INPUT, RealtimeDataType.TEXT, text, {})]


def test_a_missing_path_is_refused(tmp_path):
    missing = str(tmp_path / "nothing.wav")
    with pytest.raises(FileNotFoundError, match=f"^File not found: {missing}$"):
        FileInputStreamer(missing)


def make_corrupt_mp3(path):
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=3", path)
    data = bytearray(path.read_bytes())
    rnd = random.Random(1)
    for i in range(len(data) // 2, len(data) // 2 + 2000):
        data[i] = rnd.randrange(256)
    path.write_bytes(data)


@pytest.mark.parametrize(
    ("make", "cause", "message"),
    [
        (lambda d: (d / "folder").mkdir() or d / "folder", IsADirectoryError, "Is a directory"),
        (lambda d: (d / "folder.wav").mkdir() or d / "folder.wav", IsADirectoryError, "Is a directory"),
        (lambda d: (d / "notes.wav").write_text("just text\n" * 50) and d / "notes.wav", ValueError,
         "accepted format .*wav"),
    ],
)
async def test_failures_are_raised_after_the_streamer_closed_itself(tmp_path, make, cause, message):
    path = make(tmp_path)
    streamer, queue = FileInputStreamer(str(path)), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    with pytest.raises(RuntimeError, match="^Failed to stream file input: ") as caught:
        await streamer.stream_input()
    assert isinstance(caught.value.__cause__, cause)
    assert caught.match(message)
    assert streamer.state is None and queue.empty()


@pytest.mark.skipif(FFMPEG is None, reason="the ffmpeg program makes the files")
async def test_audio_named_files_without_audio_and_files_failing_partway(tmp_path):
    video = tmp_path / "video.m4a"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=32x32:duration=1", "-c:v", "mpeg4", "-f", "mp4", video)
    streamer, queue = FileInputStreamer(str(video)), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    with pytest.raises(RuntimeError, match="holds no audio stream"):
        await streamer.stream_input()
    assert queue.empty()

    broken = tmp_path / "broken.mp3"
    make_corrupt_mp3(broken)
    streamer = FileInputStreamer(str(broken))
    await streamer.initialize(RealtimeState(), queue)
    with pytest.raises(RuntimeError, match="^Failed to stream file input: Cannot decode"):
        await streamer.stream_input()
    events = drain(queue)
    # What decoded before the failure was sent; no silence follows it.
    assert 0 < sum(len(e.data) for e in events) < 3 * 32000
    assert events[-1].data != bytes(len(events[-1].data)) or len(events[-1].data) < 160000
    assert streamer.state is None


async def test_termination_ends_the_stream_after_closing(tmp_path):
    path = tmp_path / "long.wav"
    write_wav(path, 2)
    streamer, state, queue = FileInputStreamer(str(path)), RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.001)
    state.set_terminated()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert queue.qsize() <= 2 and streamer.state is None


async def test_the_loop_keeps_running_while_a_long_file_decodes(tmp_path):
    path = tmp_path / "long.wav"
    write_wav(path, 30, rate=48000, channels=2)
    streamer, queue = FileInputStreamer(str(path), 0), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    loop = asyncio.get_running_loop()
    gaps, last = [], loop.time()
    task = asyncio.create_task(streamer.stream_input())
    while loop.time() - last < 1.0 and len(gaps) < 200:
        await asyncio.sleep(0.005)
        now = loop.time()
        gaps.append(now - last)
        last = now
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert queue.qsize() > 0
    assert max(gaps) < 0.25
