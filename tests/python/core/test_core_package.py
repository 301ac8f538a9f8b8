import importlib

import pytest

PATHS = [
    ("ravu_core.exceptions", "BaseError"),
    ("ravu_core.exceptions", "DebugInfo"),
    ("ravu_core.logging", "LoggerManager"),
    ("ravu_core.utils.logger_manager", "LoggerManager"),
    ("ravu_core.utils", "get_value_repr"),
    ("ravu_core.utils", "is_valid_url"),
    ("ravu_core.utils", "validate_enum"),
    ("ravu_core.utils.imports", "deprecated"),
    ("ravu_core.utils.imports", "check_optional_packages"),
    ("ravu_core.retry", "RetryConfig"),
    ("ravu_core.event", "EventEmitter"),
    ("ravu_core.schema", "Tool"),
    ("ravu_core.capture", "capture_content"),
]


@pytest.mark.parametrize(("module", "name"), PATHS)
def test_import_paths_give_the_root_objects(module, name):
    import ravu_core

    assert getattr(importlib.import_module(module), name) is getattr(ravu_core, name)


def test_export_lists_are_bound_and_unique():
    for module in ["ravu_core", "ravu_core.utils", "ravu_core.retry", "ravu_core.event",
                   "ravu_core.schema", "ravu_core.capture", "ravu_core.exceptions"]:
        mod = importlib.import_module(module)
        assert len(set(mod.__all__)) == len(mod.__all__)
        for name in mod.__all__:
            assert hasattr(mod, name), (module, name)


def test_the_root_retry_is_the_function_and_the_submodule_stays_reachable():
    import sys

    import ravu_core
    from ravu_core import retry
    from ravu_core.retry import RetryConfig
    from ravu_core.retry import retry as submodule_retry

    assert retry is submodule_retry is ravu_core.retry and callable(retry)
    assert "retry" in ravu_core.__all__
    assert importlib.import_module("ravu_core.retry") is sys.modules["ravu_core.retry"]
    assert sys.modules["ravu_core.retry"].RetryConfig is RetryConfig is ravu_core.RetryConfig
