"""The catalog package: its exports, and that it loads only when imported."""

import json
import subprocess
import sys

import ravu_inference.catalog as catalog
from ravu_inference.catalog import lm_invoker_catalog, lm_request_processor_catalog, prompt_builder_catalog
from ravu_inference.catalog.catalog import BaseCatalog

EXPORTS = ["LMInvokerCatalog", "LMRequestProcessorCatalog", "PromptBuilderCatalog"]


def test_exports_and_description():
    assert catalog.__all__ == EXPORTS
    assert catalog.__doc__ == ("Modules concerning the catalog to manage and load prompt builders used in Gen AI "
                               "applications.")
    assert catalog.LMInvokerCatalog is lm_invoker_catalog.LMInvokerCatalog
    assert catalog.LMRequestProcessorCatalog is lm_request_processor_catalog.LMRequestProcessorCatalog
    assert catalog.PromptBuilderCatalog is prompt_builder_catalog.PromptBuilderCatalog
    assert all(issubclass(getattr(catalog, name), BaseCatalog) for name in EXPORTS)


def test_wildcard_import_binds_the_three_catalogs():
    scope = {}
    exec("from ravu_inference.catalog import *", scope)
    assert sorted(k for k in scope if k != "__builtins__") == EXPORTS


def run(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_the_root_does_not_load_the_catalogs_and_the_first_import_does():
    loaded = run("""
import json, logging, sys
import ravu_inference
mine = lambda: sorted(m for m in sys.modules if m.startswith("ravu_inference.catalog"))
before, before_ids = mine(), {k: id(v) for k, v in sys.modules.items()}
had_logger = "Catalog" in logging.Logger.manager.loggerDict
import ravu_inference.catalog
reused = all(id(sys.modules[k]) == i for k, i in before_ids.items() if k in sys.modules)
print(json.dumps([before, had_logger, mine(), "Catalog" in logging.Logger.manager.loggerDict, "csv" in sys.modules,
                  reused]))
""")
    assert loaded == [[], False,
                      ["ravu_inference.catalog", "ravu_inference.catalog.catalog",
                       "ravu_inference.catalog.lm_invoker_catalog",
                       "ravu_inference.catalog.lm_request_processor_catalog",
                       "ravu_inference.catalog.prompt_builder_catalog"],
                      True, True, True]


def test_a_module_of_the_package_imports_first_in_a_fresh_interpreter():
    assert run("""
import json
from ravu_inference.catalog.catalog import BaseCatalog
from ravu_inference.catalog.lm_invoker_catalog import LMInvokerCatalog
print(json.dumps([BaseCatalog.__name__, LMInvokerCatalog.__mro__[1].__name__]))
""") == ["BaseCatalog", "BaseCatalog[BaseLMInvoker]"]
