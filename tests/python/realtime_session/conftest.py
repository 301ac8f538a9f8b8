import ctypes
import json
import os
import stat
import sys
import textwrap
from pathlib import Path

import importlib.util

import pytest

# The stand-in PortAudio library that the build puts beside the test extension's folder
# (the modules under test may be an installed copy elsewhere); set before any test opens
# PortAudio, which the process does once.
TEST_BUILD = Path(importlib.util.find_spec("_rt_testing").origin).resolve().parents[1]
FAKE_PORTAUDIO = TEST_BUILD / "testlib" / "libfake_portaudio.so"
os.environ["RAVU_PORTAUDIO_LIBRARY"] = str(FAKE_PORTAUDIO)

TOOL = """\
#!{python}
# A stand-in for ALSA's {name}: records its arguments, then acts as FAKE_MODE says.
import json, os, signal, sys, time
log = os.environ["FAKE_LOG"]
with open(log, "a") as f:
    f.write(json.dumps({{"argv": sys.argv, "pid": os.getpid()}}) + "\\n")
mode = os.environ.get("FAKE_MODE", "")
if "ignore-term" in mode:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if "{name}" == "arecord":
    while "flood" in mode:  # faster than any reader, until the pipe or a signal ends it
        sys.stdout.buffer.write(bytes(65536))
        sys.stdout.buffer.flush()
    for size in filter(None, os.environ.get("FAKE_CHUNKS", "").split(",")):
        sys.stdout.buffer.write(bytes([len(size) % 256]) * int(size))
        sys.stdout.buffer.flush()
        time.sleep(0.02)
    if "hang" in mode or "ignore-term" in mode:
        time.sleep(60)
else:
    if "die" in mode:
        sys.exit(1)
    if "stall" in mode:  # reads nothing
        time.sleep(60)
    with open(os.environ["FAKE_OUT"], "ab") as out:
        while True:
            data = sys.stdin.buffer.read1(65536)
            if not data:
                break
            out.write(data)
            out.flush()
    if "ignore-term" in mode:
        time.sleep(60)
"""


class Tools:
    """Fake arecord and aplay first on PATH."""

    def __init__(self, root, monkeypatch):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.log = root / "calls.jsonl"
        self.out = root / "played.raw"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("FAKE_LOG", str(self.log))
        monkeypatch.setenv("FAKE_OUT", str(self.out))
        monkeypatch.setenv("PATH", f"{self.bin}{os.pathsep}{os.environ['PATH']}")
        for name in ("arecord", "aplay"):
            path = self.bin / name
            path.write_text(TOOL.format(python=sys.executable, name=name))
            path.chmod(path.stat().st_mode | stat.S_IEXEC)

    def set(self, mode="", chunks=()):
        self.monkeypatch.setenv("FAKE_MODE", mode)
        self.monkeypatch.setenv("FAKE_CHUNKS", ",".join(str(c) for c in chunks))

    def remove(self, name):
        (self.bin / name).unlink()
        self.monkeypatch.setenv("PATH", str(self.bin))

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def played(self):
        return self.out.read_bytes() if self.out.exists() else b""


@pytest.fixture
def tools(tmp_path, monkeypatch):
    return Tools(tmp_path, monkeypatch)


class FakePortAudio:
    """Drives the stand-in PortAudio library through its fake_pa_* functions."""

    paDeviceUnavailable = -9985
    paInternalError = -9986

    def __init__(self):
        self.lib = ctypes.CDLL(str(FAKE_PORTAUDIO))
        self.lib.fake_pa_written.restype = ctypes.c_size_t
        self.lib.fake_pa_reset()

    def script(self, blocks, end=True):
        """Blocks of float samples delivered from the fake's own thread once started."""
        flat = [s for block in blocks for s in block]
        data = (ctypes.c_float * max(1, len(flat)))(*flat)
        frames = (ctypes.c_ulong * max(1, len(blocks)))(*[len(b) for b in blocks])
        self.lib.fake_pa_script(data, frames, len(blocks), int(end))

    def fail(self, function, code=paDeviceUnavailable):
        self.lib.fake_pa_fail(function.encode(), code)

    def hold_writes(self, hold):
        self.lib.fake_pa_hold_writes(int(hold))

    def in_write(self):
        return bool(self.lib.fake_pa_in_write())

    def delivered(self):
        return self.lib.fake_pa_delivered()

    def open_streams(self):
        return self.lib.fake_pa_open_streams()

    def written(self):
        size = self.lib.fake_pa_written(None, 0)
        buf = ctypes.create_string_buffer(max(1, size))
        self.lib.fake_pa_written(buf, size)
        return buf.raw[:size]

    def opened(self):
        i, o, cb = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        rate, fmt = ctypes.c_double(), ctypes.c_ulong()
        self.lib.fake_pa_opened(ctypes.byref(i), ctypes.byref(o), ctypes.byref(rate),
                                ctypes.byref(fmt), ctypes.byref(cb))
        return {"in": i.value, "out": o.value, "rate": rate.value, "format": fmt.value,
                "callback": bool(cb.value)}


@pytest.fixture
def portaudio(monkeypatch):
    """The fake PortAudio, with the interpreter claiming to be on Windows."""
    fake = FakePortAudio()
    monkeypatch.setattr(sys, "platform", "win32")
    yield fake
    fake.hold_writes(False)


def drain(queue):
    items = []
    while not queue.empty():
        items.append(queue.get_nowait())
    return items
