import sys
import types

import pytest
from .messages import TOOL_CALL, message

from ravu_inference.prompt_formatter import (
    HuggingFacePromptFormatter,
    LlamaPromptFormatter,
    MistralPromptFormatter,
)
from ravu_inference.prompt_formatter.huggingface_prompt_formatter import TOKENIZER_LOAD_ERROR_MESSAGE


class Tokenizer:
    """A local stand-in for a HuggingFace tokenizer: renders a simple chat markup."""

    def __init__(self, path):
        self.path = path
        self.calls = []

    def apply_chat_template(self, conversation, **options):
        self.calls.append((conversation, options))
        return "".join(f"<|{m['role']}|>{m['content']}" for m in conversation)


@pytest.fixture
def hub(monkeypatch):
    """Installs a fake `transformers` whose AutoTokenizer knows the paths in `hub.known`."""
    loads = []

    def from_pretrained(path, *args, **kwargs):
        loads.append((path, args, kwargs))
        if path not in state.known:
            raise OSError(f"{path} is not a local folder and is not a valid model identifier")
        return Tokenizer(path)

    module = types.ModuleType("transformers")
    module.AutoTokenizer = types.SimpleNamespace(from_pretrained=from_pretrained)
    monkeypatch.setitem(sys.modules, "transformers", module)
    state = types.SimpleNamespace(known=set(), loads=loads)
    return state


def load_error(path):
    return TOKENIZER_LOAD_ERROR_MESSAGE.replace("{path}", path)


def test_load_error_message_has_eight_lines_and_one_placeholder():
    lines = TOKENIZER_LOAD_ERROR_MESSAGE.split("\n")
    assert len(lines) == 8 and not TOKENIZER_LOAD_ERROR_MESSAGE.endswith("\n")
    assert TOKENIZER_LOAD_ERROR_MESSAGE.count("{") == 1 and "{path}" in lines[3]
    assert lines[0] == "Failed to load tokenizer because either the provided model name or path is incorrect"
    assert lines[3].startswith("2. You have access to the model's repository (")
    assert lines[3].endswith("/{path}) (Only for gated models).")
    assert lines[7] == "   3.3. Enter your HuggingFace token."
    assert all(lines[i].startswith("   3.") and lines[i].count("```") == (2 if i < 7 else 0) for i in (5, 6, 7))


def test_formats_through_the_chat_template(hub):
    hub.known.add("org/model")
    formatter = HuggingFacePromptFormatter("org/model", content_separator="---")
    messages = [message("system", "Be brief."), message("user", "Hello", TOOL_CALL, "how are you?"),
                message("assistant")]
    assert formatter.format(messages) == "<|system|>Be brief.<|user|>Hello---how are you?<|assistant|>"
    conversation, options = formatter.tokenizer.calls[0]
    assert options == {"tokenize": False}
    assert conversation[1] == {"role": "user", "content": "Hello---how are you?"}
    assert list(conversation[0]) == ["role", "content"]
    assert hub.loads == [("org/model", (), {})]
    assert formatter.format([]) == ""


@pytest.mark.parametrize("cls,args,path", [
    (LlamaPromptFormatter, (), "meta-llama/Meta-Llama-3.1-8B-Instruct"),
    (MistralPromptFormatter, (), "mistralai/Mistral-7B-Instruct-v0.3"),
    (MistralPromptFormatter, ("Mistral-7B-Instruct-v0.1",), "mistralai/Mistral-7B-Instruct-v0.1"),
    (LlamaPromptFormatter, ("meta-llama/x",), "meta-llama/meta-llama/x"),
])
def test_hub_formatters_prefix_the_model_name(hub, cls, args, path):
    hub.known.add(path)
    formatter = cls(*args)
    assert formatter.tokenizer.path == path and formatter.content_separator == "\n"


@pytest.mark.parametrize("cls,args,path", [
    (HuggingFacePromptFormatter, ("missing/model",), "missing/model"),
    (LlamaPromptFormatter, ("meta-llama/x",), "meta-llama/meta-llama/x"),
])
def test_wrong_path_raises_the_load_error(hub, cls, args, path):
    with pytest.raises(OSError) as info:
        cls(*args)
    assert str(info.value) == load_error(path)
    assert isinstance(info.value.__cause__, OSError)


def test_other_load_errors_pass_unchanged(monkeypatch):
    module = types.ModuleType("transformers")

    def broken(path):
        raise RuntimeError("boom")

    module.AutoTokenizer = types.SimpleNamespace(from_pretrained=broken)
    monkeypatch.setitem(sys.modules, "transformers", module)
    with pytest.raises(RuntimeError, match="^boom$"):
        HuggingFacePromptFormatter("any")


def test_missing_library_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)
    with pytest.raises(ImportError, match="huggingface") as info:
        MistralPromptFormatter()
    assert not isinstance(info.value, OSError)
    # named after this package, not after the test module that called into C++
    assert str(info.value).endswith('pip install "ravu-inference[huggingface]".')


def test_rendering_errors_pass_unchanged(hub):
    hub.known.add("m")
    formatter = HuggingFacePromptFormatter("m")

    def refuse(conversation, **options):
        raise ValueError("Conversation roles must alternate")

    formatter.tokenizer.apply_chat_template = refuse
    with pytest.raises(ValueError, match="alternate"):
        formatter.format([message("assistant", "x")])


@pytest.mark.parametrize("element", [("user",), ("user", "a", "b"), 5])
def test_format_hook_needs_pairs(hub, element):
    hub.known.add("m")
    with pytest.raises((ValueError, TypeError)):
        HuggingFacePromptFormatter("m")._format([element])
