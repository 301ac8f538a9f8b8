import pytest

from fakes.scripted_lm_invoker import Scripted, model_id
from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.schema import ContextWindow, Message

FAST = {"max_retries": 3, "base_delay": 0, "max_delay": 0}


async def test_context_window_refused_at_once(make):
    inv = make(retry_config=FAST)
    with pytest.raises(NotImplementedError) as info:
        await inv.get_context_window()
    assert str(info.value) == ("The 'Scripted' with model id 'openai/gpt-4o' does not support "
                               "getting context window.")


async def test_count_input_tokens_refused_after_input_processing(make):
    inv = make(retry_config=FAST)
    with pytest.raises(NotImplementedError, match="does not support counting input tokens.$"):
        await inv.count_input_tokens("hello")
    with pytest.raises(ValueError, match="Messages cannot be empty"):
        await inv.count_input_tokens([])


async def test_overridden_hooks_run_under_the_retry(make):
    class Counting(Scripted):
        _required_config = {"required": 1}
        attempts = 0

        def _build_config(self):
            self._builtin_config = {"builtin": 2}

        async def _count_input_tokens(self, messages, config):
            Counting.attempts += 1
            if Counting.attempts == 1:
                raise ConnectionError("flaky")
            self.seen = (messages, config)
            return 12

        async def _get_context_window(self):
            return ContextWindow(max_input_tokens=100, max_output_tokens=10)

    inv = make(cls=Counting, retry_config=FAST, default_hyperparameters={"temperature": 1})
    assert await inv.count_input_tokens("hi") == 12
    assert Counting.attempts == 2
    assert inv.seen == ([("formatted", Message.user("hi"))], {"builtin": 2, "required": 1})
    assert (await inv.get_context_window()).max_input_tokens == 100


async def test_release_resources_walks_the_class_chain():
    released = []

    class Mixin:
        async def release_resources(self):
            released.append(type(self).__name__)

    class After(Scripted, Mixin):
        pass

    class Before(Mixin, Scripted):
        pass

    await Scripted(model_id()).release_resources()
    await Scripted(model_id()).release_resources()
    inv = After(model_id())
    await inv.release_resources()
    await inv.release_resources()
    await Before(model_id()).release_resources()
    assert released == ["After", "After", "Before"]


async def test_release_resources_reaches_the_persistent_client_mixin():
    closed = []

    class Client:
        def is_closed(self):
            return bool(closed)

        async def close(self):
            closed.append(True)

    class Persistent(Scripted, PersistentClientMixin):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._register_client()

        def _create_client(self):
            return Client()

    inv = Persistent(model_id(), client_config={"lifecycle": "persistent"})
    await inv.release_resources()
    assert closed == [True]
