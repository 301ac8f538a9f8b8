import importlib
import json
import subprocess
import sys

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


def test_import_builds_no_record_schema_and_loads_no_optional_library():
    code = """
import json, sys, pydantic, ravu_inference
records = {obj for name, mod in list(sys.modules.items()) if name.split(".")[0] in ("ravu_core", "ravu_inference")
           for obj in vars(mod).values()
           if isinstance(obj, type) and issubclass(obj, pydantic.BaseModel)}
built = sorted(r.__qualname__ for r in records if r.__pydantic_complete__)
optional = [m for m in ("opentelemetry", "jinja2", "jsonschema", "yaml", "langchain_core", "google.auth",
                        "json_repair", "pydantic.plugin._loader") if m in sys.modules]
print(json.dumps([len(records), built, optional]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    count, built, optional = json.loads(out.stdout)
    assert count > 20
    assert built == []
    assert optional == []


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
