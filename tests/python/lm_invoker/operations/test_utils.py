import asyncio
import inspect

import pytest

from ravu_inference.exceptions import (FileOperationError, OperationUnsupportedError,
                                       SkillOperationError)
from ravu_inference.lm_invoker.operations import utils
from ravu_inference.lm_invoker.operations.batch_operations import BatchOperations
from ravu_inference.lm_invoker.operations.data_store_operations import DataStoreOperations
from ravu_inference.lm_invoker.operations.file_operations import FileOperations
from ravu_inference.lm_invoker.operations.skill_operations import SkillOperations
from ravu_inference.lm_invoker.operations.skill_operations.version_operations import (
    VersionOperations)

BASES = [BatchOperations, DataStoreOperations, FileOperations, SkillOperations,
         VersionOperations]

# (namespace class, operation, arguments, refusal text)
REFUSALS = [
    (BatchOperations, "create", ({"a": "hi"},), "batch.create()"),
    (BatchOperations, "status", ("b1",), "batch.status()"),
    (BatchOperations, "retrieve", ("b1",), "batch.retrieve()"),
    (BatchOperations, "list", (), "batch.list()"),
    (BatchOperations, "cancel", ("b1",), "batch.cancel()"),
    (FileOperations, "upload", (object(),), "file.upload()"),
    (FileOperations, "list", (), "file.list()"),
    (FileOperations, "delete", (None,), "file.delete()"),
    (FileOperations, "retrieve", ("f1",), "file.retrieve()"),
    (FileOperations, "download", ("f1",), "file.download()"),
    (DataStoreOperations, "create", (), "data_store.create()"),
    (DataStoreOperations, "list", (), "data_store.list()"),
    (DataStoreOperations, "delete", (1,), "data_store.delete()"),
    (DataStoreOperations, "add_file", (1, 2), "data_store.add_file()"),
    (SkillOperations, "create", (object(),), "skill.create()"),
    (SkillOperations, "list", (), "skill.list()"),
    (SkillOperations, "retrieve", ("s1",), "skill.retrieve()"),
    (SkillOperations, "delete", ("s1",), "skill.delete()"),
    (SkillOperations, "list_skill", (), "skill.list()"),
    (SkillOperations, "update", ("s1", object()), "skill.update()"),
    (SkillOperations, "list_versions", ("s1",), "skill.list_versions()"),
    (VersionOperations, "list", ("s1",), "skill.version.list()"),
    (VersionOperations, "create", ("s1", object()), "skill.version.create()"),
    (VersionOperations, "retrieve", ("s1", "v1"), "skill.version.retrieve()"),
    (VersionOperations, "delete", ("s1", "v1"), "skill.version.delete()"),
]


@pytest.mark.parametrize("cls,operation,args,text", REFUSALS,
                         ids=[r[3] for r in REFUSALS])
async def test_base_operations_refuse_naming_the_invoker(invoker, cls, operation, args, text):
    namespace = cls(invoker)
    method = getattr(namespace, operation)
    assert inspect.iscoroutinefunction(method)
    call = method(*args)  # nothing happens before the await
    with pytest.raises(OperationUnsupportedError) as caught:
        await call
    error = caught.value
    assert error.class_name == "BedrockLMInvoker"
    assert error.message == f"[BedrockLMInvoker] 'BedrockLMInvoker' does not support `{text}`."
    assert error.__cause__ is None


async def test_refusals_ignore_keyword_arguments_but_check_the_declared_ones(invoker):
    with pytest.raises(OperationUnsupportedError):
        await DataStoreOperations(invoker).create(name="x", anything=1)
    with pytest.raises(OperationUnsupportedError):
        await DataStoreOperations(invoker).add_file(1, 2, chunking="auto")
    with pytest.raises(TypeError):
        FileOperations(invoker).upload()
    assert str(inspect.signature(FileOperations.upload)) == "(self, file: 'Attachment') -> 'UploadedAttachment'"


def test_skill_version_property_refuses_on_every_read(invoker):
    namespace = SkillOperations(invoker)
    for _ in range(2):
        with pytest.raises(OperationUnsupportedError) as caught:
            namespace.version
        assert caught.value.message.endswith("'BedrockLMInvoker' does not support `skill.version`.")


@pytest.mark.parametrize("cls", BASES)
def test_supported_methods_of_bases_are_empty_and_subclasses_report_their_own(invoker, cls):
    assert cls(invoker).supported_methods == frozenset()

    class Provider(cls):
        _supported_methods = frozenset({"list"})

    class Derived(Provider):
        pass

    assert Derived(invoker).supported_methods is Provider._supported_methods
    assert cls(invoker).supported_methods == frozenset()
    assert cls(invoker)._invoker is invoker


def test_supported_methods_mixin_is_shared():
    for cls in BASES:
        assert issubclass(cls, utils.SupportedMethodsMixin)
    assert utils._OPERATION_WRAPPED == "_operation_error_wrapped"


# --- wrapping ------------------------------------------------------------------------------

class Boom(Exception):
    pass


def make_file_provider(error):
    class ProviderFileOperations(FileOperations):
        _supported_methods = frozenset({"upload"})

        async def upload(self, file: bytes) -> str:
            """Uploads the file."""
            if error is not None:
                raise error
            return f"up:{file}"

        def size(self):
            return 3

        async def _private(self):
            raise ValueError("private")

        @property
        def label(self):
            return "label"

    return ProviderFileOperations


async def test_wrapped_operation_keeps_its_result_and_metadata(invoker):
    cls = make_file_provider(None)
    wrapper = cls.__dict__["upload"]
    original = wrapper.__wrapped__
    assert wrapper.__name__ == "upload"
    assert wrapper.__qualname__ == original.__qualname__
    assert wrapper.__doc__ == "Uploads the file."
    assert wrapper.__annotations__ == {"file": bytes, "return": str}
    assert getattr(wrapper, utils._OPERATION_WRAPPED) is True
    assert inspect.iscoroutinefunction(wrapper) and asyncio.iscoroutinefunction(wrapper)
    assert inspect.iscoroutinefunction(cls(invoker).upload)
    assert str(inspect.signature(cls(invoker).upload)) == "(file: bytes) -> str"
    assert await cls(invoker).upload("a") == "up:a"


@pytest.mark.parametrize("raised,expected_text", [
    (ValueError("bad file"), "bad file"),
    (TimeoutError("too slow"), "too slow"),
    (Boom(), ""),
])
async def test_unexpected_failures_become_the_family_error(invoker, raised, expected_text):
    namespace = make_file_provider(raised)(invoker)
    with pytest.raises(FileOperationError) as caught:
        await namespace.upload(b"x")
    error = caught.value
    assert error.class_name == "ProviderFileOperations"
    assert error.message == ("[ProviderFileOperations] Failed to execute `file.upload()`: "
                             + expected_text)
    assert error.__cause__ is raised


async def test_invoker_errors_inside_an_override_are_converted_with_their_text(invoker):
    inner = OperationUnsupportedError(class_name="X", message="nope")
    with pytest.raises(FileOperationError) as caught:
        await make_file_provider(inner)(invoker).upload(b"x")
    assert caught.value.message.endswith("Failed to execute `file.upload()`: " + str(inner))
    assert caught.value.__cause__ is inner


async def test_family_errors_and_their_subclasses_pass_unchanged(invoker):
    class SpecialError(FileOperationError):
        pass

    for raised in (FileOperationError(class_name="P", message="own"), SpecialError(message="x")):
        with pytest.raises(FileOperationError) as caught:
            await make_file_provider(raised)(invoker).upload(b"x")
        assert caught.value is raised


async def test_cancellation_passes_through_a_wrapper(invoker):
    started = asyncio.Event()

    class Slow(FileOperations):
        async def upload(self, file):
            started.set()
            await asyncio.sleep(10)

    task = asyncio.ensure_future(Slow(invoker).upload(b"x"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_what_is_not_wrapped(invoker):
    cls = make_file_provider(ValueError("x"))
    namespace = cls(invoker)
    # A synchronous method runs as it is; private methods and properties are left alone.
    assert namespace.size() == 3
    assert namespace.label == "label"
    with pytest.raises(ValueError, match="private"):
        await namespace._private()
    assert not hasattr(cls.__dict__["size"], utils._OPERATION_WRAPPED)
    # An inherited operation keeps refusing.
    with pytest.raises(OperationUnsupportedError):
        await namespace.download("f1")
    # The bases themselves are never wrapped.
    assert not hasattr(FileOperations.__dict__["upload"], utils._OPERATION_WRAPPED)


async def test_wrappers_are_never_wrapped_twice(invoker):
    provider = make_file_provider(ValueError("x"))

    class TakesOver(FileOperations):
        upload = provider.upload

    class Derived(provider):
        async def retrieve(self, file_id):
            raise KeyError(file_id)

    assert TakesOver.__dict__["upload"] is provider.__dict__["upload"]
    assert Derived.upload is provider.upload
    with pytest.raises(FileOperationError) as caught:
        await Derived(invoker).upload(b"x")
    assert caught.value.__cause__.__class__ is ValueError
    with pytest.raises(FileOperationError) as caught:
        await Derived(invoker).retrieve("f9")
    assert caught.value.message == "[Derived] Failed to execute `file.retrieve()`: 'f9'"


@pytest.mark.parametrize("base,label", [
    (SkillOperations, "skill.delete"),
    (VersionOperations, "skill.version.delete"),
])
async def test_skill_families_wrap_into_skill_operation_error(invoker, base, label):
    class Provider(base):
        async def delete(self, *args):
            raise RuntimeError("gone")

    with pytest.raises(SkillOperationError) as caught:
        await Provider(invoker).delete("s1", "v1")
    assert caught.value.message == f"[Provider] Failed to execute `{label}()`: gone"
    own = SkillOperationError(class_name="Provider", message="own")

    class Raises(base):
        async def delete(self, *args):
            raise own

    with pytest.raises(SkillOperationError) as caught:
        await Raises(invoker).delete("s1", "v1")
    assert caught.value is own


async def test_unwrapped_families_pass_errors_as_raised(invoker):
    class Stores(DataStoreOperations):
        async def add_file(self, data_store, file, **kwargs):
            raise ValueError("store full")

    class Batches(BatchOperations):
        async def list(self):
            raise ValueError("no list")

    with pytest.raises(ValueError, match="store full"):
        await Stores(invoker).add_file("s", "f")
    with pytest.raises(ValueError, match="no list"):
        await Batches(invoker).list()


async def test_wrap_and_apply_can_be_called_directly(invoker):
    async def upload(self, file):
        raise ValueError("direct")

    wrapper = utils._wrap_operation(upload, "file.upload", SkillOperationError)
    with pytest.raises(SkillOperationError) as caught:
        await wrapper(FileOperations(invoker), b"x")
    assert caught.value.message == "[FileOperations] Failed to execute `file.upload()`: direct"

    class Plain:
        async def run(self):
            raise ValueError("plain")

    utils._apply_operation_wrapping(Plain, FileOperationError, "custom")
    with pytest.raises(FileOperationError, match=r"custom\.run\(\)`: plain"):
        await Plain().run()


def test_subclass_keywords_reach_the_next_hook(invoker):
    seen = {}

    class Mixin:
        def __init_subclass__(cls, **kwargs):
            seen.update(kwargs)

    class Base(FileOperations, Mixin):
        pass

    class Provider(Base, flavour="x"):
        async def upload(self, file):
            return file

    assert seen == {"flavour": "x"}
    assert getattr(Provider.__dict__["upload"], utils._OPERATION_WRAPPED)
