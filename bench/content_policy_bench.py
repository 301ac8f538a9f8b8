"""Cost of the content policy.

Text: time per `enforce` of ours against a Python-declared pydantic twin of the same
algorithm, and the ratio. Media: time per rewrite of a synthetic image and tone through
the libvips and FFmpeg engines.
"""

import io
import logging
import math
import struct
import timeit
import wave
import zlib
from typing import Optional

import pydantic

from ravu_inference import _audio
from ravu_inference.schema import Attachment, ContentPolicy, TextConstraint


LOGGER = logging.getLogger("bench.content_policy")


class PyLazy:
    __slots__ = ("_loader", "_value", "_is_loaded")

    def __init__(self, loader):
        self._loader, self._value, self._is_loaded = loader, None, False

    def get(self):
        if not self._is_loaded:
            self._value, self._is_loaded = self._loader(), True
        return self._value


class PyText(pydantic.BaseModel):
    max_size: Optional[int] = None
    min_size: Optional[int] = None
    on_violation: str = "transform"

    def enforce(self, item):
        loaded = PyLazy(lambda: item)
        size = self._measure(item, loaded)
        over = self.max_size is not None and size > self.max_size
        under = self.min_size is not None and size < self.min_size
        if not over and not under:
            return item
        if self.on_violation == "raise":
            raise ValueError("violation")
        if LOGGER.isEnabledFor(logging.INFO):
            LOGGER.info(f"Content size {size} violates; transforming.")
        out = item[: self.max_size]
        if self.max_size is not None and len(out) > self.max_size:
            raise ValueError("still outside")
        return out

    def _measure(self, item, loaded):
        return len(item)


class PyPolicy(pydantic.BaseModel):
    text: Optional[list[PyText]] = None

    def enforce(self, item):
        if isinstance(item, tuple):
            return tuple(self.enforce(m) for m in item)
        if isinstance(item, str) and self.text:
            for c in self.text:
                if c.on_violation == "raise":
                    c.enforce(item)
            for c in self.text:
                if c.on_violation != "raise":
                    item = c.enforce(item)
        return item


def per_op(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def compare(label, ours, twin, number=20_000):
    a, b = per_op(ours, number), per_op(twin, number)
    print(f"{label:<34} ours {a * 1e6:8.2f} us   python {b * 1e6:8.2f} us   ratio {a / b:5.2f}")


def png(width, height):
    ramp = bytes(range(256)) * (width * 3 // 256 + 2)
    raw = b"".join(b"\0" + ramp[y % 256:y % 256 + width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def tone(seconds, rate=44_100):
    pcm = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                   for i in range(int(seconds * rate)))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return out.getvalue()


def main():
    ours = ContentPolicy(text=[TextConstraint(max_size=200, on_violation="raise"),
                               TextConstraint(max_size=100)])
    twin = PyPolicy(text=[PyText(max_size=200, on_violation="raise"), PyText(max_size=100)])
    short, long = "x" * 50, "y" * 150
    compare("text that fits", lambda: ours.enforce(short), lambda: twin.enforce(short))
    compare("text that is cut", lambda: ours.enforce(long), lambda: twin.enforce(long))
    compare("tuple of two texts", lambda: ours.enforce((short, long)),
            lambda: twin.enforce((short, long)))

    image = Attachment(data=png(3000, 2000), filename="a.png", mime_type="image/png",
                       extension="png")
    pixels = ContentPolicy(image=[{"max_size": 1024, "unit": "pixels"}])
    nbytes = ContentPolicy(image=[{"max_size": 50_000, "unit": "bytes"}])
    clip = Attachment(data=tone(60), filename="a.wav", mime_type="audio/wav", extension="wav")
    mp3 = clip.model_copy(update={"data": _audio.decode(clip.data, "wav").encode("mp3"),
                                  "extension": "mp3", "mime_type": "audio/mpeg"})
    seconds = ContentPolicy(audio=[{"max_size": 10, "unit": "seconds"}])
    budget = ContentPolicy(audio=[{"max_size": 200_000, "unit": "bytes"}])
    for label, policy, item in [
        ("image 3000x2000 to 1024 px", pixels, image),
        ("image 3000x2000 under 50 kB", nbytes, image),
        ("wav 60 s trimmed to 10 s", seconds, clip),
        ("mp3 60 s trimmed to 10 s", seconds, mp3),
        ("mp3 60 s under 200 kB", budget, mp3),
    ]:
        print(f"{label:<34} {per_op(lambda: policy.enforce(item), 3) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
