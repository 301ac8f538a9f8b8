import pytest

import ravu_inference.schema as schema
from ravu_inference.schema import enums

EXPECTED = {
    "AttachmentType": ["audio", "document", "image", "video"],
    "BatchStatus": ["in_progress", "finished", "failed", "canceling", "expired", "unknown"],
    "NativeToolType": ["code_interpreter", "data_store", "image_generation", "mcp_connector",
                       "mcp_server", "skill", "web_search"],
    "LMOutputType": ["text", "structured", "attachment", "tool_call", "thinking", "citation",
                     "code_exec_result", "mcp_call"],
    "DMQuestionType": ["noul", "choice", "score"],
    "InputTransformerType": ["filter_empty", "identity"],
    "OutputTransformerType": ["event_filter", "identity", "json", "think_tag", "validation"],
    "ValidationOutputMode": ["all", "any"],
    "OperationType": ["batch", "data_store", "file", "skill"],
    "ActivityType": ["find_in_page", "mcp_call", "mcp_list_tools", "open_page", "search",
                     "web_search"],
    "MessageRole": ["system", "user", "assistant"],
    "VectorFuserType": ["average", "sum"],
    "TruncateSide": ["RIGHT", "LEFT"],
    "JinjaEnvType": ["jinja_default", "restricted"],
    "WebSearchKey": ["pattern", "query", "sources", "type", "url"],
    "ClientLifecycle": ["ephemeral", "persistent"],
}


@pytest.mark.parametrize("name,values", EXPECTED.items())
def test_members_values_and_order(name, values):
    enum = getattr(enums, name)
    assert [m.value for m in enum] == values
    for member in enum:
        assert member == member.value and str(member) == member.value
        assert f"{member}" == member.value
        assert enum(member.value) is member
        if name != "TruncateSide":
            assert member.name == member.value.upper()
    assert enum.__module__ == "ravu_inference.schema.enums"


@pytest.mark.parametrize("enum,text", [
    (enums.TruncateSide, "right"), (enums.MessageRole, "USER"), (enums.MessageRole, "SYSTEM"),
    (enums.AttachmentType, "Image"),
])
def test_conversion_needs_exact_value(enum, text):
    with pytest.raises(ValueError):
        enum(text)


def test_shared_values_convert_in_each_enum():
    assert enums.NativeToolType("web_search") is enums.NativeToolType.WEB_SEARCH
    assert enums.ActivityType("web_search") is enums.ActivityType.WEB_SEARCH
    assert enums.NativeToolType.WEB_SEARCH == enums.ActivityType.WEB_SEARCH == "web_search"


def test_schema_reexports_fifteen_but_not_web_search_key():
    for name in EXPECTED:
        if name == "WebSearchKey":
            assert not hasattr(schema, name)
        else:
            assert getattr(schema, name) is getattr(enums, name)
            assert name in schema.__all__
    assert enums.AttachmentType.__doc__ == "Defines valid attachment types."
