"""Calls that once ended the process raise the error a Python class would raise. Each runs
in a child process, so a crash fails its case instead of the whole run."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import asyncio, inspect, sys
    import ravu_core, ravu_inference
    {imports}
    try:
        result = {call}
        if inspect.isawaitable(result):
            asyncio.run(result)
    except Exception as e:
        print(type(e).__name__)
    else:
        print("no error")
    """
)

CASES = [
    # An accessor whose look-up failed, handed to a tuple, a list, a dict or a call.
    ("from ravu_inference.prompt_formatter import AgnosticPromptFormatter",
     'AgnosticPromptFormatter().format("x")', "AttributeError"),
    ("from ravu_inference.prompt_formatter import OpenAIPromptFormatter",
     'OpenAIPromptFormatter().format(b"\\x00\\xff")', "AttributeError"),
    ("from ravu_inference.lm_invoker import _openai_responses", "_openai_responses.parse_thinking(1)",
     "AttributeError"),
    ("from ravu_inference.lm_invoker import _openai_responses", "_openai_responses.parse_tool_result(1)",
     "AttributeError"),
    # A C++ object read through a handle of another type, or before it was made.
    ("from ravu_inference._json import WireObject", "WireObject.__repr__(0)", "TypeError"),
    ("from ravu_inference._json import WireObject", "WireObject.__new__(WireObject).id", "AttributeError"),
    # A list or tuple taken on trust.
    ("from ravu_inference.client_management import ClientManager", "ClientManager()._close_bucket(1)",
     "TypeError"),
    # A long text taken for a list: one warning for each of its characters made it a hang.
    ("from ravu_inference.client_management import ClientManager",
     "ClientManager()._close_bucket('x' * 100000)", "TypeError"),
    # An operation's `self` given by keyword.
    ("from ravu_inference.lm_invoker.operations.batch_operations.batch_operations import BatchOperations",
     "BatchOperations.list(self=None)", "AttributeError"),
]


@pytest.mark.parametrize(("imports", "call", "error"), CASES, ids=[c[1] for c in CASES])
def test_the_call_raises_instead_of_crashing(imports, call, error):
    child = subprocess.run([sys.executable, "-c", CHILD.format(imports=imports, call=call)],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == error
