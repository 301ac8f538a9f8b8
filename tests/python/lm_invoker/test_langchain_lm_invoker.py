"""LangChainLMInvoker with a small LangChain chat model of our own: construction and
binding, message formatting, standard and streamed calls and their output."""

import subprocess
import sys

import pytest
from fakes.chat_family import Streamer, balanced, items
from fakes.langchain_chat import RecordingChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage, SystemMessage, ToolMessage
from pydantic import BaseModel

from ravu_core import EventEmitter
from ravu_core.retry import RetryConfig
from ravu_core.schema import Tool
from ravu_inference.exceptions import ProviderInternalError
from ravu_inference.lm_invoker import LangChainLMInvoker, build_lm_invoker
from ravu_inference.schema import Attachment, Message, MessageRole, ToolCall, ToolResult, URLAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
PATH = "fakes.langchain_chat.RecordingChatModel"
WEATHER = Tool(name="weather", description="Finds the weather.",
               input_schema={"type": "object", "properties": {"city": {"type": "string"}}})


class Answer(BaseModel):
    city: str
    degrees: int


def test_import_leaves_langchain_out_until_the_map_is_read():
    code = ("import sys, ravu_inference, ravu_inference.lm_invoker.langchain_lm_invoker as m\n"
            "assert not any(k.startswith('langchain') for k in sys.modules), sorted(sys.modules)\n"
            "from ravu_inference.schema import MessageRole\n"
            "assert m.MESSAGE_CLASS_MAP[MessageRole.USER].__name__ == 'HumanMessage'\n"
            "assert 'langchain_core' in sys.modules and m.LangChainTool.__name__ == 'Tool'\n"
            "try:\n    m.nothing\nexcept AttributeError as e:\n    assert 'nothing' in str(e)\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_vocabulary():
    from ravu_inference.lm_invoker.schema.langchain import InputType, Key
    members = [k for k in vars(Key) if not k.startswith("_")]
    assert len(members) == 20 and members[0] == "ARGS" and Key.CACHE_READ == "cache_read"
    assert [k for k in vars(InputType) if not k.startswith("_")] == ["IMAGE_URL", "TEXT", "TOOL_CALL"]


@pytest.mark.parametrize("kwargs", [{}, {"model_class_path": PATH}, {"model_name": "m"},
                                    {"model_class_path": PATH, "model_name": ""}])
def test_presence_rule(kwargs):
    with pytest.raises(ValueError, match="Either `model` or `model_class_path` with `model_name`"):
        LangChainLMInvoker(**kwargs)


def test_a_given_model_wins_and_gets_no_limits():
    model = RecordingChatModel(model="given-1")
    shared = {"timeout": 5, "max_retries": 3}
    inv = LangChainLMInvoker(model=model, model_class_path="no.such.Class", model_name="x",
                             model_kwargs=shared)
    assert inv._plain_model is model and inv.model is model
    assert inv.model_id == "langchain/fakes.RecordingChatModel:given-1"
    assert (model.timeout, model.max_retries) == (None, None)
    assert shared == {"timeout": 5, "max_retries": 3}  # the caller's mapping is not written


@pytest.mark.parametrize("retry, kwargs, sent", [
    (None, None, (30.0, 0)),
    (RetryConfig(timeout=60), {"timeout": 5, "max_retries": 3}, (60, 0)),
])
def test_loading_gets_the_retry_time_limit_and_no_retries(retry, kwargs, sent):
    inv = LangChainLMInvoker(model_class_path=PATH, model_name="loaded-1", model_kwargs=kwargs,
                             retry_config=retry)
    assert (inv._plain_model.timeout, inv._plain_model.max_retries) == sent
    assert inv.model_id == "langchain/fakes.RecordingChatModel:loaded-1"
    if kwargs:
        assert kwargs == {"timeout": 5, "max_retries": 3}


def test_factory_builds_it_from_a_class_path():
    inv = build_lm_invoker(f"langchain/{PATH}:built-1")
    assert isinstance(inv, LangChainLMInvoker) and inv.model_name == "built-1"


def test_binding_follows_tools_and_schema_from_the_plain_model():
    model = RecordingChatModel()
    inv = LangChainLMInvoker(model=model)
    inv.set_tools([WEATHER, Tool(name="clock", input_schema={"type": "object", "properties": {}})])
    kind, tools = model.bound[-1]
    assert kind == "tools" and [t.name for t in tools] == ["weather", "clock"]
    assert tools[0].args_schema == WEATHER.input_schema and tools[1].description == ""
    assert inv.model is not model and inv.model.bound is model
    inv.clear_tools()
    assert inv.model is model and inv._builtin_config == {}
    inv.set_response_schema(Answer)
    assert inv.model is not model and model.bound[-1][1] == [Answer]
    with pytest.raises(ValueError, match="not compatible with `tools`"):
        inv.set_tools([WEATHER])
    with pytest.raises(ValueError, match="not compatible with `tools`"):
        LangChainLMInvoker(model=model, tools=[WEATHER], response_schema=Answer)


def test_refusals():
    inv = LangChainLMInvoker(model=RecordingChatModel())
    with pytest.raises(ValueError, match="Unsupported native tool type"):
        inv.set_tools(["web_search"])


def test_message_formatting():
    inv = LangChainLMInvoker(model=RecordingChatModel())
    image = Attachment.from_bytes(PNG)
    call = ToolCall(id="c1", name="weather", args={"city": "Oslo"})
    out = inv._format_messages([
        Message.system("Be brief."),
        Message.user(["Look", image]),
        Message.assistant(["Checking", call, ToolCall(id="c2", name="clock", args={})]),
        Message.user([ToolResult(id="c1", output="4 C"), ToolResult(id="c2", output="noon")]),
        Message.assistant("Done."),
    ])
    assert [type(m) for m in out] == [SystemMessage, HumanMessage, AIMessage, ToolMessage, ToolMessage, AIMessage]
    assert out[0].content == [{"type": "text", "text": "Be brief."}]
    assert out[1].content == [{"type": "text", "text": "Look"},
                              {"type": "image_url", "image_url": {"url": image.to_data_url()}}]
    assert out[2].content == [{"type": "text", "text": "Checking"}]
    assert [(c["id"], c["name"], c["args"]) for c in out[2].tool_calls] == [
        ("c1", "weather", {"city": "Oslo"}), ("c2", "clock", {})]
    assert (out[3].content, out[3].tool_call_id, out[4].tool_call_id) == ("4 C", "c1", "c2")
    assert out[5].content == [{"type": "text", "text": "Done."}] and out[5].tool_calls == []
    assert LangChainLMInvoker._parse_text("x", role="user") == {"type": "text", "text": "x"}


@pytest.mark.parametrize("contents, message", [
    (["Hi", ToolResult(id="c1", output="x")], "cannot mix `ToolResult`"),
    ([URLAttachment(url="https://example.com/a.png", mime_type="image/png")], "`URLAttachment` is not supported"),
])
def test_formatting_refusals(contents, message):
    inv = LangChainLMInvoker(model=RecordingChatModel())
    with pytest.raises(ValueError, match=message):
        inv._format_messages([Message(role=MessageRole.USER, contents=contents)])


USAGE = {"input_tokens": 10, "output_tokens": 7, "total_tokens": 17,
         "input_token_details": {"cache_read": 3, "cache_creation": 2},
         "output_token_details": {"reasoning": 4}}


async def test_standard_call_with_tools_and_usage():
    reply = AIMessage(content="Let me check.", usage_metadata=USAGE, response_metadata={"finish_reason": "tool_calls"},
                      tool_calls=[{"id": "c1", "name": "weather", "args": {"city": "Oslo"}}])
    model = RecordingChatModel(replies=[reply])
    inv = LangChainLMInvoker(model=model, tools=[WEATHER], default_hyperparameters={"temperature": 0.1})
    out = await inv.invoke("Weather?")
    kind, messages, kwargs = model.calls[-1]
    assert kind == "invoke" and isinstance(messages[0], HumanMessage) and kwargs["temperature"] == 0.1
    assert [t for t, _ in items(out)] == ["text", "tool_call"]
    assert out.tool_calls[0].args == {"city": "Oslo"}
    u = out.token_usage
    assert (u.input_tokens, u.output_tokens) == (10, 7)
    assert (u.input_token_details.cached_tokens, u.input_token_details.cache_write_tokens,
            u.output_token_details.thinking_tokens) == (3, 2, 4)
    assert out.finish_details == {"finish_reason": "tool_calls"}


async def test_tool_calls_are_left_out_without_tools_and_usage_may_be_missing():
    reply = AIMessage(content=[{"type": "text", "text": "a"}, {"type": "image", "url": "u"}, "b"],
                      tool_calls=[{"id": "c1", "name": "weather", "args": {}}])
    inv = LangChainLMInvoker(model=RecordingChatModel(replies=[reply]))
    out = await inv.invoke("Hi")
    assert items(out) == [("text", "ab")]
    assert out.token_usage is None and out.finish_details == {"finish_reason": None}



async def test_content_blocks_keep_a_text_utf8_cannot_hold():
    # A model's str may hold a lone surrogate; the text is kept as it came.
    reply = AIMessage(content=[{"type": "text", "text": "a\ud800"}, "b\udfff"])
    out = await LangChainLMInvoker(model=RecordingChatModel(replies=[reply])).invoke("Hi")
    assert items(out) == [("text", "a\ud800b\udfff")]

COUNTS = {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}
# A member of the model's answer of another type than LangChain gives it is the provider's
# fault, named, never skipped nor passed on. name: (the answer's members, set past LangChain's
# own checks, whether it is read streamed too (LangChain's own chunk handling takes usage only
# of its type), and what the refusal holds)
WRONG = {
    "block-type-a-number": ({"content": [{"type": 5, "text": "a"}]}, True,
                            "holds a number at `content.type`, where a text belongs: '5'"),
    "block-text-a-list": ({"content": [{"type": "text", "text": ["a"]}]}, True,
                          "holds a list at `content.text`, where a text belongs"),
    "finish-reason-a-number": ({"response_metadata": {"finish_reason": 5}}, True,
                               "holds a number at `response_metadata.finish_reason`, where a text belongs"),
    "count-a-text": ({"usage_metadata": COUNTS | {"input_tokens": "1"}}, False,
                     "holds a text at `usage_metadata.input_tokens`, where a whole number belongs"),
    "cache-count-a-fraction": ({"usage_metadata": COUNTS | {"input_token_details": {"cache_read": 0.5}}}, False,
                               "holds a number at `usage_metadata.input_token_details.cache_read`, where a whole"),
    "details-a-list": ({"usage_metadata": COUNTS | {"output_token_details": [1]}}, False,
                       "holds a list at `usage_metadata.output_token_details`, where an object belongs"),
    "usage-a-text": ({"usage_metadata": "3"}, False, "holds a text at `usage_metadata`, where an object belongs"),
}


@pytest.mark.filterwarnings("ignore:Pydantic serializer warnings")
@pytest.mark.parametrize("case, streamed", [(c, False) for c in WRONG] + [(c, True) for c in WRONG if WRONG[c][1]],
                         ids=lambda v: {False: "whole", True: "streamed"}.get(v, v) if isinstance(v, bool) else v)
async def test_a_member_of_another_type_is_refused_naming_it(case, streamed):
    members, _, said = WRONG[case]
    answer = (AIMessageChunk if streamed else AIMessage)(content="hi")
    for name, value in members.items():
        object.__setattr__(answer, name, value)
    model = RecordingChatModel(streams=[[answer]]) if streamed else RecordingChatModel(replies=[answer])
    inv = LangChainLMInvoker(model=model, retry_config=RetryConfig(max_retries=0))
    with pytest.raises(ProviderInternalError) as caught:
        await inv.invoke("Hi", event_emitter=EventEmitter([lambda event: None]) if streamed else None)
    assert said in caught.value.message, caught.value.message


def test_tool_call_arguments_as_json_text():
    message = AIMessage(content="")
    message.tool_calls = []
    fake = type("M", (), {"tool_calls": [{"id": "c", "name": "n", "args": '{"a": 1}'},
                                         {"id": "d", "name": "n", "args": {"b": 2}}]})()
    calls = LangChainLMInvoker._extract_tool_calls(fake)
    assert [c.args for c in calls] == [{"a": 1}, {"b": 2}]


async def test_streamed_call_is_one_response_block():
    chunks = [AIMessageChunk(content="Hel"), AIMessageChunk(content=""),
              AIMessageChunk(content="lo", tool_call_chunks=[{"id": "c1", "name": "weather", "args": '{"ci', "index": 0}]),
              AIMessageChunk(content="", tool_call_chunks=[{"args": 'ty": "Oslo"}', "index": 0}],
                             usage_metadata={"input_tokens": 3, "output_tokens": 2, "total_tokens": 5})]
    model = RecordingChatModel(streams=[chunks])
    inv = LangChainLMInvoker(model=model, tools=[WEATHER])
    streamer = Streamer()
    out = await inv._invoke(inv._format_messages([Message.user("Hi")]), {}, streamer, True)
    assert model.calls[-1][0] == "stream" and model.calls[-1][2]["stream_usage"] is True
    assert [e.type for e in streamer.events] == ["response_start", "response", "response", "response_end"]
    assert len({e.id for e in streamer.events}) == 1 and balanced(streamer.events)
    assert "".join(e.value for e in streamer.events[1:-1]) == "Hello" and streamer.marks >= 4
    assert items(out)[0] == ("text", "Hello") and out.tool_calls[0].args == {"city": "Oslo"}
    assert out.token_usage.input_tokens == 3


class Silent:
    """A bound model whose stream yields nothing."""

    async def astream(self, messages, **kwargs):
        return
        yield


async def test_empty_stream_and_a_stream_usage_entry():
    inv = LangChainLMInvoker(model=RecordingChatModel())
    inv.model = Silent()
    streamer = Streamer()
    out = await inv._invoke([HumanMessage("hi")], {}, streamer, True)
    assert streamer.events == [] and out.outputs == [] and out.token_usage is None
    with pytest.raises(TypeError, match="multiple values for keyword argument 'stream_usage'"):
        await inv._invoke([HumanMessage("hi")], {"stream_usage": False}, Streamer(), True)


async def test_structured_output():
    call = {"id": "c1", "name": "Answer", "args": {"city": "Oslo", "degrees": 4}}
    model = RecordingChatModel(replies=[AIMessage(content="", tool_calls=[call], usage_metadata=USAGE)])
    inv = LangChainLMInvoker(model=model, response_schema=Answer)
    out = await inv.invoke("Weather?")
    assert out.structured_output == Answer(city="Oslo", degrees=4) and out.token_usage.input_tokens == 10
    assert [t for t, _ in items(out)] == ["structured"]


@pytest.mark.parametrize("result, error", [
    ({"raw": AIMessage(content="x"), "parsed": None, "parsing_error": KeyError("bad")}, KeyError),
    ({"raw": AIMessage(content="x"), "parsed": None, "parsing_error": None}, ValueError),
])
def test_structured_output_failures_raise(result, error):
    inv = LangChainLMInvoker(model=RecordingChatModel(), response_schema=Answer)
    with pytest.raises(error):
        inv._process_output(result)
