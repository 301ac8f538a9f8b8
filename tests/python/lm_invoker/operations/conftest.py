import logging

import pytest

from ravu_core.retry import RetryConfig
from ravu_inference.exceptions.error_extractor import CommonErrorExtractor


class FakeInvoker:
    """The members of an LM invoker that the operation namespaces use."""

    def __init__(self, max_retries=0):
        self.retry_config = RetryConfig(max_retries=max_retries, base_delay=0.0, jitter=False)
        self._error_extractor = CommonErrorExtractor()
        self._logger = logging.getLogger("tests.lm_invoker.operations")
        self.calls = []

    async def invoke(self, messages, hyperparameters=None, event_emitter=None, max_calls=1,
                     trace_attributes=None, trace_config=None):
        if max_calls < 1:
            raise ValueError("`max_calls` cannot be lower than 1.")
        self.calls.append((messages, hyperparameters, event_emitter, max_calls,
                           trace_attributes, trace_config))
        return "output"


class BedrockLMInvoker(FakeInvoker):
    pass


@pytest.fixture
def invoker():
    return BedrockLMInvoker()


@pytest.fixture
def make_invoker():
    return BedrockLMInvoker
