"""Every provider has each facet it should: a factory entry, an error strategy, its exports.

The lists are all made from one table of providers; these checks walk ModelProvider and
find, for each member, what that table must have given it.
"""

import importlib

import pytest

import ravu_inference.dm_invoker as dm_package
import ravu_inference.em_invoker as em_package
import ravu_inference.exceptions.extractor_strategy as strategy_package
import ravu_inference.lm_invoker as lm_package
import ravu_inference.model as model_package
from ravu_inference.dm_invoker.build_dm_invoker import PROVIDER_TO_DM_INVOKER_MAP
from ravu_inference.em_invoker.build_em_invoker import PROVIDER_TO_EM_INVOKER_MAP
from ravu_inference.exceptions.error_extractor import CommonErrorExtractor, get_error_extractor
from ravu_inference.exceptions.error_extractor.error_extractor_registry import EXTRACTOR_MAP
from ravu_inference.lm_invoker.build_lm_invoker import PROVIDER_TO_LM_INVOKER_MAP
from ravu_inference.schema import ModelProvider

P = ModelProvider
FACTORIES = [(lm_package, PROVIDER_TO_LM_INVOKER_MAP), (em_package, PROVIDER_TO_EM_INVOKER_MAP),
             (dm_package, PROVIDER_TO_DM_INVOKER_MAP)]
# The providers whose errors the transport's common extractor classifies alone.
COMMON_EXTRACTOR = {P.ALIBABA, P.DEEPINFRA, P.GROQ, P.HUGGINGFACE, P.MOONSHOTAI, P.NOVITAAI,
                    P.SNOWFLAKE, P.TOGETHERAI, P.VLLM, P.ZAI}
# The strategies reached through their own modules only.
INTERNAL_STRATEGIES = {"JinaExtractionStrategy", "OpenRouterOpenAIExtractionStrategy"}


@pytest.mark.parametrize("provider", list(P), ids=lambda p: p.value)
def test_every_provider_has_a_factory_entry(provider):
    assert any(provider in table for _, table in FACTORIES)


@pytest.mark.parametrize("package, table", FACTORIES, ids=["lm", "em", "dm"])
def test_every_factory_class_is_exported_from_its_module_and_package(package, table):
    for provider, cls in table.items():
        assert isinstance(provider, P)
        module = importlib.import_module(cls.__module__)
        assert module.__name__.startswith(package.__name__ + ".")
        assert getattr(module, cls.__name__) is cls
        assert cls.__name__ in module.__all__
        assert getattr(package, cls.__name__) is cls
        assert cls.__name__ in package.__all__


@pytest.mark.parametrize("package, table", FACTORIES, ids=["lm", "em", "dm"])
def test_package_exports_are_its_factory_classes_sorted_then_the_factory(package, table):
    # Nothing exported that no provider builds, and no class built that is not exported.
    classes = sorted({cls.__name__ for cls in table.values()})
    factory = package.__all__[-1]
    assert factory.startswith("build_")
    assert package.__all__ == [*classes, factory]


@pytest.mark.parametrize("provider", list(P), ids=lambda p: p.value)
def test_every_provider_has_an_error_strategy(provider):
    extractor = get_error_extractor(provider)
    if provider in COMMON_EXTRACTOR:
        assert provider not in EXTRACTOR_MAP
        assert extractor is CommonErrorExtractor
        return
    assert EXTRACTOR_MAP[provider] is extractor
    strategies = list(extractor._strategy_classes)
    assert strategies
    for cls in strategies:
        module = importlib.import_module(cls.__module__)
        assert module.__name__.startswith(strategy_package.__name__ + ".")
        assert getattr(module, cls.__name__) is cls
        if cls.__name__ not in INTERNAL_STRATEGIES:
            assert getattr(strategy_package, cls.__name__) is cls
            assert cls.__name__ in strategy_package.__all__


def test_error_registry_is_in_member_order():
    assert [p.name for p in EXTRACTOR_MAP] == sorted(p.name for p in EXTRACTOR_MAP)


def test_strategy_package_exports_only_registered_strategies_and_the_common_one():
    registered = {cls.__name__ for ex in EXTRACTOR_MAP.values() for cls in ex._strategy_classes}
    assert strategy_package.__all__ == sorted(strategy_package.__all__)
    assert set(strategy_package.__all__) == (registered - INTERNAL_STRATEGIES) | {"CommonExtractionStrategy"}


def test_model_tables_name_an_exported_invoker():
    assert model_package.__all__ == sorted(model_package.__all__)
    for name in model_package.__all__:
        table = getattr(model_package, name)
        kind = table.__module__.split(".")[2]
        package = {"lm": lm_package, "em": em_package}[kind]
        # The table's own documentation shows the invoker it feeds.
        invoker = next(n for n in package.__all__ if f"import {n}\n" in table.__doc__)
        assert getattr(package, invoker) in {*PROVIDER_TO_LM_INVOKER_MAP.values(),
                                             *PROVIDER_TO_EM_INVOKER_MAP.values()}
