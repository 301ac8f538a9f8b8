import logging
import os
import shutil
import tempfile
import wave

import pytest

from ravu_inference.realtime_session.output_streamer import FileOutputStreamer
from ravu_inference.realtime_session.output_streamer.file_output_streamer import (
    AUDIO_FILENAME,
    BASE_DIR,
    TEXT_FILENAME,
)
from ravu_inference.realtime_session.schema import (
    RealtimeActivityType,
    RealtimeDataType,
    RealtimeEvent,
    RealtimeState,
)

LOGGER = "ravu_inference.realtime_session.output_streamer.output_streamer"
TEXT, AUDIO = RealtimeDataType.TEXT, RealtimeDataType.AUDIO


async def started(*args, **kwargs):
    streamer = FileOutputStreamer(*args, **kwargs)
    await streamer.initialize(RealtimeState())
    return streamer


def test_defaults_make_an_empty_transcript_under_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "output").mkdir()
    (tmp_path / "output" / "output.txt").write_text("left from before")
    streamer = FileOutputStreamer()
    assert (BASE_DIR, TEXT_FILENAME, AUDIO_FILENAME) == ("output", "output.txt", "output.wav")
    assert streamer.output_types == [TEXT, AUDIO]
    assert (tmp_path / "output" / "output.txt").read_text() == ""
    assert not (tmp_path / "output" / "output.wav").exists()
    assert FileOutputStreamer([]).output_types == [TEXT, AUDIO]


async def test_the_transcript(tmp_path, caplog):
    streamer = await started(base_dir=tmp_path, text_filename="sub/dir/t.txt")
    assert (tmp_path / "sub" / "dir" / "t.txt").read_text() == ""
    for event in [
        RealtimeEvent.output_text("Hello"),
        RealtimeEvent.activity(RealtimeActivityType.TEXT_COMPLETE),
        RealtimeEvent.input_text("Hi"),
        RealtimeEvent.output_image(b"\xff\xd8"),
        RealtimeEvent.activity(RealtimeActivityType.INTERRUPTION),
        RealtimeEvent.input_text(b"bytes are not text"),
        RealtimeEvent.activity(RealtimeActivityType.TOOL_CALL),
        RealtimeEvent.output_text("\u00e9\u6f22"),
    ]:
        await streamer.handle(event)
    text = (tmp_path / "sub" / "dir" / "t.txt").read_text(encoding="utf-8")
    assert text == "Hello\n\nHiinterruptiontool_call\u00e9\u6f22"
    [line] = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert line.startswith(f"Failed to write to {tmp_path / 'sub' / 'dir' / 't.txt'}: ")
    await streamer.close()
    with pytest.raises(AttributeError, match="'FileOutputStreamer' is not initialized"):
        await streamer.handle(RealtimeEvent.output_text("late"))


async def test_only_the_selected_outputs_are_kept(tmp_path):
    streamer = await started([AUDIO], tmp_path)
    await streamer.handle(RealtimeEvent.output_text("ignored"))
    await streamer.handle(RealtimeEvent.input_audio(b"\x01\x00"))
    await streamer.close()
    assert (tmp_path / "output.txt").read_text() == ""
    assert (tmp_path / "output.wav").exists()
    streamer = await started([TEXT], tmp_path)
    await streamer.handle(RealtimeEvent.output_audio(b"\x01\x00"))
    assert streamer._audio_buffer == []


async def test_the_wav_file_holds_the_audio_in_order(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    streamer = await started(base_dir=tmp_path)
    first, second = bytes(range(256)) * 18 + bytes(192), b"\x7f\xff" * 2400
    await streamer.handle(RealtimeEvent.input_audio(first))
    await streamer.handle(RealtimeEvent.output_audio(second))
    await streamer.close()
    with wave.open(str(tmp_path / "output.wav")) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (1, 2, 24000, 4800)
        assert w.readframes(4800) == first + second
    assert caplog.messages[-1] == f"Audio saved: {tmp_path / 'output.wav'}"
    assert streamer._audio_buffer == [] and streamer.state is None
    assert sorted(os.listdir(tmp_path)) == ["output.txt", "output.wav"]
    caplog.clear()
    await streamer.close()
    assert caplog.messages == []


async def test_a_failed_write_keeps_the_audio_in_the_temporary_directory(tmp_path, caplog):
    streamer = await started(base_dir=tmp_path / "gone")
    await streamer.handle(RealtimeEvent.output_audio(b"\x01\x02" * 100))
    shutil.rmtree(tmp_path / "gone")
    await streamer.close()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].startswith(f"WAV Writing Error at {tmp_path / 'gone' / 'output.wav'}: ")
    assert errors[1].startswith("The unsaved audio was written to ")
    kept = errors[1].removeprefix("The unsaved audio was written to ")
    try:
        assert os.path.dirname(kept) == tempfile.gettempdir()
        with wave.open(kept) as w:
            assert w.readframes(100) == b"\x01\x02" * 100
    finally:
        os.unlink(kept)
    assert streamer._audio_buffer == [] and streamer.state is None


async def test_a_failing_writer_leaves_the_old_file_and_no_partial_one(tmp_path, caplog):
    class Failing(FileOutputStreamer):
        def _write_wav_file(self, filename, data):
            with open(filename, "wb") as f:
                f.write(b"RIFF half")
            raise OSError("disk full")

    (tmp_path / "output.wav").write_bytes(b"old audio")
    streamer = Failing(base_dir=tmp_path)
    await streamer.initialize(RealtimeState())
    await streamer.handle(RealtimeEvent.output_audio(b"\x00\x00"))
    await streamer.close()
    assert (tmp_path / "output.wav").read_bytes() == b"old audio"
    assert sorted(os.listdir(tmp_path)) == ["output.txt", "output.wav"]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].endswith(": disk full") and errors[1].startswith("The unsaved audio could not be kept: ")


async def test_a_chunk_that_is_not_bytes_is_reported_and_dropped(tmp_path, caplog):
    streamer = await started(base_dir=tmp_path)
    streamer._audio_buffer.append("text")
    await streamer.close()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("WAV Writing Error at ")
    assert streamer._audio_buffer == [] and not (tmp_path / "output.wav").exists()
