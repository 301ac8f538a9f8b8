"""LiteLLMLMInvoker through a fake `litellm` module: what `acompletion` receives, and
its whole and streamed replies parsed by the Chat Completions parsers."""

import logging
import sys

import pytest
from fakes.chat_family import Streamer, balanced, chunk_dicts, completion, items
from fakes.openai_chat_completions import chunk, recorded_reply
from fakes.litellm import FakeLiteLLM

from ravu_core.schema import Tool
from ravu_inference.exceptions import ProviderAuthError, ProviderRateLimitError
from ravu_inference.lm_invoker import LiteLLMLMInvoker
from ravu_inference.schema import Attachment, ClientConfig, ClientLifecycle, Message, URLAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
PDF = b"%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"
WAV = (b"RIFF$\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00D\xac\x00\x00\x88X\x01\x00\x02\x00\x10\x00"
       b"data\x00\x00\x00\x00")
NOTICE = ("client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via "
          "`litellm.acompletion` rather than through a managed client. Ignoring client_config.")


@pytest.fixture
def litellm(monkeypatch):
    fake = FakeLiteLLM()
    monkeypatch.setitem(sys.modules, "litellm", fake)
    return fake


def test_identity(litellm):
    inv = LiteLLMLMInvoker("openai/gpt-4o-mini")
    assert (inv.model_provider, inv.model_name, inv.model_id) == (
        "litellm", "openai/gpt-4o-mini", "litellm/openai/gpt-4o-mini")
    assert inv._get_otel_provider_name() == "litellm"
    assert not hasattr(inv, "client_kwargs") and inv.include_raw_response is False


@pytest.mark.parametrize("client_config, warned", [
    (None, False), ({}, True), (ClientConfig(), True), (ClientConfig(lifecycle=ClientLifecycle.PERSISTENT), True)])
def test_client_config_is_ignored_with_one_warning(litellm, caplog, client_config, warned):
    with caplog.at_level(logging.WARNING):
        LiteLLMLMInvoker("openai/gpt-4o-mini", client_config=client_config)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == ([NOTICE] if warned else [])


def test_missing_library_is_reported_after_the_warning(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "litellm", None)

    class Mine(LiteLLMLMInvoker):
        pass

    with caplog.at_level(logging.WARNING), pytest.raises(ImportError) as info:
        Mine("openai/gpt-4o-mini", client_config={})
    assert "[litellm]" in str(info.value) and info.value.name == "litellm"
    assert [r.getMessage() for r in caplog.records] == [NOTICE.replace("'LiteLLMLMInvoker'", "'Mine'")]


async def test_whole_reply(litellm):
    litellm.reply(recorded_reply("deepseek-reasoning.json"))
    weather = Tool(name="weather", description="d", input_schema={"type": "object", "properties": {}})
    inv = LiteLLMLMInvoker("deepseek/deepseek-reasoner", tools=[weather], thinking=True,
                           default_hyperparameters={"temperature": 0.2})
    out = await inv.invoke("How many r?")
    call = litellm.calls[-1]
    assert list(call)[:3] == ["model", "messages", "stream"]
    assert call["model"] == "deepseek/deepseek-reasoner" and call["stream"] is False
    assert call["messages"] == [{"role": "user", "content": [{"type": "text", "text": "How many r?"}]}]
    assert call["temperature"] == 0.2 and call["tools"][0]["function"]["name"] == "weather"
    assert "stream_options" not in call and "api_key" not in call and "timeout" not in call
    assert [t for t, _ in items(out)] == ["thinking", "text"]
    assert out.token_usage.output_tokens == 345 and "raw_response" not in out.metadata


@pytest.mark.parametrize("config, sent", [({}, None), ({"stream_options": {"x": 1}}, {"x": 1})])
async def test_streamed_reply_matches_the_whole_one(litellm, config, sent):
    litellm.stream(chunk_dicts("deepseek-tool-call.chunks.txt"))
    weather = Tool(name="weather", description="d", input_schema={"type": "object", "properties": {}})
    inv = LiteLLMLMInvoker("deepseek/deepseek-reasoner", thinking=True, tools=[weather])
    streamer = Streamer()
    given = dict(config)
    streamed = await inv._invoke([], given, streamer, True)
    assert given == config and litellm.calls[-1].get("stream_options") == sent
    assert litellm.calls[-1]["stream"] is True
    litellm.reply(recorded_reply("deepseek-tool-call.json"))
    whole = await inv._invoke([], {}, None, False)
    assert [t for t, _ in items(streamed)] == [t for t, _ in items(whole)] == ["thinking", "tool_call"]
    assert streamed.tool_calls[0].args == whole.tool_calls[0].args == {"location": "San Francisco"}
    assert balanced(streamer.events) and streamer.marks == len(chunk_dicts("deepseek-tool-call.chunks.txt"))


async def test_stream_without_usage_has_none(litellm):
    litellm.stream([chunk({"content": "hi"}), chunk({}, finish_reason="stop")])
    out = await LiteLLMLMInvoker("openai/gpt-4o-mini")._invoke([], {}, Streamer(), True)
    assert out.text == "hi" and out.token_usage is None and "ravu.usage.status" not in out.metadata


@pytest.mark.parametrize("name", ["model", "messages", "stream"])
async def test_repeated_keyword_is_refused_before_the_call(litellm, name):
    litellm.reply(completion("never"))
    inv = LiteLLMLMInvoker("openai/gpt-4o-mini")
    with pytest.raises(TypeError, match=f"^acompletion\\(\\) got multiple values for keyword argument '{name}'$"):
        await inv._invoke([], {"temperature": 0, name: "x"}, None, False)
    assert litellm.calls == []


@pytest.mark.parametrize("content, accepted", [
    (Attachment.from_bytes(PNG), True),
    (Attachment.from_bytes(WAV), True),
    (Attachment.from_bytes(PDF), False),
    (URLAttachment(url="https://example.com/v.mp4", mime_type="video/mp4"), True),
])
async def test_attachment_types(litellm, content, accepted):
    litellm.reply(completion("seen"))
    inv = LiteLLMLMInvoker("openai/gpt-4o-mini")
    if accepted:
        assert (await inv.invoke([Message.user([content])])).text == "seen"
    else:
        with pytest.raises(ValueError, match="^Unsupported attachment type: document"):
            await inv.invoke([Message.user([content])])
        assert litellm.calls == []


@pytest.mark.parametrize("error, expected", [
    (FakeLiteLLM.RateLimitError("slow down"), ProviderRateLimitError),
    (FakeLiteLLM.AuthenticationError("bad key"), ProviderAuthError),
])
async def test_library_errors_are_translated(litellm, error, expected):
    litellm.fail(error)
    with pytest.raises(expected):
        await LiteLLMLMInvoker("openai/gpt-4o-mini").invoke("hi")


async def test_release_resources_is_a_no_op(litellm):
    inv = LiteLLMLMInvoker("openai/gpt-4o-mini", client_config={"lifecycle": "persistent"})
    await inv.release_resources()
    await inv.release_resources()
    litellm.reply(completion("still works"))
    assert (await inv.invoke("hi")).text == "still works"
