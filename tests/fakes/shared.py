"""The recorded provider replies the fakes, tests, benchmarks and fuzzer read: in the
repository, under tests/fakes/recorded (their source and license in its README)."""

from __future__ import annotations

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RECORDED = ROOT / "tests" / "fakes" / "recorded"


def recorded_dir(folder: str = "") -> Path:
    """A folder of the recorded replies; one that is not there is an error, never an empty
    folder (a test over its files would pass over none)."""
    path = RECORDED / folder
    if not path.is_dir():
        raise FileNotFoundError(f"no recorded replies at {path}")
    return path
