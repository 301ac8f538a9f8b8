"""The README's examples, run as a reader types them: every Python block in order, in one
namespace, with top-level `await`, against the local model (`<base-url>` and `<key>` are
its URL and key). A block right after a `<!-- compile-only: why -->` line needs a hosted
service and is only compiled. Nothing is checked about the answers' wording: an example
passes when it runs without an exception."""

import ast
import inspect
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[3] / "README.md"
FENCE = "```python\n"
BLOCK = re.compile(r"^(?P<mark><!-- compile-only:[^\n]*-->\n)?```python\n(?P<code>.*?)^```$", re.M | re.S)


def examples(text):
    """(first line, code, compile only) of each Python block."""
    return [(text.count("\n", 0, m.start("code")) + 1, m["code"], m["mark"] is not None)
            for m in BLOCK.finditer(text)]


def compiled(code, line):
    # Padded so that tracebacks and syntax errors point at the README's own lines.
    return compile("\n" * (line - 1) + code, str(README), "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)


def test_every_python_block_is_found():
    text = README.read_text()
    found = examples(text)
    assert len(found) == text.count(FENCE) and len(found) > 10
    # The marker only ever stands right before a block.
    assert text.count("<!-- compile-only:") == sum(only for _, _, only in found) > 0


async def test_readme_examples_run(local_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # whatever an example writes stays out of the checkout
    namespace = {"__name__": "__main__"}
    programs = [(line, compiled(code.replace("<base-url>", local_server.base_url)
                                .replace("<key>", local_server.api_key), line), compile_only)
                for line, code, compile_only in examples(README.read_text())]
    for line, program, compile_only in programs:
        if compile_only:
            continue
        try:
            result = eval(program, namespace)
            if inspect.iscoroutine(result):
                await result
        except Exception as error:
            pytest.fail(f"the README example at line {line} failed: {type(error).__name__}: {error}")
