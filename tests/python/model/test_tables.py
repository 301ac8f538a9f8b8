import importlib
import logging

import pytest

import ravu_inference.model as model
from ravu_inference.model.deprecated import Deprecated

TABLES = {
    "CohereEM": "em.cohere_em", "GoogleEM": "em.google_em", "JinaEM": "em.jina_em",
    "OpenAIEM": "em.openai_em", "TwelveLabsEM": "em.twelvelabs_em", "VoyageEM": "em.voyage_em",
    "AnthropicLM": "lm.anthropic_lm", "DeepSeekLM": "lm.deepseek_lm", "GoogleLM": "lm.google_lm",
    "OpenAILM": "lm.openai_lm", "SeaLionLM": "lm.sea_lion_lm", "XAILM": "lm.xai_lm",
}

# (table, attribute count, first attributes, last attribute)
SHAPES = [
    ("AnthropicLM", 14, ["CLAUDE_OPUS_5", "CLAUDE_SONNET_5"], "CLAUDE_SONNET_4"),
    ("DeepSeekLM", 2, ["DEEPSEEK_V4_FLASH"], "DEEPSEEK_V4_PRO"),
    ("GoogleLM", 10, ["GEMINI_3_7_FLASH", "GEMINI_3_6_FLASH"], "GEMINI_3_FLASH"),
    ("OpenAILM", 40, ["GPT_5_6_SOL", "GPT_5_6_TERRA"], "O1_MINI"),
    ("SeaLionLM", 6, ["QWEN_SEA_LION_V4_5_27B_IT"], "QWEN_SEA_LION_V4_32B_IT"),
    ("XAILM", 15, ["GROK_4_6", "GROK_4_5"], "GROK_4_0709"),
    ("CohereEM", 5, ["EMBED_V4_0"], "EMBED_MULTILINGUAL_LIGHT_V3_0"),
    ("GoogleEM", 5, ["GEMINI_EMBEDDING_001", "GEMINI_EMBEDDING_2"], "TEXT_MULTILINGUAL_EMBEDDING_002"),
    ("JinaEM", 14, ["JINA_EMBEDDINGS_V5_TEXT_SMALL"], "JINA_COLBERT_V1_EN"),
    ("OpenAIEM", 3, ["TEXT_EMBEDDING_3_SMALL"], "TEXT_EMBEDDING_ADA_002"),
    ("TwelveLabsEM", 1, ["MARENGO_3_0"], "MARENGO_3_0"),
    ("VoyageEM", 12, ["VOYAGE_4_LARGE", "VOYAGE_4"], "VOYAGE_LAW_2"),
]

# (table, attribute, value, reason or None for a plain name)
CONSTANTS = [
    ("AnthropicLM", "CLAUDE_SONNET_4_6", "claude-sonnet-4-6", None),
    ("AnthropicLM", "CLAUDE_OPUS_4", "claude-opus-4-0", "Retired June 15, 2026."),
    ("AnthropicLM", "CLAUDE_SONNET_4", "claude-sonnet-4-0", "Retired June 15, 2026."),
    ("AnthropicLM", "CLAUDE_OPUS_4_1", "claude-opus-4-1", "Retired August 01, 2026."),
    ("GoogleLM", "GEMINI_3_1_PRO", "gemini-3.1-pro-preview", None),
    ("GoogleLM", "GEMINI_3_FLASH", "gemini-3-flash-preview", "Superseded by gemini-3.5-flash."),
    ("GoogleLM", "GEMINI_3_1_FLASH_LITE", "gemini-3.1-flash-lite-preview",
     "Superseded by gemini-3.5-flash-lite."),
    ("OpenAILM", "GPT_5_3_CHAT", "gpt-5.3-chat-latest", None),
    ("SeaLionLM", "LLAMA_SEA_LION_V3_5_70B_R", "aisingapore/Llama-SEA-LION-v3.5-70B-R", None),
    ("XAILM", "GROK_4_20_MULTI_AGENT", "grok-4.20-multi-agent-0309", None),
    ("XAILM", "GROK_IMAGINE_IMAGE_PRO_IMAGE", "grok-imagine-image-pro", "Superseded by grok-imagine-image."),
    ("XAILM", "GROK_4_0709", "grok-4-0709", "Superseded by grok-4.5 / grok-4.6."),
    ("GoogleEM", "GEMINI_EMBEDDING_2", "gemini-embedding-2-preview", "Superseded by gemini-embedding-001."),
    ("GoogleEM", "TEXT_EMBEDDING_005", "text-embedding-005", "Superseded by gemini-embedding-001."),
    ("JinaEM", "JINA_EMBEDDINGS_V2_BASE_CODE", "jina-embeddings-v2-base-code",
     "Superseded by jina-embeddings-v5-text-small."),
    ("JinaEM", "JINA_CLIP_V1", "jina-clip-v1", "Superseded by jina-clip-v2."),
    ("OpenAIEM", "TEXT_EMBEDDING_ADA_002", "text-embedding-ada-002", "Superseded by text-embedding-3-small."),
    ("TwelveLabsEM", "MARENGO_3_0", "marengo3.0", None),
    ("VoyageEM", "VOYAGE_FINANCE_2", "voyage-finance-2", None),
    ("VoyageEM", "VOYAGE_CODE_2", "voyage-code-2", "Superseded by voyage-code-3."),
]

DEPRECATED_COUNTS = {"AnthropicLM": 3, "DeepSeekLM": 0, "GoogleLM": 2, "OpenAILM": 0, "SeaLionLM": 0,
                     "XAILM": 6, "CohereEM": 0, "GoogleEM": 4, "JinaEM": 5, "OpenAIEM": 1,
                     "TwelveLabsEM": 0, "VoyageEM": 2}


@pytest.fixture(autouse=True)
def fresh_warnings():
    Deprecated.reset_warnings()
    yield
    Deprecated.reset_warnings()


def constants(cls):
    return [k for k in vars(cls) if not k.startswith("__")]


def test_package_exports_the_tables_of_their_modules():
    assert model.__all__ == sorted(TABLES, key=str)
    for name, module in TABLES.items():
        assert getattr(model, name) is getattr(
            importlib.import_module(f"ravu_inference.model.{module}"), name)
    for sub in ("ravu_inference.model.lm", "ravu_inference.model.em"):
        assert not hasattr(importlib.import_module(sub), "__all__")


@pytest.mark.parametrize("name, count, first, last", SHAPES)
def test_tables_are_plain_classes_with_their_attributes_in_order(name, count, first, last):
    cls = getattr(model, name)
    names = constants(cls)
    assert cls.__bases__ == (object,) and cls.__module__ == "ravu_inference.model." + TABLES[name]
    assert len(names) == count and names[: len(first)] == first and names[-1] == last
    assert sum(type(vars(cls)[n]) is Deprecated for n in names) == DEPRECATED_COUNTS[name]
    assert cls.__doc__.splitlines()[0].startswith("Defines ")
    assert '.invoke("Hello, world!")' in cls.__doc__


@pytest.mark.parametrize("table, attr, value, reason", CONSTANTS)
def test_constants_read_their_names_and_retired_ones_warn_once(caplog, table, attr, value, reason):
    caplog.set_level(logging.WARNING)
    cls = getattr(model, table)
    assert getattr(cls, attr) == value and getattr(cls, attr) == value
    expected = [] if reason is None else [
        (cls.__module__, f"Model constant '{table}.{attr}' ({value}) is deprecated. {reason}")]
    assert [(r.name, r.getMessage()) for r in caplog.records] == expected


def test_plain_tables_and_loading_log_nothing(caplog):
    caplog.set_level(logging.DEBUG)
    for name in ("OpenAILM", "DeepSeekLM", "SeaLionLM", "CohereEM", "TwelveLabsEM"):
        cls = getattr(model, name)
        for attr in constants(cls):
            assert isinstance(getattr(cls, attr), str)
    assert caplog.records == []


def test_names_that_are_not_in_the_tables():
    assert not hasattr(model.XAILM, "GROK_IMAGINE_IMAGE_PRO")
    assert model.GoogleEM.GEMINI_EMBEDDING_2_PREVIEW == model.GoogleEM.GEMINI_EMBEDDING_2
