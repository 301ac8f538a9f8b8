"""A process whose invoker keeps a persistent client forks: the child's calls start afresh on
the child's own loop, and the child, to its exit, leaves the parent's connections and loop
alone."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("fork_child.py")
KINDS = ["chat_completions", "responses", "anthropic", "google", "bedrock", "xai"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_persistent_client_used_before_fork_serves_the_child_and_the_parent(kind):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "AWS_EC2_METADATA_DISABLED": "true"}
    for name in list(env):
        if name.startswith("AWS_") and name != "AWS_EC2_METADATA_DISABLED":
            del env[name]
    run = subprocess.run([sys.executable, str(CHILD), kind], capture_output=True, text=True, timeout=120, env=env)
    assert run.stdout.splitlines() == ["parent: answered", "child: answered", "child exit: 0",
                                       "parent again: answered"], run.stdout + run.stderr
    assert run.returncode == 0, run.stderr
