"""Every module of both packages, as tools that walk the public surface need them: the
typing stub generator, the signature walk and the crash fuzzer."""

import importlib
import sys

PACKAGES = ("ravu_core", "ravu_inference")


def is_ours(obj):
    module = getattr(obj, "__module__", None)
    return isinstance(module, str) and module.split(".")[0] in PACKAGES + ("ravu_rt",)


def import_all(on_error=None):
    """Imports both packages and every module they create on first import (the lazy
    finder lists them), and fills every module whose contents are made on first use
    (`dir` does); returns the names of all their modules, sorted. An import that fails
    goes to `on_error(name, error)` when given (an optional library may be missing),
    else it raises."""
    for package in PACKAGES:
        importlib.import_module(package)
    for finder in list(sys.meta_path):
        names = getattr(finder, "module_names", None)
        if callable(names) and is_ours(type(finder)):
            for name in names():
                try:
                    importlib.import_module(name)
                except Exception as e:  # noqa: BLE001
                    if on_error is None:
                        raise
                    on_error(name, e)
    names = sorted(m for m in sys.modules if m.split(".")[0] in PACKAGES)
    for name in names:
        dir(sys.modules[name])
    return names


def is_public_module(name, also=()):
    return name in also or not any(p.startswith("_") for p in name.split("."))
