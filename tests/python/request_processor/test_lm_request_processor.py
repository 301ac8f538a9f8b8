import copy
import logging

import pytest
from ravu_core import Tool

from fakes.scripted_lm_invoker import output
from ravu_inference.request_processor import LMInvokerCascade, LMRequestProcessor
from ravu_inference.schema import LMOutput, Message, ToolCall

KEY = "ravu.component.name"
LOGGER = "LMRequestProcessor"


def tool(name, doc="d"):
    def fn(x: int) -> int:
        return x

    fn.__name__ = name
    fn.__doc__ = doc
    return Tool.from_function(fn)


async def test_process_formats_the_prompt_and_passes_the_call_on(spy, builder, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    answer = output("Paris")
    inv = spy(answer)
    processor = LMRequestProcessor(builder, inv)
    history = [Message.user("hi"), Message.assistant("hello")]
    hyper, trace, emitter = {"temperature": 0}, {"k": "v"}, None
    result = await processor.process(history, ["extra"], hyper, emitter, topic="geo",
                                     question="Capital of France?", trace_attributes=trace)
    assert result is answer
    (args, kwargs), = inv.invocations
    messages = args[0]
    assert kwargs == {} and args[1:] == (hyper, None, 5, trace, None)
    assert args[4] is trace  # without a component name the caller's object goes through
    assert [m.role.value for m in messages] == ["system", "user", "assistant", "user"]
    assert messages[0].contents == ["You answer about geo."]
    assert messages[-1].contents == ["Capital of France?", "extra"]
    assert [r.getMessage() for r in caplog.records] == ["LM invocation result:\n" + repr(answer)]


@pytest.mark.parametrize("auto, given, sent", [(False, 0, 1), (False, 9, 1), (None, 9, 1), (0, 2, 1),
                                               (True, 3, 3), (True, 5, 5), ("yes", 7, 7)])
async def test_call_limit(spy, builder, auto, given, sent):
    inv = spy(output("x"))
    await LMRequestProcessor(builder, inv).process(auto_execute_tools=auto, max_lm_calls=given,
                                                   topic="t", question="q")
    assert inv.invocations[0][0][3] == sent


async def test_tool_calls_come_back_unexecuted_when_tools_are_off(spy, builder):
    answer = output(tool_calls=[ToolCall(id="1", name="add", args={"x": 1})])
    inv = spy(answer, tools=[tool("add")])
    result = await LMRequestProcessor(builder, inv).process(auto_execute_tools=False, topic="t", question="q")
    assert len(result.tool_calls) == 1 and len(inv.calls) == 1


async def test_a_zero_limit_with_tools_on_fails_after_formatting(spy, builder):
    inv = spy(output("x"))
    processor = LMRequestProcessor(builder, inv)
    with pytest.raises(ValueError, match="Missing required keys"):
        await processor.process(max_lm_calls=0, topic="t")
    with pytest.raises(ValueError, match="`max_calls` cannot be lower than 1."):
        await processor.process(max_lm_calls=0, topic="t", question="q")
    assert inv.calls == []


async def test_parameter_names_are_never_prompt_variables(spy):
    from ravu_inference.prompt_builder import PromptBuilder

    inv = spy(output("x"))
    history = [Message.user("a"), Message.assistant("b")]
    await LMRequestProcessor(PromptBuilder(user_template="{q}"), inv).process(q="x", history=history)
    assert len(inv.invocations[0][0][0]) == 3


@pytest.mark.parametrize(
    "name, given, expected",
    [
        (None, None, None),
        ("", {"a": 1}, {"a": 1}),
        ("Comp", None, {KEY: "Comp"}),
        ("Comp", {}, {KEY: "Comp"}),
        ("Comp", {"a": 1, KEY: "caller"}, {"a": 1, KEY: "Comp"}),
    ],
)
async def test_component_name_on_the_trace_attributes(spy, builder, name, given, expected):
    inv = spy(output("x"))
    processor = LMRequestProcessor(builder, inv)
    bound = processor.with_trace_component_name(name)
    before = copy.deepcopy(given)
    await bound.process(topic="t", question="q", trace_attributes=given)
    sent = inv.invocations[0][0][4]
    assert sent == expected and given == before
    if not name:
        assert sent is given
    elif given:
        assert sent is not given


async def test_the_result_line_is_built_only_when_info_is_enabled(spy, builder, caplog):
    shown = []

    class Loud(LMOutput):
        def __repr__(self):
            shown.append(1)
            return "Loud()"

    caplog.set_level(logging.WARNING, logger=LOGGER)
    processor = LMRequestProcessor(builder, spy(Loud(), Loud()))
    await processor.process(topic="t", question="q")
    assert shown == []
    caplog.set_level(logging.INFO, logger=LOGGER)
    await processor.process(topic="t", question="q")
    assert shown == [1] and caplog.records[-1].getMessage() == "LM invocation result:\nLoud()"


def test_fields_copies_and_tools(spy, builder):
    first, second = tool("a", "first"), tool("a", "second")
    inv = spy(tools=[tool("t0")])
    processor = LMRequestProcessor(builder, inv)
    assert processor.prompt_builder is builder and processor.lm_invoker is inv
    assert list(processor.tool_dict) == ["t0"] and processor._trace_component_name is None
    assert processor._logger.name == "LMRequestProcessor"

    bound = processor.with_trace_component_name("Comp")
    assert type(bound) is LMRequestProcessor and processor._trace_component_name is None
    assert bound.lm_invoker is inv and bound.prompt_builder is builder and bound.tool_dict is processor.tool_dict
    assert bound.with_trace_component_name("Other")._trace_component_name == "Other"
    assert bound._trace_component_name == "Comp"

    bound.set_tools([first, second])
    assert bound.tool_dict == {"a": second} and list(processor.tool_dict) == ["t0"]
    assert [t.name for t in inv.tools] == ["a", "a"]
    bound.clear_tools()
    assert bound.tool_dict == {} and inv.tools == []


def test_refused_tools_leave_the_mapping(spy, builder):
    processor = LMRequestProcessor(builder, spy(tools=[tool("t0")]))
    with pytest.raises(ValueError, match="no_such_native_tool"):
        processor.set_tools(["no_such_native_tool"])
    assert list(processor.tool_dict) == ["t0"]


def test_response_schema_goes_to_the_invoker(spy, builder):
    inv = spy()
    processor = LMRequestProcessor(builder, inv)
    schema = {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"],
              "additionalProperties": False}
    processor.set_response_schema(schema)
    assert inv.response_schema == schema
    processor.clear_response_schema()
    assert inv.response_schema is None


async def test_cascade_copies_the_invoker_with_its_own_prompt(spy, builder):
    from ravu_inference.prompt_builder import PromptBuilder

    inv = spy(output("one"), output("two"))
    source_namespace = inv.prompt
    other = PromptBuilder(user_template="other {question}")
    cascade = LMRequestProcessor(builder, inv).to_lm_invoker_cascade()
    cascade_b = LMRequestProcessor(other, inv).to_lm_invoker_cascade()
    assert isinstance(cascade, LMInvokerCascade) and cascade.fallback_lms == []
    primary, fallbacks = cascade
    assert cascade._asdict() == {"lm_invoker": primary, "fallback_lms": fallbacks}
    assert type(primary) is type(inv) and primary is not inv and primary.tools is inv.tools
    # Each copy has its own namespace: neither the source nor the other copy is changed.
    assert primary.prompt is not source_namespace and primary.prompt._invoker is primary
    assert primary.prompt.prompt_builder is builder and cascade_b.lm_invoker.prompt.prompt_builder is other
    assert inv.prompt is source_namespace and source_namespace.prompt_builder is None
    result = await primary.prompt.invoke(topic="t", question="q")
    assert result.text == "one"
    assert inv.invocations[0][0][0][-1].contents == ["q"]


def test_cascade_of_a_processor_without_prompt_builder_fails(spy):
    with pytest.raises(ValueError, match="Prompt builder input is required"):
        LMRequestProcessor(None, spy()).to_lm_invoker_cascade()
