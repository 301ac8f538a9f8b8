import pydantic
import pytest

from ravu_inference.schema import TruncateSide
from ravu_inference.schema.content_policy import AudioConstraint, AudioUnit
from ravu_inference.schema.content_policy.audio_constraint import DefaultAudioCompressionConfig

from .media import audio_attachment, duration_ms, encode_audio, wav_frames, wav_tone


class FakeSegment:
    """A decoded clip of a given length whose encoder returns `size` bytes."""

    def __init__(self, ms, size=0):
        self.ms, self.size, self.bitrates = ms, size, []

    def __len__(self):
        return self.ms

    def encode(self, audio_format, bitrate=None):
        self.bitrates.append(bitrate)
        return b"\0" * self.size


def with_segment(segment, **fields):
    class Faked(AudioConstraint):
        def _load(self, item):
            return segment

    return Faked(unit="bytes", **fields)


def test_surface():
    assert [m.value for m in AudioUnit] == ["seconds", "bytes"]
    assert (DefaultAudioCompressionConfig.MIN_BITRATE_KBPS,
            DefaultAudioCompressionConfig.MAX_BITRATE_KBPS,
            DefaultAudioCompressionConfig.SAFETY_MARGIN) == (8, 320, 0.9)
    assert list(AudioConstraint.model_fields) == ["max_size", "min_size", "on_violation",
                                                   "transform_func", "unit", "truncate_side"]
    with pytest.raises(pydantic.ValidationError, match="unit"):
        AudioConstraint(max_size=10)
    constraint = AudioConstraint(max_size=10, unit="seconds")
    assert (constraint.unit, constraint.truncate_side) == (AudioUnit.SECONDS, TruncateSide.RIGHT)


@pytest.mark.parametrize("extension, mime_type, expected", [
    ("MP3", "audio/mpeg", "mp3"),
    ("", "audio/ogg", "ogg"),
    ("", "audio/mpeg", "mpeg"),
    ("", "audio/x-wav", "x-wav"),
    ("", "", ""),
    ("WAV", "", "wav"),
])
def test_resolve_audio_format(extension, mime_type, expected):
    item = audio_attachment(b"", mime_type=mime_type, extension=extension)
    assert AudioConstraint(max_size=1, unit="bytes")._resolve_audio_format(item) == expected


@pytest.mark.parametrize("max_bytes, duration, expected", [
    (100_000, 10_000, 72), (50_000, 7_000, 51), (5_000, 10_000, 3), (10_000_000, 10_000, 7200),
])
def test_target_bitrate(max_bytes, duration, expected):
    constraint = AudioConstraint(max_size=1, unit="bytes")
    assert constraint._calculate_target_bitrate_kbps(max_bytes, duration) == expected


@pytest.mark.parametrize("max_bytes, bitrate", [(100_000, "72k"), (10_000_000, "320k"),
                                                (11_112, "8k")])
def test_byte_pass_encodes_once_at_the_clamped_bitrate(max_bytes, bitrate):
    segment = FakeSegment(10_000, size=100)
    constraint = with_segment(segment, max_size=max_bytes)
    result = constraint.enforce(audio_attachment(b"\0" * (max_bytes + 1)))
    assert segment.bitrates == [bitrate]
    assert result.data == b"\0" * 100


@pytest.mark.parametrize("ms, size, message", [
    (10_000, 0, "The byte limit of 5000 bytes requires a bitrate below the supported minimum of "
                "8kbps for this audio's duration."),
    (0, 0, "Cannot compress zero-duration audio to a byte limit."),
    (1_000, 5_001, "Could not reduce audio below 5000 bytes using the default transform."),
])
def test_byte_pass_failures(ms, size, message):
    with pytest.raises(ValueError) as info:
        with_segment(FakeSegment(ms, size), max_size=5_000).enforce(audio_attachment(b"\0" * 6_000))
    assert str(info.value) == message


def test_a_result_of_exactly_max_bytes_is_accepted():
    segment = FakeSegment(1_000, size=5_000)
    assert len(with_segment(segment, max_size=5_000).enforce(
        audio_attachment(b"\0" * 6_000)).data) == 5_000


def test_a_real_zero_length_wav():
    with pytest.raises(ValueError, match="^Cannot compress zero-duration audio"):
        AudioConstraint(max_size=10, unit="bytes").enforce(audio_attachment(wav_tone(0)))


@pytest.mark.parametrize("side, keep", [("RIGHT", "head"), (None, "head"), ("LEFT", "tail")])
def test_seconds_trim_keeps_the_chosen_side(side, keep):
    data = wav_tone(2.5)
    rate, frames = wav_frames(data)
    result = AudioConstraint(max_size=1, unit="seconds", truncate_side=side).enforce(
        audio_attachment(data))
    out_rate, out = wav_frames(result.data)
    assert (out_rate, len(out)) == (rate, 2 * rate)
    assert out == (frames[:len(out)] if keep == "head" else frames[-len(out):])


def test_seconds_trim_of_an_mp3(tone25_mp3, policy_logs):
    item = audio_attachment(tone25_mp3, filename="song.mp3", mime_type="audio/mpeg", extension="mp3")
    for side in ["RIGHT", "LEFT"]:
        result = AudioConstraint(max_size=10, unit="seconds", truncate_side=side).enforce(item)
        assert duration_ms(result.data, "mp3") == 10_000
        assert (result.filename, result.mime_type, result.extension) == \
            ("song.mp3", "audio/mpeg", "mp3")
    assert "Content size 25.0 violates AudioConstraint constraint (max_size=10, min_size=None, " \
           "unit=seconds); transforming." in policy_logs.messages


def test_seconds_at_the_bound_is_returned_unchanged():
    item = audio_attachment(wav_tone(10.0))
    assert AudioConstraint(max_size=10, unit="seconds").enforce(item) is item


def test_seconds_min_only_fails_the_recheck():
    with pytest.raises(ValueError, match=r"^Size is now 0\.5 \(seconds\), still outside "
                                         r"\[min_size=1, max_size=None\]\.$"):
        AudioConstraint(min_size=1, unit="seconds").enforce(audio_attachment(wav_tone(0.5)))


def test_bytes_pass_of_an_mp3(tone25_mp3):
    item = audio_attachment(tone25_mp3, filename="song.mp3", mime_type="audio/mpeg", extension="mp3")
    result = AudioConstraint(max_size=60_000, unit="bytes").enforce(item)
    assert len(result.data) <= 60_000
    assert abs(duration_ms(result.data, "mp3") - 25_000) < 100


def test_an_encoder_that_refuses_the_bitrate():
    # libvorbis has no 8 kbps mode at 44.1 kHz
    ogg = encode_audio(wav_tone(10.0, rate=44_100), "wav", "ogg")
    item = audio_attachment(ogg, filename="a.ogg", mime_type="audio/ogg", extension="ogg")
    with pytest.raises(ValueError) as info:
        AudioConstraint(max_size=11_112, unit="bytes").enforce(item)
    assert str(info.value) == ("The format 'ogg' does not support bitrate '8k' and cannot be "
                               "compressed to 11112 bytes.")
    assert info.value.__suppress_context__ and info.value.__cause__ is None


def test_wav_needs_no_ffmpeg_program(no_ffmpeg):
    result = AudioConstraint(max_size=1, unit="seconds").enforce(audio_attachment(wav_tone(2.0)))
    assert duration_ms(result.data, "wav") == 1_000


@pytest.mark.parametrize("extension, mime_type, name", [
    ("mp3", "audio/mpeg", "mp3"), ("", "audio/x-wav", "x-wav"), ("", "", "")])
def test_other_formats_need_the_ffmpeg_program(no_ffmpeg, extension, mime_type, name):
    item = audio_attachment(wav_tone(1.0), mime_type=mime_type, extension=extension)
    with pytest.raises(ValueError) as info:
        AudioConstraint(max_size=10, unit="seconds").enforce(item)
    assert str(info.value) == (
        f"ffmpeg is required to process '{name}' audio but was not found on PATH. Install ffmpeg "
        "(e.g. 'apt install ffmpeg' or 'brew install ffmpeg') and ensure it is accessible on PATH.")


@pytest.mark.parametrize("extension", ["hls", "m3u8", "concat", "mpegts", "image2"])
def test_formats_outside_the_allow_list_are_refused(extension):
    item = audio_attachment(b"#EXTM3U\nfile:///etc/passwd\n", extension=extension)
    with pytest.raises(ValueError, match=f"^Audio format '{extension}' is not supported"):
        AudioConstraint(max_size=10, unit="seconds").enforce(item)


def test_audio_mpeg_is_read_as_mp3(tone25_mp3):
    item = audio_attachment(tone25_mp3, mime_type="audio/mpeg", extension="")
    assert AudioConstraint(max_size=30, unit="seconds").enforce(item) is item


def test_undecodable_data():
    from ravu_inference import _audio

    junk = audio_attachment(b"not audio" * 50, extension="mp3", mime_type="audio/mpeg")
    with pytest.raises(_audio.DecodeError, match="Cannot read the data as mp3 audio"):
        AudioConstraint(max_size=10, unit="seconds").enforce(junk)
    assert issubclass(_audio.DecodeError, ValueError)


def test_bytes_within_bounds_or_refusing_never_decode(without_engine, no_ffmpeg):
    without_engine("ravu_inference._audio")
    junk = audio_attachment(b"not audio" * 50, extension="mp3")
    assert AudioConstraint(max_size=1_000, unit="bytes").enforce(junk) is junk
    with pytest.raises(ValueError, match=r"max_size=100 \(bytes\), actual size=450\.$"):
        AudioConstraint(max_size=100, unit="bytes", on_violation="raise").enforce(junk)


@pytest.mark.parametrize("unit, size", [("seconds", 10), ("bytes", 5)])
def test_missing_engine_gives_the_install_hint(without_engine, unit, size):
    without_engine("ravu_inference._audio")
    with pytest.raises(ImportError) as info:
        AudioConstraint(max_size=size, unit=unit).enforce(audio_attachment(wav_tone(0.1)))
    message = str(info.value)
    assert message.startswith("ravu_inference._audio is required to process audio attachments")
    assert message.endswith('pip install "ravu-inference[audio]".')


def test_transform_func_result_is_decoded_for_the_recheck():
    long_clip, short_clip = wav_tone(3.0), wav_tone(0.5)
    result = AudioConstraint(max_size=1, unit="seconds",
                             transform_func=lambda item: item.model_copy(update={"data": short_clip})
                             ).enforce(audio_attachment(long_clip))
    assert result.data == short_clip
