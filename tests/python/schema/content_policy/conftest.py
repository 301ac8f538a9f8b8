import logging

import pytest

from . import media


@pytest.fixture
def policy_logs(caplog):
    """Records of the content-policy loggers, from debug level on."""
    caplog.set_level(logging.DEBUG, logger="ravu_inference.schema.content_policy")
    return caplog


@pytest.fixture
def no_ffmpeg(monkeypatch, tmp_path):
    """A PATH on which no `ffmpeg` program can be found."""
    monkeypatch.setenv("PATH", str(tmp_path))


@pytest.fixture
def without_engine(monkeypatch):
    """Makes the named media engine module impossible to import."""
    def hide(name):
        monkeypatch.setitem(__import__("sys").modules, name, None)
    return hide


@pytest.fixture(scope="session")
def tone25_mp3():
    return media.encode_audio(media.wav_tone(25.0), "wav", "mp3")
