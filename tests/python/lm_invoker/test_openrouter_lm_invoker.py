"""OpenRouterLMInvoker: routing preferences, the web search server tool and citations
from annotations, against a local fake OpenRouter server."""

import pytest
from fakes.chat_family import Streamer, completion, items
from fakes.openai_chat_completions import chunk, reply, route_reply, route_stream

from ravu_core.schema import Tool
from ravu_inference.exceptions import APITimeoutError, ProviderBillingError, ProviderInternalError
from ravu_inference.lm_invoker import OpenRouterLMInvoker, openrouter_lm_invoker
from ravu_inference.lm_invoker.schema.openrouter import InputType, Key
from ravu_inference.schema import NativeTool

HI = [{"role": "user", "content": "hi"}]  # the wire messages: the API takes no empty conversation
pytestmark = pytest.mark.dialect("openrouter")  # the fake stands for OpenRouter

WEATHER = Tool(name="weather", description="Weather of a city", input_schema={"type": "object", "properties": {}})


@pytest.fixture
def server(fake_server, monkeypatch):
    monkeypatch.setattr(openrouter_lm_invoker, "OPENROUTER_URL", fake_server.url + "/v1")
    return fake_server


def invoker(**kwargs):
    return OpenRouterLMInvoker("openai/gpt-4o", api_key="k", **kwargs)


def test_vocabulary():
    assert [k for k in vars(Key) if k.isupper()] == [
        "API_KEY", "ANNOTATIONS", "PARAMETERS", "BASE_URL", "DELTA", "EXTRA_BODY", "MAX_RETRIES", "MESSAGE",
        "ORDER", "PROVIDER", "TOOLS", "TIMEOUT", "TYPE"]
    assert all(getattr(Key, k) == k.lower() for k in vars(Key) if k.isupper())
    assert InputType.WEB_SEARCH == "openrouter:web_search"


@pytest.mark.parametrize("provider, extra_body", [
    ("anthropic", {"provider": {"order": ["anthropic"]}}),
    (["a", "b"], {"provider": {"order": ["a", "b"]}}),
    ([], {"provider": {"order": []}}),
    ({"allow_fallbacks": False, "data_collection": "deny"},
     {"provider": {"allow_fallbacks": False, "data_collection": "deny"}}),
    ({}, None),
    (None, None),
])
async def test_routing_preferences_reach_the_wire(server, provider, extra_body):
    inv = invoker(provider=provider)
    assert inv._builtin_config.get("extra_body") == extra_body
    route_reply(server, completion("ok"))
    await inv.invoke("hi")
    body = server.requests[-1].json()
    assert body.get("provider") == (extra_body or {}).get("provider")
    assert "extra_body" not in body


def test_routing_keeps_the_thinking_options_extra_body():
    inv = invoker(provider="p", thinking={"effort": "low", "kwargs": {"extra_body": {"reasoning": {"max_tokens": 9}}}})
    assert inv._builtin_config == {"reasoning_effort": "low",
                                   "extra_body": {"reasoning": {"max_tokens": 9}, "provider": {"order": ["p"]}}}
    assert inv.thinking.kwargs == {"extra_body": {"reasoning": {"max_tokens": 9}}}


@pytest.mark.parametrize("tools, entries", [
    ([NativeTool.web_search()], [{"type": "openrouter:web_search"}]),
    ([NativeTool.web_search(max_results=3, engine="exa")],
     [{"type": "openrouter:web_search", "parameters": {"max_results": 3, "engine": "exa"}}]),
    (["web_search", WEATHER, {"type": "web_search", "max_results": 1}],
     [{"type": "function", "function": {"name": "weather", "description": "Weather of a city",
                                        "parameters": {"type": "object", "properties": {}}}},
      {"type": "openrouter:web_search"},
      {"type": "openrouter:web_search", "parameters": {"max_results": 1}}]),
])
def test_web_search_tool(tools, entries):
    inv = invoker(tools=tools)
    assert inv._builtin_config["tools"] == entries
    inv.clear_tools()
    assert "tools" not in inv._builtin_config


def test_other_native_tools_are_refused():
    with pytest.raises(ValueError, match="^Unsupported native tool type: 'code_interpreter'.$"):
        invoker(tools=[NativeTool.code_interpreter()])
    inv = invoker()
    with pytest.raises(ValueError, match="^Unsupported native tool type: 'code_interpreter'.$"):
        inv.set_tools(["code_interpreter"])


def test_no_content_policy_parameter():
    with pytest.raises(TypeError):
        OpenRouterLMInvoker("m", api_key="k", content_policy={})


URL_CITATION = {"type": "url_citation", "url_citation": {"url": "https://a.example", "title": "A",
                                                         "start_index": 0, "end_index": 5}}
FILE_NOTE = {"file": {"name": "notes.pdf"}}  # no "type"


async def test_annotations_become_citations_after_the_text(server):
    route_reply(server, completion("Hello world", annotations=[URL_CITATION, FILE_NOTE]))
    out = await invoker().invoke("hi")
    assert [t for t, _ in items(out)] == ["text", "citation", "citation"]
    first, second = out.citations
    assert (first.content, first.metadata) == ("url_citation", URL_CITATION)
    assert (second.content, second.metadata) == (None, FILE_NOTE)


@pytest.mark.parametrize("annotations, found", [
    ([URL_CITATION, "not a mapping"], "holds a text at `choices.message.annotations`, where an object belongs"),
    ({"0": URL_CITATION}, "holds an object at `choices.message.annotations`, where a list belongs"),
    ([{**URL_CITATION, "type": 5}], "holds a number at `choices.message.annotations.type`, where a text belongs"),
], ids=["an-annotation-a-text", "annotations-an-object", "type-a-number"])
async def test_annotations_of_another_type_are_the_providers_fault(server, annotations, found):
    route_reply(server, completion("Hello world", annotations=annotations))
    with pytest.raises(ProviderInternalError) as caught:
        await invoker(retry_config={"max_retries": 0}).invoke("hi")
    assert found in caught.value.message, caught.value.message


async def test_streamed_annotations_are_appended_at_the_end_in_order(server):
    other = {**URL_CITATION, "url_citation": {**URL_CITATION["url_citation"], "url": "https://b.example"}}
    route_stream(server, [
        chunk({"role": "assistant", "content": "Hel"}),
        chunk({"content": "lo", "annotations": [URL_CITATION]}),
        chunk({"content": "!", "annotations": [other, URL_CITATION]}, finish_reason="stop"),
        chunk(choices=[], usage={"prompt_tokens": 3, "completion_tokens": 2, "is_byok": False}),
    ])
    streamer = Streamer()
    out = await invoker()._invoke(HI, {}, streamer, True)
    assert [t for t, _ in items(out)] == ["text", "citation", "citation", "citation"]
    assert out.text == "Hello!"
    assert [c.metadata["url_citation"]["url"] for c in out.citations] == [
        "https://a.example", "https://b.example", "https://a.example"]
    assert out.metadata.get("is_byok") is False and out.token_usage.output_tokens == 2


@pytest.mark.parametrize("status, error", [(402, ProviderBillingError), (408, APITimeoutError)])
async def test_openrouter_error_statuses(server, status, error):
    route_reply(server, {"error": {"message": "nope", "code": status}}, status=status)
    with pytest.raises(error):
        await invoker().invoke("hi")


@pytest.mark.parametrize("include", [True, False])
async def test_raw_response_on_request(server, include):
    route_reply(server, reply({"content": "ok"}, provider="Azure"))
    out = await invoker(include_raw_response=include).invoke("hi")
    assert out.metadata["provider"] == "Azure"
    assert ("raw_response" in out.metadata) is include
    if include:
        assert out.metadata["raw_response"].choices[0].message.content == "ok"
