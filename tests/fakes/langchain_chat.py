"""A small LangChain chat model for the LangChain invoker's tests: it replays scripted
AI messages (whole, or as chunks when streamed), records every call with its messages
and keyword arguments, and records what is bound onto it."""

from typing import Any

from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from pydantic import Field, PrivateAttr


class RecordingChatModel(BaseChatModel):
    model: str = "recorder-1"
    timeout: float | None = None
    max_retries: int | None = None
    replies: list[Any] = Field(default_factory=list)
    # Chunk lists for streamed calls, one list per call.
    streams: list[list[AIMessageChunk]] = Field(default_factory=list)
    _calls: list = PrivateAttr(default_factory=list)
    _bound: list = PrivateAttr(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "recording"

    @property
    def calls(self):
        return self._calls

    @property
    def bound(self):
        return self._bound

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        self._calls.append(("invoke", list(messages), kwargs))
        reply = self.replies.pop(0)
        if isinstance(reply, str):
            reply = AIMessage(content=reply)
        return ChatResult(generations=[ChatGeneration(message=reply)])

    def _stream(self, messages, stop=None, run_manager=None, **kwargs):
        self._calls.append(("stream", list(messages), kwargs))
        for piece in self.streams.pop(0):
            yield ChatGenerationChunk(message=piece)

    def bind_tools(self, tools, **kwargs):
        self._bound.append(("tools", list(tools)))
        return self.bind(tools=[getattr(t, "name", getattr(t, "__name__", None)) for t in tools], **kwargs)
