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


@pytest.mark.parametrize("attribute,family,name", [
    ("batch", "batch_operations", "BatchOperations"),
    ("data_store", "data_store_operations", "DataStoreOperations"),
    ("file", "file_operations", "FileOperations"),
    ("prompt", "prompt_operations", "PromptOperations"),
    ("skill", "skill_operations", "SkillOperations"),
])
def test_every_invoker_carries_the_base_namespaces(make, attribute, family, name):
    invoker = make()
    namespace = getattr(invoker, attribute)
    assert type(namespace) is getattr(importlib.import_module(f"{ROOT}.{family}"), name)
    assert getattr(invoker, attribute) is namespace and namespace._invoker is invoker


async def test_invoker_namespaces_refuse_and_invoke_through_the_invoker(make):
    from fakes.scripted_lm_invoker import output
    from ravu_inference.exceptions import OperationUnsupportedError

    invoker = make(script=[output("hi there")])
    with pytest.raises(OperationUnsupportedError) as caught:
        await invoker.file.upload(b"x")
    assert caught.value.class_name == type(invoker).__name__
    invoker.prompt.build(user_template="{q}")
    result = await invoker.prompt.invoke(q="hello")
    assert result.text == "hi there"
    [call] = invoker.calls
    assert "hello" in str(call["messages"])


SURFACES = [
    ("batch_operations", ["AnthropicBatchOperations", "BatchOperations", "GoogleBatchOperations",
                          "OpenAIBatchOperations"]),
    ("data_store_operations", ["DataStoreOperations", "GoogleDataStoreOperations", "OpenAIDataStoreOperations"]),
    ("file_operations", ["AnthropicFileOperations", "FileOperations", "GoogleFileOperations", "OpenAIFileOperations",
                         "XAIFileOperations"]),
    ("skill_operations", ["AnthropicSkillOperations", "SkillOperations"]),
    ("skill_operations.version_operations", ["AnthropicVersionOperations", "VersionOperations"]),
]


def snake(name):
    return "".join("_" + c.lower() if c.isupper() else c for c in name).lstrip("_") \
        .replace("open_a_i", "openai").replace("x_a_i", "xai")


@pytest.mark.parametrize("family,names", SURFACES)
def test_wildcard_imports_give_exactly_the_listed_classes(family, names):
    package = importlib.import_module(f"{ROOT}.{family}")
    namespace = {}
    exec(f"from {ROOT}.{family} import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == names == package.__all__
    for name in names:
        module = importlib.import_module(f"{package.__name__}.{snake(name)}")
        assert namespace[name] is getattr(module, name)


def test_loading_the_families_loads_no_provider_library():
    import subprocess
    import sys

    code = ("import sys; import ravu_inference.lm_invoker.operations.skill_operations as s; "
            "assert 'ravu_inference.lm_invoker.operations.skill_operations.version_operations' in sys.modules; "
            "bad = [m for m in ('google.genai', 'xai_sdk', 'openai', 'anthropic', 'grpc') if m in sys.modules]; "
            "assert not bad, bad")
    subprocess.run([sys.executable, "-c", code], check=True)
