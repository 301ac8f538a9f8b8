"""Where the tests find the shared folder: `../shared` beside the project's root, or the
folder RAVU_SHARED_DIR names; a folder of recorded replies that is not there is an error,
never an empty list of cases."""

import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[2]


def run(code: str, shared: str | None):
    env = {k: v for k, v in os.environ.items() if k != "RAVU_SHARED_DIR"}
    if shared is not None:
        env["RAVU_SHARED_DIR"] = shared
    return subprocess.run([sys.executable, "-c", code], cwd=TESTS, env=env, capture_output=True, text=True)


def test_the_shared_folder_is_beside_the_project_unless_named(tmp_path):
    code = "from fakes import shared; print(shared.SHARED, shared.RECORDED)"
    assert run(code, None).stdout.split() == [str((TESTS.parent.parent / "shared").resolve()),
                                              str((TESTS.parent.parent / "shared" / "fixtures" / "recorded").resolve())]
    assert run(code, str(tmp_path)).stdout.split()[0] == str(tmp_path.resolve())


def test_recorded_replies_missing_is_an_error(tmp_path):
    got = run("from fakes import anthropic; print(anthropic.replies())", str(tmp_path))
    assert got.returncode != 0 and "no recorded replies at " + str(tmp_path / "fixtures" / "recorded") in got.stderr
