import pytest

from fakes.scripted_lm_invoker import Scripted, model_id
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.schema import ModelProvider


class Spy(Scripted):
    """Records the arguments of every `invoke` before running it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.invocations = []

    async def invoke(self, *args, **kwargs):
        self.invocations.append((args, kwargs))
        return await super().invoke(*args, **kwargs)


@pytest.fixture
def spy():
    def build(*script, name="gpt-4o", provider=ModelProvider.OPENAI, **kwargs):
        return Spy(model_id(provider, name), script=list(script), **kwargs)

    return build


@pytest.fixture
def builder():
    return PromptBuilder("You answer about {topic}.", "{question}")

