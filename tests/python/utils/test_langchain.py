import sys
import textwrap

import pytest

from ravu_inference.utils import load_langchain_model, parse_model_data
from ravu_inference.utils.langchain import MODEL_NAME_KEYS

FAKE_MODELS = '''
from langchain_core.embeddings import Embeddings
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from pydantic import BaseModel

built = []


class FakeChat(BaseChatModel):
    model: str
    temperature: float = 0.7

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content="hi"))])

    @property
    def _llm_type(self):
        return "fake"


class FakeEmbeddings(BaseModel, Embeddings):
    model: str

    def embed_documents(self, texts):
        return [[0.0] for _ in texts]

    def embed_query(self, text):
        return [0.0]


class NotAModel:
    def __init__(self, **kwargs):
        built.append(kwargs)


def helper(**kwargs):
    built.append(kwargs)
'''


@pytest.fixture
def fake_package(tmp_path, monkeypatch):
    """`fakelc`: LangChain classes defined in `fakelc.chat_models.base`, re-exported at the top."""
    base = tmp_path / "fakelc" / "chat_models"
    base.mkdir(parents=True)
    (base / "__init__.py").write_text("")
    (base / "base.py").write_text(textwrap.dedent(FAKE_MODELS))
    (tmp_path / "fakelc" / "__init__.py").write_text("from fakelc.chat_models.base import *\n"
                                                     "from fakelc.chat_models.base import built\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import fakelc

    yield fakelc
    for name in ("fakelc", "fakelc.chat_models", "fakelc.chat_models.base"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("path", ["fakelc.FakeChat", "fakelc.chat_models.base.FakeChat"])
def test_loads_a_chat_model(fake_package, path):
    model = load_langchain_model(path, "gpt-5-nano", {"temperature": 0})
    assert type(model) is fake_package.FakeChat
    assert model.model == "gpt-5-nano" and model.temperature == 0
    assert parse_model_data(model) == {"name": "gpt-5-nano", "path": "fakelc.FakeChat"}


def test_loads_embeddings(fake_package):
    model = load_langchain_model("fakelc.FakeEmbeddings", "embed-1", {})
    assert type(model) is fake_package.FakeEmbeddings and model.model == "embed-1"


@pytest.mark.parametrize("path", ["fakelc.NotAModel", "fakelc.helper", "fakelc.built"])
def test_refuses_other_objects(fake_package, path):
    with pytest.raises(ValueError) as info:
        load_langchain_model(path, "m", {"x": 1})
    assert str(info.value) == f"The class path '{path}' does not name a LangChain chat model or embeddings class."
    assert fake_package.built == []  # nothing was constructed or called


def test_path_without_a_dot():
    with pytest.raises(ValueError) as info:
        load_langchain_model("ChatOpenAI", "gpt", {})
    assert str(info.value) == "Invalid format: 'ChatOpenAI'. Expected '<package>.<class>'."
    assert info.value.__cause__ is None


def test_model_keyword_collides(fake_package):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'model'"):
        load_langchain_model("fakelc.FakeChat", "a", {"model": "b"})


def test_missing_package_and_class(fake_package):
    with pytest.raises(ImportError, match="no_such_pkg_x"):
        load_langchain_model("no_such_pkg_x.Chat", "m", {})
    with pytest.raises(AttributeError):
        load_langchain_model("fakelc.Missing", "m", {})


class Dumped:
    def __init__(self, data):
        self.data = data

    def model_dump(self):
        return self.data


@pytest.mark.parametrize(
    "data, name",
    [
        ({"model_name": "", "model": "gpt-5-nano"}, "gpt-5-nano"),
        ({"model_id": "m-id", "model": None}, "m-id"),
        ({"model": 0, "model_name": "n"}, "n"),
        ({"model_name": "only"}, "only"),
    ],
)
def test_parse_model_data(data, name):
    assert parse_model_data(Dumped(data)) == {"name": name, "path": f"{__name__.split('.')[0]}.Dumped"}


@pytest.mark.parametrize("data", [{}, {"model": "", "model_name": None, "model_id": False}, {"name": "x"}])
def test_parse_model_data_without_a_name(data):
    with pytest.raises(ValueError) as info:
        parse_model_data(Dumped(data))
    assert str(info.value) == "The model name is not found in the model data."


def test_model_name_keys():
    assert MODEL_NAME_KEYS == {"model", "model_name", "model_id"}
