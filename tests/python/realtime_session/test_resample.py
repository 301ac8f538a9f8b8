import array
import math

import pytest

from ravu_inference import _resample


def tone(rate, seconds, channels=1, amplitude=12000, freq=440.0):
    n = int(rate * seconds)
    return array.array(
        "h", [int(amplitude * math.sin(2 * math.pi * freq * (i // channels) / rate)) for i in range(n * channels)]
    ).tobytes()


@pytest.mark.parametrize(
    ("in_rate", "out_rate", "channels"),
    [(48000, 16000, 1), (16000, 24000, 1), (44100, 16000, 1), (24000, 48000, 2)],
)
@pytest.mark.parametrize("chunk_frames", [1, 37, 480, 100000])
def test_a_stream_in_chunks_converts_as_it_would_whole(in_rate, out_rate, channels, chunk_frames):
    source = tone(in_rate, 0.25, channels)
    whole = _resample.Resampler(in_rate, out_rate, channels)
    expected = whole.process(source) + whole.flush()
    stream = _resample.Resampler(in_rate, out_rate, channels)
    step = chunk_frames * 2 * channels
    got = b"".join(stream.process(source[i:i + step]) for i in range(0, len(source), step)) + stream.flush()
    assert got == expected
    frames = len(got) // (2 * channels)
    assert abs(frames - len(source) // (2 * channels) * out_rate / in_rate) <= 2


def test_flush_ends_one_stream_and_readies_the_next():
    r = _resample.Resampler(48000, 16000)
    source = tone(48000, 0.1)
    first = r.process(source) + r.flush()
    assert r.process(source) + r.flush() == first
    assert (r.in_rate, r.out_rate, r.channels) == (48000, 16000, 1)


def test_the_one_shot_conversion_keeps_length_and_clips_at_full_scale():
    source = tone(16000, 0.5)
    out = array.array("h", _resample.resample(source, 16000, 24000))
    assert len(out) == 12000
    assert 11000 < max(out) <= 12500
    square = array.array("h", ([32767] * 20 + [-32768] * 20) * 50).tobytes()
    clipped = array.array("h", _resample.resample(square, 16000, 48000))
    # The filter overshoots on the edges; the samples saturate instead of wrapping.
    assert max(clipped) == 32767 and min(clipped) == -32768
    assert _resample.resample(b"", 16000, 24000) == b""


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: _resample.Resampler(0, 16000), ValueError),
        (lambda: _resample.Resampler(16000, -1), ValueError),
        (lambda: _resample.Resampler(float("nan"), 16000), ValueError),
        (lambda: _resample.Resampler("16000", 24000), TypeError),
        (lambda: _resample.Resampler(16000, 24000, 0), ValueError),
        (lambda: _resample.Resampler(16000, 24000).process(b"\x00"), ValueError),
        (lambda: _resample.Resampler(16000, 24000, 2).process(b"\x00\x00"), ValueError),
        (lambda: _resample.Resampler(16000, 24000).process("text"), TypeError),
        (lambda: _resample.resample(b"\x00", 16000, 24000), ValueError),
        (lambda: _resample.resample(b"", 16000, float("inf")), ValueError),
    ],
)
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()
