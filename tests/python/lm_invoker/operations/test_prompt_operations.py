import pytest

from ravu_inference.lm_invoker.operations.prompt_operations import PromptOperations
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.schema import MessageRole

NOT_SET = ("Prompt builder is not set. Call lm_invoker.prompt.build(...) before "
           "lm_invoker.prompt.invoke(...).")


@pytest.fixture
def prompt(invoker):
    return PromptOperations(invoker)


async def test_build_then_invoke_binds_prompt_variables(prompt, invoker):
    assert prompt.supported_methods == frozenset({"build", "clear", "invoke"})
    assert prompt.prompt_builder is None
    assert prompt.build(user_template="{query}") is invoker
    assert await prompt.invoke(query="hello") == "output"
    [(messages, *rest)] = invoker.calls
    assert [m.role for m in messages] == [MessageRole.USER]
    assert messages[0].contents == ["hello"]
    assert rest == [None, None, 1, None, None]


async def test_invoke_passes_every_argument_on_in_order(prompt, invoker):
    prompt.build(system_template="be {tone}", user_template="{q}")
    emitter, attrs, config = object(), {"a": 1}, {"prompt": None}
    await prompt.invoke(None, ["extra"], {"temperature": 0}, emitter, 3, attrs, config,
                        tone="kind", q="hi")
    [(messages, hyperparameters, event_emitter, max_calls, trace_attributes, trace_config)] = (
        invoker.calls)
    assert [m.role for m in messages] == [MessageRole.SYSTEM, MessageRole.USER]
    assert messages[1].contents == ["hi", "extra"]
    assert (hyperparameters, event_emitter, max_calls) == ({"temperature": 0}, emitter, 3)
    assert trace_attributes is attrs and trace_config is config


async def test_invoke_without_a_builder_fails_before_any_model_call(prompt, invoker):
    call = prompt.invoke(query="x")
    with pytest.raises(ValueError) as caught:
        await call
    assert str(caught.value) == NOT_SET
    prompt.build(user_template="{query}")
    prompt.clear()
    with pytest.raises(ValueError, match="Prompt builder is not set"):
        await prompt.invoke(query="x")
    assert invoker.calls == []


async def test_formatting_and_invoker_failures_pass_unchanged(prompt, invoker):
    prompt.build(user_template="{query}")
    with pytest.raises(ValueError, match="Missing required keys: "):
        await prompt.invoke()
    with pytest.raises(ValueError, match="`max_calls` cannot be lower than 1."):
        await prompt.invoke(max_calls=0, query="x")
    assert invoker.calls == []


@pytest.mark.parametrize("kwargs,error,text", [
    ({"prompt_builder": "B", "prompt_builder_kwargs": {}}, ValueError,
     "Provide either prompt_builder or prompt templates, not both."),
    ({"prompt_builder": "B", "user_template": "u"}, ValueError,
     "Provide either prompt_builder or prompt templates, not both."),
    ({}, ValueError,
     "Prompt builder input is required. Provide prompt_builder or at least one template."),
    ({"prompt_builder_kwargs": {"use_jinja": True}}, ValueError,
     "At least one of `system_template` or `user_template` must be provided."),
    ({"user_template": "u", "prompt_builder_kwargs": {"user_template": "v"}}, TypeError,
     "got multiple values for keyword argument 'user_template'"),
    ({"user_template": "u", "prompt_builder_kwargs": [("a", 1)]}, TypeError,
     "argument after ** must be a mapping"),
])
def test_build_refusals_keep_the_stored_builder(prompt, kwargs, error, text):
    kept = PromptBuilder(user_template="{kept}")
    prompt.build(kept)
    with pytest.raises(error) as caught:
        prompt.build(**kwargs)
    assert text in str(caught.value)
    assert prompt.prompt_builder is kept


def test_build_replaces_and_passes_builder_arguments(prompt, invoker):
    first = PromptBuilder(user_template="a")
    prompt.build(first)
    assert prompt.build(user_template="{x}", prompt_builder_kwargs={"key_defaults": {"x": "d"}}
                        ) is invoker
    assert prompt.prompt_builder is not first
    assert prompt.prompt_builder.prompt_key_set == {"x"}
    assert prompt.clear() is invoker and prompt.prompt_builder is None
