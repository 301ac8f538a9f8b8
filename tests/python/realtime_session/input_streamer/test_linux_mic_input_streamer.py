import asyncio
import logging
import signal
import sys
import time

import pytest

from ravu_inference.realtime_session.input_streamer import LinuxMicInputStreamer
from ravu_inference.realtime_session.input_streamer.linux_mic_input_streamer import CHUNK_SIZE, RECORD_CMD
from ravu_inference.realtime_session.schema import RealtimeDataType, RealtimeEventType, RealtimeState


def drain(queue):
    return [queue.get_nowait() for _ in range(queue.qsize())]


async def started():
    streamer, state, queue = LinuxMicInputStreamer(), RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    return streamer, state, queue


def test_command_line_and_chunk_size():
    assert RECORD_CMD == ["arecord", "-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-"]
    assert CHUNK_SIZE == 3200


def test_only_linux(monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    with pytest.raises(OSError, match=r"^The 'LinuxMicInputStreamer' is only supported on the following systems: linux\.$"):
        LinuxMicInputStreamer()


@pytest.mark.parametrize("chunks", [[1], [1000], [3200], [5000, 7], [3200, 3200, 1, 2999]])
async def test_the_recorders_output_becomes_audio_events(tools, chunks, caplog):
    caplog.set_level(logging.INFO)
    tools.set(chunks=chunks)
    streamer, _, queue = await started()
    assert caplog.messages[-1] == "Starting 'LinuxMicInputStreamer'. Speak to your microphone to send a message."
    await asyncio.wait_for(streamer.stream_input(), 10)  # the output's end is a normal return
    events = drain(queue)
    assert b"".join(e.data for e in events) == b"".join(bytes([len(str(c))]) * c for c in chunks)
    assert all(0 < len(e.data) <= CHUNK_SIZE for e in events)
    assert all((e.type, e.data_type, e.metadata) == (RealtimeEventType.INPUT, RealtimeDataType.AUDIO,
                                                     {"mime_type": "audio/pcm"}) for e in events)
    assert len({id(e.metadata) for e in events}) == len(events)
    assert [c["argv"][1:] for c in tools.calls()] == [RECORD_CMD[1:]]
    await streamer.close()
    assert streamer.record_process.returncode is not None


async def test_a_recorder_that_exits_at_once_gives_nothing(tools):
    tools.set()
    streamer, _, queue = await started()
    await streamer.stream_input()
    assert queue.empty()
    await streamer.close()
    await streamer.close()


async def test_failures_before_recording(tools):
    streamer = LinuxMicInputStreamer()
    with pytest.raises(AttributeError, match="is not initialized"):
        await streamer.stream_input()
    assert tools.calls() == [] and streamer.record_process is None
    tools.remove("arecord")
    streamer, _, queue = await started()
    with pytest.raises(OSError):
        await streamer.stream_input()
    assert streamer.record_process is None and queue.empty()
    await streamer.close()
    assert streamer.state is None


async def test_termination_drops_the_chunk_read_and_leaves_the_recorder_to_close(tools):
    tools.set(mode="hang", chunks=[100, 100, 100])
    streamer, state, queue = await started()
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.005)
    state.set_terminated()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 10)
    assert queue.qsize() == 1
    assert streamer.record_process.returncode is None
    await streamer.close()
    assert streamer.record_process.returncode == -signal.SIGTERM
    assert streamer.state is None and streamer.input_queue is None


async def test_close_kills_a_recorder_that_ignores_sigterm_within_the_bound(tools, caplog):
    tools.set(mode="ignore-term", chunks=[10])
    streamer, _, queue = await started()
    task = asyncio.create_task(streamer.stream_input())
    while queue.empty():
        await asyncio.sleep(0.005)
    task.cancel()
    start = time.monotonic()
    await streamer.close()
    assert time.monotonic() - start < 4.5
    assert streamer.record_process.returncode == -signal.SIGKILL
    assert any("ignored SIGTERM" in r.getMessage() and r.levelno == logging.WARNING for r in caplog.records)
    with pytest.raises(asyncio.CancelledError):
        await task
