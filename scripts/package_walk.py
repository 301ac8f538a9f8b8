"""Every module of both packages, as tools that walk the public surface need them: the
typing stub generator, the signature walk and the crash fuzzer."""

import importlib
import importlib.util
import pathlib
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


def layout_modules(root):
    """The dotted names of the modules the typing stubs under `root` describe: the
    package layout. `root` holds a folder per package, named like it (stubs/ of the
    checkout) or as its stub-only package (`ravu_inference-stubs` of an installed copy)."""
    names = set()
    for package in PACKAGES:
        for folder in (pathlib.Path(root, package), pathlib.Path(root, package + "-stubs")):
            for path in folder.rglob("*.pyi"):
                parts = (package,) + path.relative_to(folder).with_suffix("").parts
                names.add(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


def lazy_module_names():
    """The modules the packages create on first import, as their finder lists them."""
    names = set()
    for finder in list(sys.meta_path):
        listed = getattr(finder, "module_names", None)
        if callable(listed) and is_ours(type(finder)):
            names.update(listed())
    return names


def missing_optional_package(error):
    """The optional package whose absence `error` reports (a module of an extra that is
    not installed), or None."""
    name = getattr(error, "name", None)
    if not isinstance(error, ImportError) or not name or name.split(".")[0] in PACKAGES:
        return None
    try:
        return name if importlib.util.find_spec(name.split(".")[0]) is None else None
    except (ImportError, ValueError):
        return name


def walk(root, optional=None):
    """Imports every module of the layout under `root` and every module made on first
    import, and reads every name of each module's `__all__`; returns the problems found
    as (module, problem) pairs. A folder taken for a namespace package in place of one of
    our modules is a problem; a module refused for want of an optional package that is
    not installed is not, and goes to `optional(name, package)` when given."""
    for package in PACKAGES:
        importlib.import_module(package)
    layout = layout_modules(root)
    if not layout:
        return [(str(root), "no stubs of the packages there")]
    problems = []
    for name in sorted(layout | lazy_module_names()):
        try:
            module = importlib.import_module(name)
        except Exception as e:  # noqa: BLE001
            if (package := missing_optional_package(e)) is not None:
                if optional is not None:
                    optional(name, package)
                continue
            problems.append((name, f"does not import: {type(e).__name__}: {e}"))
            continue
        spec = getattr(module, "__spec__", None)
        if spec is not None and type(spec.loader).__name__ == "NamespaceLoader":
            problems.append((name, f"is a namespace package of {list(spec.submodule_search_locations)}"))
            continue
        for attribute in getattr(module, "__all__", ()):
            try:
                getattr(module, attribute)
            except Exception as e:  # noqa: BLE001
                problems.append((name, f"lacks {attribute!r} of its __all__: {type(e).__name__}: {e}"))
    return problems


def main(argv):
    """`package_walk.py STUBS_ROOT`: the walk above, against the packages this interpreter
    imports; prints each problem and fails when there is one."""
    if len(argv) != 2:
        sys.exit("usage: package_walk.py STUBS_ROOT")
    optional = []

    def note(name, package):
        optional.append(name)
        print(f"{name}: needs {package}, not installed")

    problems = walk(argv[1], note)
    for name, problem in problems:
        print(f"{name}: {problem}")
    count = len(layout_modules(argv[1]) | lazy_module_names())
    origin = sys.modules[PACKAGES[1]].__file__
    if problems:
        sys.exit(f"package walk: {len(problems)} problems in {count} modules ({origin})")
    print(f"package walk: {count - len(optional)} of {count} modules import with every name of their __all__, "
          f"{len(optional)} need an optional package ({origin})")


if __name__ == "__main__":
    main(sys.argv)
