import pydantic
import pytest

from ravu_inference.schema import AttachmentStore, NativeTool, NativeToolType, Skill
from ravu_inference.schema.native_tool import Key


def test_key_constants():
    assert [(k, getattr(Key, k)) for k in ["ALLOWED_TOOLS", "AUTH", "DATA_STORES", "TYPE"]] == [
        ("ALLOWED_TOOLS", "allowed_tools"), ("AUTH", "auth"), ("DATA_STORES", "data_stores"),
        ("TYPE", "type")]


@pytest.mark.parametrize("factory,kind", [
    (NativeTool.code_interpreter, NativeToolType.CODE_INTERPRETER),
    (NativeTool.image_generation, NativeToolType.IMAGE_GENERATION),
    (NativeTool.web_search, NativeToolType.WEB_SEARCH),
])
def test_parameterless_factories_keep_extras_at_top_level(factory, kind):
    assert factory().type is kind and factory().kwargs == {}
    assert factory(b=2, a=1).kwargs == {"b": 2, "a": 1}


def test_mcp_factories_keep_every_key_in_order():
    server = NativeTool.mcp_server("https://mcp.example.com", "docs")
    assert list(server.kwargs.items()) == [("url", "https://mcp.example.com"), ("name", "docs"),
                                           ("allowed_tools", None), ("extra_params", {})]
    assert NativeTool.mcp_server("u", "n", ["a"], timeout=3).kwargs["extra_params"] == {"timeout": 3}
    connector = NativeTool.mcp_connector("conn", "drive")
    assert list(connector.kwargs) == ["connector_id", "name", "auth", "extra_params"]
    assert connector.kwargs["auth"] is None

    async def token():
        return "t"

    assert NativeTool.mcp_connector("c", "n", auth=token).kwargs["auth"] is token


def test_data_store():
    store = AttachmentStore(id="vs_1", provider="openai")
    tool = NativeTool.data_store([store], max_results=3)
    assert tool.kwargs == {"data_stores": [store], "extra_params": {"max_results": 3}}
    assert tool.kwargs["data_stores"][0] is store
    for stores in ([], None):
        with pytest.raises(ValueError, match="^The `data_store` native tool must have at least one data store.$"):
            NativeTool.data_store(stores)


def test_skill():
    skill = Skill(id="sk_1", provider="anthropic", skill_type="custom")
    tool = NativeTool.skill(skill, skill_id="ignored", extra=1)
    assert tool.kwargs == {"skill_id": "sk_1", "type": "custom", "version": None,
                           "extra_params": {"extra": 1}}
    assert NativeTool.skill(skill_id="pptx", type_="anthropic").kwargs["version"] is None
    assert NativeTool.skill(skill_id="pptx", type_="anthropic", version="2").kwargs["version"] == "2"


@pytest.mark.parametrize("kwargs", [{}, {"skill_id": "", "type_": "custom"},
                                    {"skill_id": "x"}, {"type_": "custom"}])
def test_skill_needs_an_identity(kwargs):
    with pytest.raises(ValueError, match="^Either skill or both skill_id and type_ must be provided.$"):
        NativeTool.skill(**kwargs)


def test_skill_options_are_keyword_only():
    with pytest.raises(TypeError):
        NativeTool.skill(None, "id", "custom")


def test_from_str_or_dict():
    assert NativeTool.from_str_or_dict("web_search") == NativeTool(type="web_search")
    assert NativeTool.from_str_or_dict(NativeToolType.SKILL).type is NativeToolType.SKILL
    data = {"type": "mcp_server", "url": "u", "name": "n"}
    tool = NativeTool.from_str_or_dict(data)
    assert tool.type is NativeToolType.MCP_SERVER and tool.kwargs == {"url": "u", "name": "n"}
    assert data == {"type": "mcp_server", "url": "u", "name": "n"}
    assert NativeTool.from_str_or_dict({"type": "data_store"}).kwargs == {}


def test_from_str_or_dict_errors():
    with pytest.raises(ValueError, match="^Missing the 'type' key in the native tool configuration.$"):
        NativeTool.from_str_or_dict({"url": "u"})
    with pytest.raises(ValueError):
        NativeTool.from_str_or_dict("WEB_SEARCH")


@pytest.mark.parametrize("kwargs", [{}, {"type": "search"}, {"type": "web_search", "kwargs": {1: 2}}])
def test_direct_construction_is_validated(kwargs):
    with pytest.raises(pydantic.ValidationError):
        NativeTool(**kwargs)


def test_text_forms_hide_tokens_and_url_secrets():
    tool = NativeTool.mcp_connector("conn", "drive", auth="ya29.secret-token")
    server = NativeTool.mcp_server("https://user:pw@mcp.example.com/sse?key=abc#x", "docs")
    for text in (str(tool), repr(tool), str(server), repr(server)):
        for secret in ("ya29.secret-token", "user", "pw", "key=abc"):
            assert secret not in text
    assert repr(tool) == ("NativeTool(type=<NativeToolType.MCP_CONNECTOR: 'mcp_connector'>, "
                          "kwargs={'connector_id': 'conn', 'name': 'drive', 'auth': '***', "
                          "'extra_params': {}})")
    assert "'url': 'https://***@mcp.example.com/sse'" in repr(server)
    # The data itself is untouched.
    assert tool.kwargs["auth"] == "ya29.secret-token"
