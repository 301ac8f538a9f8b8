import pytest

from ravu_inference.schema import Attachment

from .messages import message

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


@pytest.fixture
def conversation():
    """A system message, then a user message with two texts around an image."""
    return [
        message("system", "You are a helpful assistant."),
        message("user", "Hello", Attachment.from_bytes(PNG), "how are you?"),
    ]
