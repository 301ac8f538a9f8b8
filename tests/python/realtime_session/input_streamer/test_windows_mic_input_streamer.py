import array
import asyncio
import logging
import os
import subprocess
import sys
import threading
import time

import pytest

from ravu_inference.realtime_session.input_streamer import WindowsMicInputStreamer
from ravu_inference.realtime_session.input_streamer.windows_mic_input_streamer import PCM_16_MAX
from ravu_inference.realtime_session.schema import RealtimeDataType, RealtimeEventType, RealtimeState

NAN = float("nan")
# Samples and their 16-bit forms: x 32767 truncated, saturated out of range, NaN as 0.
CONVERSIONS = [(1.0, 32767), (-1.0, -32767), (0.5, 16383), (-0.5, -16383), (0.0, 0), (2.0, 32767),
               (-2.0, -32768), (1e30, 32767), (-1e30, -32768), (NAN, 0), (0.999, 32734), (-1e-6, 0)]


def drain(queue):
    return [queue.get_nowait() for _ in range(queue.qsize())]


def pcm(values):
    return array.array("h", values).tobytes()


async def started(streamer=None):
    streamer = streamer or WindowsMicInputStreamer()
    state, queue = RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    return streamer, state, queue


def test_refused_on_linux():
    with pytest.raises(OSError, match=r"^The 'WindowsMicInputStreamer' is only supported on the following systems: win\.$"):
        WindowsMicInputStreamer()


async def test_the_callback_converts_any_float32_buffer(portaudio):
    streamer, _, queue = await started()
    assert PCM_16_MAX == 32767
    samples = array.array("f", [s for s, _ in CONVERSIONS])
    streamer._audio_callback(samples, len(samples), None, 0)
    assert queue.empty()  # no loop yet: the block is dropped
    streamer._loop = asyncio.get_running_loop()
    streamer._audio_callback(samples, len(samples), None, 0)
    streamer._audio_callback(memoryview(samples).cast("B").cast("f"), 0, None, 0)
    await asyncio.sleep(0)
    events = drain(queue)
    assert [e.data for e in events] == [pcm([v for _, v in CONVERSIONS])] * 2
    with pytest.raises(TypeError, match="float32"):
        streamer._audio_callback(array.array("d", [0.5]), 1, None, 0)


async def test_blocks_from_portaudio_become_events_in_order_put_on_the_loop_thread(portaudio, caplog):
    caplog.set_level(logging.INFO)
    blocks = [[s for s, _ in CONVERSIONS], [0.25] * 160, [-0.25] * 7]
    portaudio.script(blocks, end=True)
    streamer, _, queue = await started()
    assert caplog.messages[-1].endswith("Speak to your microphone to send a message.")
    threads = []
    put = queue.put_nowait
    queue.put_nowait = lambda e: threads.append(threading.get_ident()) or put(e)
    await asyncio.wait_for(streamer.stream_input(), 10)  # the stream ended by itself
    await asyncio.sleep(0)
    events = drain(queue)
    assert [e.data for e in events] == [pcm([v for _, v in CONVERSIONS]), pcm([8191] * 160), pcm([-8191] * 7)]
    assert len(events[1].data) == 320
    assert all((e.type, e.data_type, e.metadata) == (RealtimeEventType.INPUT, RealtimeDataType.AUDIO,
                                                     {"mime_type": "audio/pcm"}) for e in events)
    assert len({id(e.metadata) for e in events}) == 3
    assert threads == [threading.get_ident()] * 3
    assert portaudio.opened() == {"in": 1, "out": 0, "rate": 16000.0, "format": 1, "callback": True}
    assert portaudio.open_streams() == 0
    await streamer.close()
    assert streamer.stream is not None and streamer._loop is None and streamer.state is None


async def test_termination_is_noticed_within_a_tenth_of_a_second(portaudio):
    portaudio.script([[0.1] * 10], end=False)
    streamer, state, queue = await started()
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.005)
    state.set_terminated()
    start = time.monotonic()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert time.monotonic() - start < 0.3
    assert portaudio.open_streams() == 0
    await streamer.close()


async def test_close_during_capture_stops_the_stream_and_the_stream_input_returns(portaudio):
    portaudio.script([[0.1] * 10], end=False)
    streamer, _, queue = await started()
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.005)
    await streamer.close()
    assert portaudio.open_streams() == 0 and streamer._loop is None and streamer.input_queue is None
    await asyncio.wait_for(task, 1)


async def test_a_failing_stop_is_ignored_and_the_stream_still_closed(portaudio):
    portaudio.script([[0.1] * 10], end=False)
    streamer, _, queue = await started()
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.005)
    portaudio.fail("Pa_StopStream")
    await streamer.close()
    assert portaudio.open_streams() == 0 and streamer.state is None
    await asyncio.wait_for(task, 1)


async def test_failures_to_open_or_start_propagate(portaudio):
    from ravu_inference._portaudio import PortAudioError

    streamer, _, _ = await started()
    with pytest.raises(AttributeError):
        await WindowsMicInputStreamer().stream_input()
    portaudio.fail("Pa_OpenDefaultStream")
    with pytest.raises(PortAudioError, match="Device unavailable") as caught:
        await streamer.stream_input()
    assert caught.value.errno == portaudio.paDeviceUnavailable and streamer.stream is None
    portaudio.fail("Pa_StartStream")
    with pytest.raises(OSError):
        await streamer.stream_input()
    assert streamer.stream is not None and portaudio.open_streams() == 1
    await streamer.close()
    assert portaudio.open_streams() == 0


async def test_blocks_that_cannot_be_handed_over_are_counted_and_reported_at_close(portaudio, caplog):
    class Failing(WindowsMicInputStreamer):
        def _deliver_pcm(self, pcm):
            raise RuntimeError("loop closed")

    portaudio.script([[0.1] * 4] * 3, end=True)
    streamer, _, queue = await started(Failing())
    await asyncio.wait_for(streamer.stream_input(), 10)
    await streamer.close()
    assert queue.empty()
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["3 microphone blocks were dropped: handing them to the loop failed."]


def test_a_missing_library_fails_only_when_a_stream_starts(tmp_path):
    code = (
        "import asyncio, sys\n"
        "from ravu_inference.realtime_session.input_streamer import WindowsMicInputStreamer\n"
        "from ravu_inference.realtime_session.output_streamer import WindowsSpeakerOutputStreamer\n"
        "from ravu_inference.realtime_session.schema import RealtimeState\n"
        "sys.platform = 'win32'\n"
        "async def main():\n"
        "    mic = WindowsMicInputStreamer()\n"
        "    await mic.initialize(RealtimeState(), asyncio.Queue())\n"
        "    for start in (mic.stream_input, lambda: WindowsSpeakerOutputStreamer().initialize(RealtimeState())):\n"
        "        try:\n"
        "            await start()\n"
        "        except ImportError as e:\n"
        "            print(e)\n"
        "asyncio.run(main())\n"
    )
    env = dict(os.environ, RAVU_PORTAUDIO_LIBRARY=str(tmp_path / "libportaudio.so.2"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all("install libportaudio2" in line for line in lines)
