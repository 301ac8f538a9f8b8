import os
import secrets
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "scripts"))
import local_model  # noqa: E402


@pytest.fixture(scope="session")
def local_server():
    """One local model server for the test session, started with an API key. A small
    model answers as fast on two threads, and two threads do not stall when parallel
    builds keep the machine busy."""
    threads = None if local_model.THREADS_ENV in os.environ else 2
    with local_model.start_local_model(api_key=secrets.token_urlsafe(16), threads=threads) as server:
        yield server


def pytest_collection_modifyitems(items):
    here = Path(__file__).parent
    for item in items:
        if here in Path(item.fspath).parents:
            item.add_marker(pytest.mark.local_model)
