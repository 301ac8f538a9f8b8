import logging

import pytest


@pytest.fixture
def attachment_logs(caplog):
    """Records of the attachment modules' loggers, from debug level on."""
    caplog.set_level(logging.DEBUG, logger="ravu_inference.schema.attachment")
    return caplog
