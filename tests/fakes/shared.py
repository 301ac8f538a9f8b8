"""The shared folder beside the project (`../shared` from the project's root, or the folder
RAVU_SHARED_DIR names): the recorded provider replies the fakes, tests and fuzzer read."""

from __future__ import annotations

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def shared_dir() -> Path:
    named = os.environ.get("RAVU_SHARED_DIR")
    return Path(named).resolve() if named else (ROOT.parent / "shared").resolve()


SHARED = shared_dir()
RECORDED = SHARED / "fixtures" / "recorded"


def recorded_dir(folder: str = "") -> Path:
    """A folder of the recorded replies; one that is not there is an error, never an empty
    folder (a test over its files would pass over none)."""
    path = RECORDED / folder
    if not path.is_dir():
        raise FileNotFoundError(f"no recorded replies at {path}: the shared folder is ../shared beside the "
                                f"project's root, or the folder RAVU_SHARED_DIR names")
    return path
