"""A small LangChain embeddings model for the LangChain embedding tests: it records the
keyword arguments it was built with and every `aembed_documents` call, and answers one
vector per text, [length of the text, position]."""

from typing import Any

from langchain_core.embeddings import Embeddings
from pydantic import BaseModel, PrivateAttr


class RecordingEmbeddings(BaseModel, Embeddings):
    model: str = "recorder-embed-1"
    timeout: float | None = None
    max_retries: int | None = None
    failure: Any = None  # an exception every call raises
    _calls: list = PrivateAttr(default_factory=list)

    @property
    def calls(self):
        return self._calls

    def embed_documents(self, texts):
        raise AssertionError("the invoker embeds through aembed_documents")

    def embed_query(self, text):
        raise AssertionError("the invoker embeds through aembed_documents")

    async def aembed_documents(self, texts, **kwargs):
        self._calls.append((texts, kwargs))
        if self.failure is not None:
            raise self.failure
        return [[float(len(t)), float(i)] for i, t in enumerate(texts)]
