from ravu_inference.schema import Message, ToolCall

TOOL_CALL = ToolCall(id="call-1", name="lookup", args={})


def message(role, *contents):
    return getattr(Message, role)(list(contents))
