"""Synthetic images and tones for the content-policy tests, built here from scratch."""
import io
import math
import random
import struct
import wave
import zlib

from ravu_inference.schema import Attachment


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, *, alpha=False, noise=False, seed=0):
    """An 8-bit RGB(A) PNG: a gradient, or incompressible noise."""
    channels = 4 if alpha else 3
    rnd = random.Random(seed)
    span = width * channels
    ramp = bytes(range(256)) * (span // 256 + 2)
    rows = []
    for y in range(height):
        row = rnd.randbytes(span) if noise else ramp[y % 256:y % 256 + span]
        rows.append(b"\x00" + row)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(b"".join(rows))) + _chunk(b"IEND", b""))


def png_header_only(width, height):
    """A PNG that declares a size but carries (almost) no pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(b"\0" * 64)) + _chunk(b"IEND", b""))


def image_attachment(data, filename="picture.png", mime_type="image/png", extension="png"):
    return Attachment(data=data, filename=filename, mime_type=mime_type, extension=extension)


def image_size(data):
    from ravu_inference import _image
    return _image.decode(data).size


def wav_tone(seconds, *, rate=8000, freq=440.0, channels=1, amplitude=12000):
    """A 16-bit PCM WAV file holding a sine tone."""
    frames = int(round(seconds * rate))
    samples = (int(amplitude * math.sin(2 * math.pi * freq * i / rate)) for i in range(frames))
    pcm = b"".join(struct.pack("<h", s) * channels for s in samples)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return out.getvalue()


def wav_frames(data):
    with wave.open(io.BytesIO(data)) as w:
        return w.getframerate(), w.readframes(w.getnframes())


def encode_audio(data, source_format, target_format, bitrate=None):
    from ravu_inference import _audio
    return _audio.decode(data, source_format).encode(target_format, bitrate)


def duration_ms(data, audio_format):
    from ravu_inference import _audio
    return len(_audio.decode(data, audio_format))


def audio_attachment(data, filename="clip.wav", mime_type="audio/wav", extension="wav"):
    return Attachment(data=data, filename=filename, mime_type=mime_type, extension=extension)
