import importlib

import pytest

FAMILIES = [
    ("batch_operations", "BatchOperations"),
    ("data_store_operations", "DataStoreOperations"),
    ("file_operations", "FileOperations"),
    ("prompt_operations", "PromptOperations"),
    ("skill_operations", "SkillOperations"),
    ("skill_operations.version_operations", "VersionOperations"),
]
ROOT = "ravu_inference.lm_invoker.operations"


def test_operations_package_exports_nothing():
    package = importlib.import_module(ROOT)
    assert package.__all__ == []
    assert importlib.import_module(ROOT + ".utils").__all__ == ["SupportedMethodsMixin"]


@pytest.mark.parametrize("family,name", FAMILIES)
def test_family_packages_reexport_their_base(family, name):
    package = importlib.import_module(f"{ROOT}.{family}")
    module = importlib.import_module(f"{ROOT}.{family}.{family.rsplit('.', 1)[-1]}")
    assert name in package.__all__
    assert getattr(package, name) is getattr(module, name)
    assert getattr(module, name).__module__ == module.__name__
    assert package.__doc__
