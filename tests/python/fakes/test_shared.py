"""The tests read their data from the repository alone: no source of the tests, benchmarks,
fuzzer or build names a folder beside the checkout, every recorded reply a source names is
in tests/fakes, and a folder of recorded replies that is missing is an error."""

import re
from pathlib import Path

import pytest

from fakes import shared

ROOT = Path(__file__).resolve().parents[3]
FAKES = ROOT / "tests" / "fakes"
SOURCES = sorted([ROOT / name for name in ("CMakeLists.txt", "Makefile", "pyproject.toml", "README.md")] + [
    p for folder in ("tests", "bench", "scripts", "cmake") for p in ROOT.glob(f"{folder}/**/*")
    if p.is_file() and p.suffix in (".py", ".cpp", ".h", ".txt", ".cmake", ".sh", ".md", ".toml")
    and FAKES / "recorded" not in p.parents and p != Path(__file__).resolve()])

# How a source reaches a folder beside the project's root.
BESIDE = re.compile(r"RAVU_SHARED_DIR|\.\./shared\b|\.parent\s*/\s*[\"']shared[\"']"
                    r"|[\"']shared[\"']\s*/\s*[\"']fixtures")
DATA_NAME = re.compile(r"[\"'/]([\w.-]+\.(?:chunks\.txt|json))[\"']")
# A recorded reply's name starts with its provider's (the family the recording came from).
FAMILIES = {"amazon", "anthropic", "cohere", "deepseek", "google", "openai", "parallel", "reasoning", "xai"}


def read(path: Path) -> str:
    return path.read_text(errors="replace")


def test_no_source_names_a_folder_beside_the_checkout():
    found = [f"{p.relative_to(ROOT)}:{read(p)[:m.start()].count(chr(10)) + 1}: {m.group()}"
             for p in SOURCES for m in BESIDE.finditer(read(p))]
    assert found == []


def test_every_recorded_reply_a_source_names_is_in_the_repository():
    held = {p.name for p in [*(FAKES / "recorded").rglob("*"), *(FAKES / "schemas").iterdir()] if p.is_file()}
    named = {(p.relative_to(ROOT), m.group(1)) for p in SOURCES if p.suffix in (".py", ".cpp")
             for m in DATA_NAME.finditer(read(p)) if m.group(1).split("-")[0] in FAMILIES}
    assert len(named) > 50  # the sources above do name them: the pattern still finds them
    assert sorted((str(p), name) for p, name in named if name not in held) == []


def test_a_missing_folder_of_recorded_replies_is_an_error():
    assert shared.RECORDED == FAKES / "recorded" and shared.recorded_dir("bedrock").is_dir()
    with pytest.raises(FileNotFoundError, match="no recorded replies at .*absent"):
        shared.recorded_dir("absent")
