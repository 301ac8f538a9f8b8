"""Activity, code execution result, MCP call, skill, attachment store and context window."""
import pydantic
import pytest

from ravu_inference.schema import (
    Activity,
    Attachment,
    AttachmentStore,
    CodeExecResult,
    ContextWindow,
    MCPCall,
    Skill,
    Thinking,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


def test_activity_dump_keeps_type_first_then_extras_in_order():
    assert Activity().model_dump() == {"type": ""}
    activity = Activity(second=None, first=Thinking(thinking="t"), type="open_page")
    dump = activity.model_dump()
    assert list(dump) == ["type", "second", "first"]
    assert dump["first"] == {"id": "", "thinking": "t", "type": "", "data": ""}
    assert isinstance(activity.first, Thinking) and dump["second"] is None
    dump["type"] = "changed"
    assert activity.type == "open_page"


def test_activity_type_is_text():
    with pytest.raises(pydantic.ValidationError):
        Activity(type=3)


def test_code_exec_result_outputs():
    a, b = CodeExecResult(), CodeExecResult()
    assert (a.id, a.code, a.output) == ("", "", [])
    a.output.append("printed")
    assert b.output == []
    image = Attachment.from_bytes(PNG, "plot.png")
    run = CodeExecResult(id="r", code="plot()", output=["a", image, "b"])
    assert run.output[1] is image and run.output[::2] == ["a", "b"]
    assert str(run).startswith("CodeExecResult(id='r', code='plot()', output=['a', Attachment(")


@pytest.mark.parametrize("kwargs", [{"id": 1}, {"code": 2}, {"output": "x"}, {"output": [3]}])
def test_code_exec_result_rejects_wrong_kinds(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CodeExecResult(**kwargs)


def test_mcp_call_and_skill_defaults():
    call = MCPCall()
    assert (call.id, call.server_name, call.tool_name, call.args, call.output) == ("", "", "", {}, None)
    MCPCall().args["k"] = 1
    assert MCPCall().args == {}
    skill = Skill(id="s", provider="anthropic", skill_type="custom")
    assert (skill.name, skill.version, skill.metadata) == (None, None, {})
    with pytest.raises(pydantic.ValidationError, match="skill_type"):
        Skill(id="s", provider="anthropic")
    with pytest.raises(pydantic.ValidationError):
        Skill(id={}, provider="p", skill_type="t")


def test_attachment_store_text_form():
    store = AttachmentStore(id="vs_1", provider="openai")
    other = AttachmentStore(id="vs_2", provider="google")
    store.metadata["k"] = 1
    assert other.metadata == {}
    assert str(store) == repr(store) == "AttachmentStore(id='vs_1', provider='openai', metadata={'k': 1})"

    class Named(AttachmentStore):
        def __repr__(self):
            return "named"

    assert str(Named(id="a", provider="b")) == "named"


@pytest.mark.parametrize("kwargs", [{"id": "a"}, {"provider": "b"}, {"id": 1, "provider": "b"},
                                    {"id": "a", "provider": "b", "metadata": {1: 2}}])
def test_attachment_store_validation(kwargs):
    with pytest.raises(pydantic.ValidationError):
        AttachmentStore(**kwargs)


def test_context_window_limits():
    assert ContextWindow().max_input_tokens is None and ContextWindow().max_output_tokens is None
    assert ContextWindow(max_input_tokens=0).max_output_tokens is None
    assert ContextWindow(max_output_tokens=5).max_input_tokens is None
    for bad in ({"max_input_tokens": -1}, {"max_output_tokens": -1}, {"max_input_tokens": "many"}):
        with pytest.raises(pydantic.ValidationError):
            ContextWindow(**bad)
