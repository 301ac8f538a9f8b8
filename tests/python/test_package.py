import importlib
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
