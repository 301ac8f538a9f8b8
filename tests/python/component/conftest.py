import pytest

from fakes.scripted_lm_invoker import spy_factory
from ravu_inference.prompt_builder import PromptBuilder


@pytest.fixture
def spy():
    return spy_factory


@pytest.fixture
def builder():
    return PromptBuilder("{context}", "{query}")
