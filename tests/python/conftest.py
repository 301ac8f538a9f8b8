import sys
from pathlib import Path

# tests/ holds the shared fakes package.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes.fixtures import (  # noqa: E402,F401
    answerless_port, aws_env, fake_bedrock, fake_server, h2_server, self_signed, threaded_bedrock, threaded_server)
