"""The ALSA children of the Linux microphone and speaker end at once on close, also when
the streamer fell behind their pipe: a recorder writing faster than it is read, a player
that reads nothing. Each run is a child interpreter, so that what its loop leaves
behind at exit (unclosed transports, warnings) is seen."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import asyncio, gc, logging, sys, time, warnings
    warnings.simplefilter("always")
    logging.basicConfig(level=logging.WARNING, stream=sys.stdout)
    from ravu_inference.realtime_session.input_streamer import LinuxMicInputStreamer
    from ravu_inference.realtime_session.output_streamer import LinuxSpeakerOutputStreamer
    from ravu_inference.realtime_session.schema import RealtimeEvent, RealtimeState

    async def mic():
        streamer, queue = LinuxMicInputStreamer(), asyncio.Queue()
        await streamer.initialize(RealtimeState(), queue)
        task = asyncio.create_task(streamer.stream_input())
        while queue.qsize() < 3:
            await asyncio.sleep(0.01)
        return streamer, task, lambda: streamer.record_process

    async def speaker():
        streamer = LinuxSpeakerOutputStreamer()
        await streamer.initialize(RealtimeState())
        task = asyncio.create_task(streamer.handle(RealtimeEvent.output_audio(bytes(1 << 20))))
        return streamer, task, lambda: streamer.play_process

    async def main():
        streamer, task, process = await {"mic": mic, "speaker": speaker}[sys.argv[1]]()
        await asyncio.sleep(0.3)  # the pipe fills: nobody reads, or nobody writes
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        start = time.monotonic()
        await asyncio.wait_for(streamer.close(), 10)
        print("closed", time.monotonic() - start, process().returncode, flush=True)

    asyncio.run(main())
    gc.collect()
    print("done", flush=True)
""")


@pytest.mark.parametrize("kind, mode", [("mic", "flood"), ("speaker", "stall")])
def test_close_ends_a_child_at_once_and_leaves_nothing_behind(tools, kind, mode):
    tools.set(mode=mode)
    run = subprocess.run([sys.executable, "-c", SCRIPT, kind], capture_output=True, text=True, timeout=60,
                         env=os.environ.copy())
    out = run.stdout + run.stderr
    assert run.returncode == 0, out
    closed = next(line for line in run.stdout.splitlines() if line.startswith("closed")).split()
    assert float(closed[1]) < 1.0 and int(closed[2]) == -15, out
    assert run.stdout.splitlines()[-1] == "done"
    for sign in ("ignored SIGTERM", "Warning", "unclosed", "Event loop is closed", "Traceback"):
        assert sign not in out, out
