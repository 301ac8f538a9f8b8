import sys
from pathlib import Path

# tests/ holds the shared fakes package.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes.fixtures import answerless_port, fake_server, h2_server, self_signed, threaded_server  # noqa: E402,F401
