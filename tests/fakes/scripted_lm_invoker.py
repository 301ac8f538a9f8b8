"""A Python subclass of BaseLMInvoker whose `_invoke` replays scripted outputs and events."""

import asyncio

from ravu_inference.lm_invoker import BaseLMInvoker
from ravu_inference.schema import LMOutput, ModelId, ModelProvider


def model_id(provider=ModelProvider.OPENAI, name="gpt-4o"):
    return ModelId(provider=provider, name=name, path=None)


def output(*texts, tool_calls=(), usage=None, metadata=None):
    out = LMOutput(outputs=[])
    for text in texts:
        out.add_text(text)
    for call in tool_calls:
        out.add_tool_call(call)
    out.token_usage = usage
    if metadata:
        out.metadata.update(metadata)
    return out


class Scripted(BaseLMInvoker):
    """Each `_invoke` takes the next step of `script`: an LMOutput to return, an exception
    to raise, or a list of ("emit", event) / ("raise", error) / LMOutput steps run in turn
    while streaming."""

    def __init__(self, *args, script=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.script = list(script)
        self.calls = []

    async def _invoke(self, messages, config, streamer, stream):
        self.calls.append({"messages": messages, "config": config, "streamer": streamer,
                           "stream": stream})
        step = self.script.pop(0)
        if isinstance(step, BaseException):
            raise step
        if isinstance(step, list):
            result = None
            for item in step:
                if isinstance(item, tuple) and item[0] == "emit":
                    streamer.mark_first_chunk()
                    await streamer.emit(item[1])
                elif isinstance(item, tuple) and item[0] == "sleep":
                    await asyncio.sleep(item[1])
                elif isinstance(item, BaseException):
                    raise item
                else:
                    result = item
            return result
        return step

    def _format_messages(self, messages):
        return [("formatted", m) for m in messages]




class Spy(Scripted):
    """Records the arguments of every `invoke` before running it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.invocations = []

    async def invoke(self, *args, **kwargs):
        self.invocations.append((args, kwargs))
        return await super().invoke(*args, **kwargs)


def spy_factory(*script, name="gpt-4o", provider=ModelProvider.OPENAI, **kwargs):
    """A Spy for the model `provider/name` that replays `script`."""
    return Spy(model_id(provider, name), script=list(script), **kwargs)
