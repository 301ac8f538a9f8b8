import importlib

import pytest

import ravu_inference.schema as schema

MODULES = {
    "activity": ["Activity"],
    "attachment_store": ["AttachmentStore"],
    "code_exec_result": ["CodeExecResult"],
    "context_window": ["ContextWindow"],
    "credentials": ["OAuthCredentials"],
    "dm_input": ["DMContent", "DMInput", "DMQuestion"],
    "dm_output": ["ChoiceAnswer", "DMAnswer", "DMOutput", "NoulAnswer", "RefusalAnswer", "ScoreAnswer"],
    "formatter": ["HistoryFormatter"],
    "events": ["ActivityEvent", "CodeEvent", "ResponseEvent", "ThinkingEvent"],
    "lm_input": ["LMInput"],
    "lm_output": ["LMOutput", "LMOutputData", "LMOutputItem"],
    "mcp": ["MCPCall"],
    "message": ["Message"],
    "native_tool": ["NativeTool"],
    "skill": ["Skill"],
    "thinking": ["Thinking"],
    "token_usage": ["InputTokenDetails", "OutputTokenDetails", "TokenUsage"],
    "tool_call": ["ToolCall"],
    "tool_result": ["ToolResult"],
    "type_alias": ["DMValue", "EMContent", "LMTool", "MessageContent", "ResponseSchema", "Vector"],
}


@pytest.mark.parametrize("module", sorted(MODULES))
def test_root_names_are_the_defining_modules_objects(module):
    mod = importlib.import_module(f"ravu_inference.schema.{module}")
    for name in MODULES[module]:
        assert getattr(schema, name) is getattr(mod, name)
        assert name in schema.__all__


def test_export_order_follows_the_declared_list():
    order = [n for n in schema.__all__ if n in {"LMOutputItem", "LMOutputData", "Message"}]
    assert order == ["LMOutputItem", "LMOutputData", "Message"]
