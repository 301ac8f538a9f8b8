import importlib
import json
import subprocess
import sys
from pathlib import Path

import pytest


def test_dotted_imports_and_reexports_are_identical():
    import ravu_inference.schema.model_id
    from ravu_inference.schema import ModelId

    assert ModelId is ravu_inference.schema.model_id.ModelId
    assert importlib.import_module("ravu_inference.schema.enums").MessageRole is \
        importlib.import_module("ravu_inference.schema").MessageRole


def test_schema_export_list_is_bound_and_ordered():
    import ravu_inference.schema as schema

    assert schema.__all__[0] == "OTEL_PROVIDER_MAPPING"
    assert len(set(schema.__all__)) == len(schema.__all__)
    for name in schema.__all__:
        assert hasattr(schema, name)


def test_loading_starts_no_thread():
    code = "import threading, ravu_inference; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


@pytest.mark.parametrize("package", ["ravu_core", "ravu_inference"])
def test_subinterpreters_are_refused(package):
    script = (
        "import _xxsubinterpreters as si\n"
        "i = si.create()\n"
        f"si.run_string(i, 'import {package}')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "ImportError" in done.stderr and "subinterpreter" in done.stderr


def test_import_makes_no_record_and_loads_no_optional_library():
    code = """
import json, sys, ravu_inference
# pydantic comes with the first record a caller reaches for, not with the import.
loaded = [m for m in ("pydantic", "pydantic_core", "opentelemetry", "jinja2", "jsonschema", "yaml",
                      "langchain_core", "google.auth", "json_repair", "asyncio", "ssl",
                      "concurrent.futures", "subprocess", "websockets", "grpc", "google.protobuf",
                      "httpx", "botocore") if m in sys.modules]
# Modules built on first import only.
deferred = [m for m in ("ravu_inference._providers.google_genai_client",
                        "ravu_inference._providers.google_genai_client.types",
                        "ravu_inference.lm_invoker.operations",
                        "ravu_inference.lm_invoker.operations.batch_operations") if m in sys.modules]
# Reaching the data model makes its records, still without their schemas.
from ravu_inference.schema import *
import pydantic
records = {obj for name, mod in list(sys.modules.items()) if name.split(".")[0] in ("ravu_core", "ravu_inference")
           for obj in vars(mod).values()
           if isinstance(obj, type) and issubclass(obj, pydantic.BaseModel)}
built = sorted(r.__qualname__ for r in records if r.__pydantic_complete__)
print(json.dumps([loaded, deferred, len(records), built]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    loaded, deferred, count, built = json.loads(out.stdout)
    assert loaded == []
    assert deferred == []
    assert count > 20
    assert built == []


# Modules whose records are made on first use: each name read first, in a fresh process.
DEFERRED_READS = [
    "from ravu_inference.schema import Message; Message.user('hi')",
    "import ravu_inference.schema.message as m; m.Message",
    "from ravu_core import Tool, RetryConfig, Event",
    "import ravu_inference.schema; ravu_inference.schema.__all__",
    "import ravu_inference.schema.events as e; e.__all__",
    "from ravu_inference.schema.token_usage import *",
    "from ravu_inference import LMComponent, GenericLMComponent",
    "from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker as C; C('m', api_key='k')",
]


@pytest.mark.parametrize("statement", DEFERRED_READS)
def test_records_made_on_first_use_are_the_ones_every_path_names(statement):
    code = f"""
import json, sys
{statement}
import ravu_core, ravu_core.schema.tool, ravu_inference.schema as s, ravu_inference.schema.message as m
import ravu_inference.schema.token_usage as t
from ravu_inference.schema import TokenUsage
print(json.dumps([m.Message is s.Message, ravu_core.Tool is ravu_core.schema.tool.Tool,
                  t.TokenUsage is TokenUsage, s.Message.__module__, "pydantic" in sys.modules,
                  "Message" in dir(m), sorted(t.__all__)]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    same_message, same_tool, same_usage, module, pydantic_loaded, listed, usage_all = json.loads(out.stdout)
    assert same_message and same_tool and same_usage
    assert module == "ravu_inference.schema.message"
    assert pydantic_loaded and listed
    assert usage_all == ["InputTokenDetails", "OutputTokenDetails", "TokenUsage"]


def test_a_deferred_module_lists_its_names_and_refuses_unknown_ones():
    code = """
import json, ravu_inference.schema.thinking as th
names = dir(th)
try:
    th.NoSuchRecord
    error = None
except AttributeError as e:
    error = str(e)
print(json.dumps(["Thinking" in names, error, hasattr(th, "Thinking")]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    listed, error, present = json.loads(out.stdout)
    assert listed and present
    assert error == "module 'ravu_inference.schema.thinking' has no attribute 'NoSuchRecord'"


def test_threads_reaching_records_first_at_once_get_one_class_each():
    # Every thread reads the records of many modules at once; the builds run one at a
    # time, and a thread that waits lets go of the GIL.
    code = """
import json, sys, threading
import ravu_inference
sys.setswitchinterval(1e-6)
names = ["Message", "LMOutput", "ToolCall", "TokenUsage", "ResponseEvent", "Attachment", "ModelId",
         "DMInput", "ClientConfig", "ContentPolicy"]
seen = [[] for _ in range(8)]
barrier = threading.Barrier(8)
def read(i):
    import ravu_inference.schema as s
    barrier.wait()
    for name in (names if i % 2 else names[::-1]):
        seen[i].append(id(getattr(s, name)))
threads = [threading.Thread(target=read, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join(60)
import ravu_inference.schema as s
ids = {n: id(getattr(s, n)) for n in names}
same = all(sorted(row) == sorted(ids.values()) for row in seen)
print(json.dumps([same, any(t.is_alive() for t in threads)]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    same, hung = json.loads(out.stdout)
    assert same and not hung


@pytest.mark.parametrize("statement", [
    "from ravu_inference._providers.google_genai_client import Client, types",
    "import ravu_inference._providers.google_genai_client.types",
    "from ravu_inference.lm_invoker import GoogleLMInvoker; GoogleLMInvoker(model_name='m', api_key='k')",
])
def test_deferred_google_client_is_built_once_on_first_use(statement):
    code = f"""
import json, sys, ravu_inference
{statement}
import ravu_inference._providers.google_genai_client as client
import ravu_inference._providers.google_genai_client.types as types
from ravu_inference._providers.google_genai_client.types import FileState
print(json.dumps([client.types is types, types.FileState is FileState,
                  ravu_inference._providers.google_genai_client is client,
                  client.__doc__, client.Client.__module__]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    same_types, same_enum, same_module, doc, module = json.loads(out.stdout)
    assert same_types and same_enum and same_module
    assert doc.startswith("Our client of Google Gen AI")
    assert module == "ravu_inference._providers.google_genai_client"


def test_operation_namespaces_build_their_package_on_first_use():
    code = """
import json, sys
from ravu_inference.lm_invoker import OpenAILMInvoker
invoker = OpenAILMInvoker("gpt-test", api_key="k")
before = "ravu_inference.lm_invoker.operations" in sys.modules
batch = invoker.batch
from ravu_inference.lm_invoker.operations.batch_operations import OpenAIBatchOperations
import ravu_inference.lm_invoker.operations as operations
print(json.dumps([before, type(batch) is OpenAIBatchOperations, batch is invoker.batch,
                  operations.__doc__, operations.__all__]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    before, same_class, cached, doc, exports = json.loads(out.stdout)
    assert not before
    assert same_class and cached
    assert doc == "Modules concerning the operations of an LM invoker."
    assert exports == []


@pytest.mark.parametrize("enabled", [True, False])
def test_loading_leaves_the_cyclic_gc_as_it_found_it(enabled):
    # The packages hold the GC off while they build their modules, lazy ones included.
    code = f"""
import gc
{"" if enabled else "gc.disable()"}
import ravu_inference
after_root = gc.isenabled()
from ravu_inference.catalog import LMInvokerCatalog
import ravu_inference._providers.google_genai_client
print(after_root, gc.isenabled())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(enabled)] * 2


@pytest.mark.parametrize(
    "path, member, doc",
    [
        ("ravu_inference.schema.ContentPolicy", "enforce", "Dispatches a single content item"),
        ("ravu_inference.schema.ContentPolicy", "_apply_modality", "Applies each constraint"),
        ("ravu_inference.prompt_formatter.prompt_formatter.BasePromptFormatter", "format",
         "The prompt string of the messages."),
        ("ravu_inference.model.deprecated.Deprecated", "reset_warnings", "Resets the deduplication"),
    ],
)
def test_methods_carry_their_docstrings(path, member, doc):
    import inspect

    module, _, name = path.rpartition(".")
    cls = getattr(importlib.import_module(module), name)
    assert inspect.getdoc(getattr(cls, member)).startswith(doc)


@pytest.mark.parametrize("package, doc, exports", [
    ("ravu_inference", "Handles interactions with language and embedding models.",
     ["GenericLMComponent", "LMComponent"]),
    ("ravu_inference.component", "Invoker-based component templates used across Gen AI applications.",
     ["DMComponent", "EMComponent", "GenericLMComponent", "LMComponent", "LMComponentSlot"]),
])
def test_root_and_component_export_lists(package, doc, exports):
    module = importlib.import_module(package)
    assert module.__doc__ == doc and module.__all__ == exports
    namespace = {}
    exec(f"from {package} import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == exports


@pytest.mark.parametrize("name, module, in_root", [
    ("LMComponent", "lm_component", True),
    ("GenericLMComponent", "generic_lm_component", True),
    ("LMComponentSlot", "lm_component", False),
    ("EMComponent", "em_component", False),
    ("DMComponent", "dm_component", False),
])
def test_one_class_object_through_root_package_and_module(name, module, in_root):
    import ravu_inference
    import ravu_inference.component as component

    defined = getattr(importlib.import_module(f"ravu_inference.component.{module}"), name)
    assert getattr(component, name) is defined
    assert getattr(ravu_inference, name, None) is (defined if in_root else None)


def test_root_loads_components_and_invokers_but_no_catalog_session_or_formatter():
    code = """
import json, sys, ravu_inference
loaded = sorted(m for m in sys.modules if m.startswith("ravu_inference"))
before = set(sys.modules)
from ravu_inference.prompt_formatter import AgnosticPromptFormatter
import ravu_inference.realtime_session
print(json.dumps([loaded, sorted(m for m in set(sys.modules) - before if m.startswith("ravu_inference"))]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    loaded, later = json.loads(out.stdout)
    for needed in ("ravu_inference.component.em_component", "ravu_inference.component.dm_component",
                   "ravu_inference.component.generic_lm_component", "ravu_inference.em_invoker.build_em_invoker",
                   "ravu_inference.dm_invoker.build_dm_invoker", "ravu_inference.lm_invoker.build_lm_invoker",
                   "ravu_inference.em_invoker.openai_em_invoker", "ravu_inference.request_processor"):
        assert needed in loaded
    for absent in ("ravu_inference.catalog", "ravu_inference.realtime_session", "ravu_inference.prompt_formatter"):
        assert not [m for m in loaded if m == absent or m.startswith(absent + ".")]
    # Loaded later, on first import, on top of what the root already holds.
    assert "ravu_inference.prompt_formatter.agnostic_prompt_formatter" in later
    assert "ravu_inference.realtime_session" in later and not set(later) & set(loaded)


ROOT = Path(__file__).resolve().parents[2]


def test_every_module_of_the_layout_imports_with_every_name_of_its_all(tmp_path):
    # The layout is the typing stubs' tree; the walk also takes every module made on first
    # import. Run from outside the checkout, in a fresh process, on whichever copy of the
    # packages this interpreter imports (the installed wheel under `make test`).
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "package_walk.py"), str(ROOT / "stubs")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "package walk:" in done.stdout


@pytest.mark.parametrize("module, name", [
    ("ravu_inference.catalog", "LMRequestProcessorCatalog"),
    ("ravu_inference.prompt_formatter", "AgnosticPromptFormatter"),
    ("ravu_inference.realtime_session", "OpenAIRealtimeSession"),
])
def test_a_folder_named_like_a_module_made_on_first_import_does_not_shadow_it(tmp_path, module, name):
    # An installed copy keeps other folders (typing stubs, data) where the import system
    # looks for submodules; one named like a module we make must not become a namespace
    # package in its place.
    folder = tmp_path / module.split(".")[-1]
    folder.mkdir()
    (folder / "__init__.pyi").write_text("")
    code = (f"import ravu_inference; ravu_inference.__path__.insert(0, {str(tmp_path)!r})\n"
            f"from {module} import {name}\n"
            f"import {module} as m; print(m.__spec__.origin, m.__spec__.submodule_search_locations)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert str(tmp_path) not in done.stdout
