"""The reply-reader fuzzer's committed corpus (tests/fuzz/replies, from tests/fuzz/replies.py)
replayed: replies, mutated or whole, served on 127.0.0.1 to every LM and embedding reader,
unstreamed, event by event and one byte at a time. Each holds the fuzzer's invariants: the
process neither dies nor hangs (the cases run in one child process, watched; a case that
kills it fails alone), a refusal is one of the library's errors and never the catch-all
wrapping a built-in error, the answer's accessors work, vectors hold numbers, and a valid
reply gives its text and tool calls (or its vectors) in every reading."""

import importlib.util
from pathlib import Path

import pytest

PATH = Path(__file__).resolve().parents[2] / "fuzz" / "replies.py"
_spec = importlib.util.spec_from_file_location("reply_fuzzer", PATH)
fuzzer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fuzzer)

CASES = fuzzer.corpus_cases([])


@pytest.fixture(scope="module")
def findings():
    return dict(zip((name for name, _ in CASES), fuzzer.run_batch([case for _, case in CASES])))


@pytest.mark.parametrize("name", [name for name, _ in CASES])
def test_a_fuzzed_reply_holds_the_invariants(findings, name):
    assert findings[name] is None, findings[name]
