"""A Python subclass of BaseEMInvoker whose `_invoke` records what it gets and replies with
scripted vectors, without any network."""

import asyncio

from ravu_inference.em_invoker import BaseEMInvoker
from ravu_inference.schema import Attachment, ModelId, ModelProvider, URLAttachment


def model_id(provider=ModelProvider.OPENAI, name="text-embedding-3-small", path=None):
    return ModelId(provider=provider, name=name, path=path)


def vectors_for(content):
    """One distinct vector per item: [index, index + 0.5]."""
    return [[float(i), i + 0.5] for i in range(len(content))]


class Scripted(BaseEMInvoker):
    """Each `_invoke` takes the next step of `script`: an exception to raise, a list of
    vectors to return, ("sleep", seconds) before the default reply, or a callable given
    the content. An empty script replies with `vectors_for(content)`."""

    def __init__(self, *args, script=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.script = list(script)
        self.calls = []

    async def _invoke(self, content, hyperparameters):
        self.calls.append((content, hyperparameters))
        step = self.script.pop(0) if self.script else None
        if isinstance(step, BaseException):
            raise step
        if isinstance(step, tuple) and step[0] == "sleep":
            await asyncio.sleep(step[1])
            return vectors_for(content)
        if callable(step):
            return step(content)
        return vectors_for(content) if step is None else step


def image(data=b"\x89PNG\r\n\x1a\n" + b"\x00" * 16, mime_type="image/png"):
    return Attachment(data=data, filename="a.png", mime_type=mime_type, extension="png")


def document(mime_type="application/pdf"):
    return Attachment(data=b"%PDF-1.4", filename="a.pdf", mime_type=mime_type, extension="pdf")


def url(mime_type="image/png"):
    return URLAttachment(url="https://example.com/a.png", mime_type=mime_type)
