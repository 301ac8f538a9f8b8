import pytest
from .messages import TOOL_CALL, message

import ravu_inference.prompt_formatter as package
from ravu_inference.prompt_formatter import AgnosticPromptFormatter, OpenAIPromptFormatter
from ravu_inference.prompt_formatter.prompt_formatter import BasePromptFormatter


def test_package_surface():
    assert package.__all__ == ["AgnosticPromptFormatter", "HuggingFacePromptFormatter",
                               "LlamaPromptFormatter", "MistralPromptFormatter",
                               "OpenAIPromptFormatter"]
    for name in package.__all__:
        assert issubclass(getattr(package, name), BasePromptFormatter)
    assert package.LlamaPromptFormatter.__module__ == "ravu_inference.prompt_formatter.llama_prompt_formatter"


def test_base_is_abstract_and_its_hook_raises_bare():
    with pytest.raises(TypeError, match="abstract"):
        BasePromptFormatter()

    class Delegating(BasePromptFormatter):
        def _format(self, prompt):
            return BasePromptFormatter._format(self, prompt)

    with pytest.raises(NotImplementedError) as info:
        Delegating().format([])
    assert str(info.value) == ""


@pytest.mark.parametrize("formatter,lines", [
    (AgnosticPromptFormatter(), ["You are a helpful assistant.", "Hello", "how are you?"]),
    (AgnosticPromptFormatter("\n###\n", "---"), ["You are a helpful assistant.", "###", "Hello---how are you?"]),
    (OpenAIPromptFormatter(), ["System: You are a helpful assistant.", "User: Hello", "how are you?"]),
    (OpenAIPromptFormatter("---"), ["System: You are a helpful assistant.", "User: Hello---how are you?"]),
])
def test_worked_example(conversation, formatter, lines):
    assert formatter.format(conversation) == "\n".join(lines)


@pytest.mark.parametrize("messages,agnostic,openai", [
    ([], "", ""),
    ([message("assistant", "Hi")], "Hi", "Assistant: Hi"),
    ([message("user")], "", "User: "),
    ([message("user", "", "A")], "\nA", "User: \nA"),
    ([message("user", "a"), message("assistant", TOOL_CALL), message("user", "b")], "a\n\nb",
     "User: a\nAssistant: \nUser: b"),
    ([message("user", "x\n  y ")], "x\n  y ", "User: x\n  y "),
])
def test_edges(messages, agnostic, openai):
    assert AgnosticPromptFormatter().format(messages) == agnostic
    assert OpenAIPromptFormatter().format(messages) == openai


def test_separators_are_read_at_each_call(conversation):
    formatter = AgnosticPromptFormatter()
    formatter.message_separator = ""
    formatter.content_separator = "|"
    assert formatter.format(conversation) == "You are a helpful assistant.Hello|how are you?"


def test_subclass_receives_role_and_text_pairs(conversation):
    class Pairs(BasePromptFormatter):
        def _format(self, prompt):
            return repr(prompt)

    assert Pairs(" ").format(conversation) == repr(
        [(conversation[0].role, "You are a helpful assistant."), (conversation[1].role, "Hello how are you?")])
