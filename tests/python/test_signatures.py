"""Every public callable of both packages has a signature `inspect` (and so `help()`)
reads: functions, classes, methods, class and static methods, property accessors."""

import enum
import importlib
import inspect
import pathlib
import subprocess
import sys
import types

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
from package_walk import PACKAGES, import_all, is_ours, is_public_module  # noqa: E402


def public_modules():
    return [m for m in import_all() if is_public_module(m)]


def callables():
    """(label, callable) for each public callable, each object once."""
    seen, out = set(), []

    def add(label, obj):
        if id(obj) not in seen:
            seen.add(id(obj))
            out.append((label, obj))

    for name in public_modules():
        module = sys.modules[name]
        for attr in getattr(module, "__all__", None) or [a for a in vars(module) if not a.startswith("_")]:
            value = getattr(module, attr, None)
            if isinstance(value, types.ModuleType) or not is_ours(value) or not callable(value):
                continue
            qualname = getattr(value, "__qualname__", attr)
            label = f"{value.__module__}.{qualname}" if isinstance(value.__module__, str) else f"{name}.{attr}"
            add(label, value)
            if not isinstance(value, type):
                continue
            for member, raw in vars(value).items():
                if member.startswith("__") and member not in ("__init__", "__call__"):
                    continue
                if issubclass(value, enum.Enum) and (member in value.__members__ or member.startswith("_")):
                    continue
                if isinstance(raw, property):
                    for accessor in (raw.fget, raw.fset):
                        if accessor is not None:
                            add(f"{label}.{member}", accessor)
                elif isinstance(raw, (classmethod, staticmethod)):
                    add(f"{label}.{member}", getattr(value, member))
                elif callable(raw) and not isinstance(raw, type):
                    add(f"{label}.{member}", raw)
    return out


CALLABLES = callables()


def test_the_walk_reaches_the_surface():
    labels = {label for label, _ in CALLABLES}
    assert len(CALLABLES) > 1000
    for label in ("ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker",
                  "ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker.invoke",
                  "ravu_inference.schema.message.Message", "ravu_core.event.event_emitter.EventEmitter"):
        assert label in labels


def builtin_construction(cls):
    """A class that takes __init__ and __new__ from a builtin (an exception, a dict): its
    signature is the builtin's, which inspect cannot read for Python's own classes either."""
    return all(isinstance(getattr(cls, name), (types.WrapperDescriptorType, types.BuiltinMethodType))
               for name in ("__init__", "__new__"))


@pytest.mark.parametrize("label,fn", CALLABLES, ids=[label for label, _ in CALLABLES])
def test_signature_is_readable(label, fn):
    if isinstance(fn, type) and builtin_construction(fn):
        pytest.skip("constructed by a builtin")
    inspect.signature(fn)


def annotations(fn):
    sig = inspect.signature(fn)
    return {name: p.annotation for name, p in sig.parameters.items()
            if p.annotation is not p.empty}, sig.return_annotation


@pytest.mark.parametrize("path,params,returns", [
    ("ravu_inference.lm_invoker.build_lm_invoker",
     {"model_id": "str | ModelId", "credentials": "str | Mapping[str, Any] | None",
      "config": "Mapping[str, Any] | None"}, "BaseLMInvoker"),
    ("ravu_inference.em_invoker.build_em_invoker", {"model_id": "str | ModelId"}, "BaseEMInvoker"),
    ("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker.invoke",
     {"max_calls": "int", "event_emitter": "EventEmitter | None"}, "LMOutput"),
    ("ravu_inference.request_processor.LMRequestProcessor.process", {"kwargs": "Any"}, "LMOutput"),
    ("ravu_inference.schema.Message.user", {"metadata": "Mapping[str, Any] | None"}, "Message"),
    ("ravu_inference.schema.LMOutput.text.fget", {}, "str"),
    ("ravu_core.Tool.from_function", {"func": "Callable[..., Any]"}, "Tool"),
    ("ravu_inference.lm_invoker.OpenAILMInvoker.__init__",
     {"model_name": "str", "api_key": "str | None", "retry_config": "RetryConfig | dict[str, Any] | None",
      "output_hooks": "list[OutputHooks] | None"}, None),
    ("ravu_inference.lm_invoker.GoogleLMInvoker.__init__",
     {"thinking": "bool | ThinkingConfig | dict[str, Any] | None"}, None),
    ("ravu_inference.lm_invoker.GoogleLMInvoker.invoke", {"max_calls": "int"}, "LMOutput"),
    ("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker.count_input_tokens", {}, "int"),
    ("ravu_inference.lm_invoker.AnthropicLMInvoker.file.func", {},
     "ravu_inference.lm_invoker.operations.file_operations.anthropic_file_operations.AnthropicFileOperations"),
    # A provider's operation, wrapped into its family's error, keeps the family's annotations.
    ("ravu_inference.lm_invoker.operations.file_operations.AnthropicFileOperations.upload",
     {"file": "Attachment"}, "UploadedAttachment"),
])
def test_signatures_carry_the_declared_annotations(path, params, returns):
    module, _, rest = path.partition(".")
    obj = importlib.import_module(module)
    for part in rest.split("."):
        obj = getattr(obj, part)
    got_params, got_returns = annotations(obj)
    assert {k: got_params.get(k) for k in params} == params
    assert got_returns == returns


def test_lm_invoker_constructors_annotate_every_parameter():
    import ravu_inference.lm_invoker as lm

    classes = [getattr(lm, name) for name in lm.__all__ if isinstance(getattr(lm, name), type)]
    assert len(classes) == 15
    for cls in classes:
        params = list(inspect.signature(cls.__init__).parameters.values())[1:]
        untyped = [p.name for p in params if p.annotation is inspect.Parameter.empty]
        # A LangChain chat model is any object of a library the package does not depend on.
        assert untyped == (["model"] if cls.__name__ == "LangChainLMInvoker" else []), cls.__name__


def test_records_show_their_fields_as_keywords():
    from ravu_inference.schema import LMOutput, Message

    sig = inspect.signature(Message)  # its schema not built yet: pydantic gives none then
    params = sig.parameters
    assert list(params)[:3] == ["role", "contents", "metadata"]
    assert all(params[name].kind is inspect.Parameter.KEYWORD_ONLY for name in ("role", "contents", "metadata"))
    assert params["role"].default is inspect.Parameter.empty and repr(params["metadata"].default) == "<factory>"
    assert "token_usage" in inspect.signature(LMOutput).parameters
    Message.user("Hi")  # builds the schema: pydantic's own signature takes over, the same
    assert list(inspect.signature(Message).parameters)[:3] == ["role", "contents", "metadata"]


def test_defaults_read_from_signature_text_are_values():
    from ravu_inference.lm_invoker.lm_invoker import BaseLMInvoker

    sig = inspect.signature(BaseLMInvoker.invoke)
    assert sig.parameters["max_calls"].default == 1
    assert sig.parameters["hyperparameters"].default is None


def test_help_shows_the_annotations():
    from ravu_inference.lm_invoker import build_lm_invoker

    text = __import__("pydoc").render_doc(build_lm_invoker)
    assert "model_id: 'str | ModelId'" in text
    assert "-> 'BaseLMInvoker'" in text


@pytest.mark.parametrize("package", PACKAGES)
def test_version_is_read_lazily_from_metadata(package):
    code = (f"import sys, {package} as p; assert 'importlib.metadata' not in sys.modules; "
            "v = p.__version__; assert 'importlib.metadata' in sys.modules; print(v)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    from importlib import metadata
    try:
        expected = metadata.version("ravu_inference")
    except metadata.PackageNotFoundError:
        expected = "0+unknown"
    assert done.stdout.strip() == expected


def test_module_getattr_still_refuses_unknown_names():
    import ravu_inference

    with pytest.raises(AttributeError, match="no attribute 'nope'"):
        ravu_inference.nope


def test_module_functions_stay_one_object_across_reexports():
    home = importlib.import_module("ravu_inference.lm_invoker.build_lm_invoker").build_lm_invoker
    assert importlib.import_module("ravu_inference.lm_invoker").build_lm_invoker is home
    assert inspect.signature(home).parameters["model_id"].annotation == "str | ModelId"
    assert home.__doc__.startswith("Builds an LM invoker")  # the docstring, no signature lines
    assert home.__module__ == "ravu_inference.lm_invoker.build_lm_invoker"


def test_lazy_modules_expose_their_functions():
    protocol = importlib.import_module("ravu_inference.realtime_session.protocol")
    inspect.signature(protocol.parse_frame)


# ---- a call that does not fit is refused in the interpreter's own words ----

def python_twin(fn, sig):
    """A pure-Python function with the parameter names, kinds and default positions of
    `sig`, named as `fn`: what the interpreter says of a call to it is what `fn` must say."""
    values = list(sig.parameters.values())
    last_positional_only = max((i for i, p in enumerate(values) if p.kind is p.POSITIONAL_ONLY), default=-1)
    params, star = [], any(p.kind is p.VAR_POSITIONAL for p in values)
    for i, p in enumerate(values):
        if p.kind is p.KEYWORD_ONLY and not star:
            star = True
            params.append("*")
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        params.append(prefix + p.name + ("" if p.default is p.empty or prefix else "=None"))
        if i == last_positional_only:
            params.append("/")
    namespace = {}
    exec(f"def twin({', '.join(params)}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


def refusal(fn, *args, **kwargs):
    with pytest.raises(TypeError) as caught:
        fn(*args, **kwargs)
    return str(caught.value)


def construction(cls):
    """The __init__ a call of `cls` reaches, or None when something else answers first
    (a builtin or custom __new__, an abstract class, a record's validation)."""
    if builtin_construction(cls) or inspect.isabstract(cls) or cls.__new__ is not object.__new__:
        return None
    if any(getattr(base, "__module__", "").startswith("pydantic") for base in cls.__mro__):
        return None
    init = cls.__init__
    return init if isinstance(init, types.FunctionType) or type(init).__name__ == "function" else None


def refusable():
    """(label, call, twin, receiver count, signature) for each public callable made in C++
    whose parameters are fixed: those a call with a wrong keyword or count reaches unrun."""
    out = []
    for label, fn in CALLABLES:
        member = label.rpartition(".")[2]
        if member.startswith("_") and member not in ("__init__", "__call__"):
            continue
        # A wrapper that defers the call to the function it wraps (an operation run
        # inside its family's error) is refused as that function when awaited.
        fn = inspect.unwrap(fn) if not isinstance(fn, type) else fn
        target, receivers = fn, ()
        if isinstance(fn, type):
            init = construction(fn)
            if init is None:
                continue
            target, receivers = init, (None,)
        elif inspect.ismethod(fn):
            target, receivers = fn.__func__, (fn.__self__,)
        if type(target).__name__ != "function" or type(target).__module__ != "ravu_rt":
            continue
        try:
            sig = inspect.signature(target)
        except (TypeError, ValueError):
            continue
        if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in sig.parameters.values()):
            continue
        try:
            twin = python_twin(target, sig)
        except SyntaxError:  # a parameter Python could not declare (a keyword as its name)
            continue
        out.append((label, fn, twin, receivers, sig))
    return out


REFUSABLE = refusable()


def test_the_refusal_walk_reaches_constructors_methods_and_functions():
    labels = {label for label, *_ in REFUSABLE}
    assert len(REFUSABLE) > 500
    for label in ("ravu_inference.lm_invoker.anthropic_lm_invoker.AnthropicLMInvoker",
                  "ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker.invoke",
                  "ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker"):
        assert label in labels


@pytest.mark.parametrize("label,fn,twin,receivers,sig", REFUSABLE, ids=[r[0] for r in REFUSABLE])
def test_wrong_keywords_and_counts_are_refused_as_python_refuses_them(label, fn, twin, receivers, sig):
    expected = refusal(twin, *receivers, zzz_not_a_parameter=1)
    assert refusal(fn, zzz_not_a_parameter=1) == expected
    positional = [p for p in sig.parameters.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    extra = [None] * (len(positional) + 1 - len(receivers))
    expected = refusal(twin, *receivers, *extra)
    got = refusal(fn, *extra)
    assert "incompatible function arguments" not in got
    assert got == expected


@pytest.mark.parametrize("call, message", [
    (lambda lm: lm.AnthropicLMInvoker("claude-x", base_url="http://h"),
     "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'base_url'"),
    (lambda lm: lm.AnthropicLMInvoker("claude-x", default_hyperparameter={}),
     "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'default_hyperparameter'. "
     "Did you mean 'default_hyperparameters'?"),
    (lambda lm: lm.build_lm_invoker("anthropic/claude-x", "k", {"base_url": "http://h"}),
     "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'base_url'"),
    (lambda lm: lm.build_lm_invoker("anthropic/claude-x", "k", {"retry_confg": {}}),
     "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'retry_confg'. Did you mean 'retry_config'?"),
    (lambda lm: lm.build_lm_invoker("google/gemini-x", "k", {"base_url": "http://h"}),
     "GoogleLMInvoker.__init__() got an unexpected keyword argument 'base_url'"),
    (lambda lm: lm.build_lm_invoker("anthropic/claude-x", "k", {}, None),
     "build_lm_invoker() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda lm: lm.build_lm_invoker(),
     "build_lm_invoker() missing 1 required positional argument: 'model_id'"),
    (lambda lm: lm.build_lm_invoker("openai/gpt-x", model_id="openai/gpt-x"),
     "build_lm_invoker() got multiple values for argument 'model_id'"),
    (lambda lm: lm.AnthropicLMInvoker(),
     "AnthropicLMInvoker.__init__() missing 1 required positional argument: 'model_name'"),
    (lambda lm: lm.AnthropicLMInvoker("claude-x", None, None, None, None, None, None, None, False, None, None, None,
                                      None, None, None, None),
     "AnthropicLMInvoker.__init__() takes from 2 to 16 positional arguments but 17 were given"),
    (lambda lm: lm.AnthropicLMInvoker("claude-x", api_key="k").invoke("hi", hyperparameter={}),
     "BaseLMInvoker.invoke() got an unexpected keyword argument 'hyperparameter'. Did you mean 'hyperparameters'?"),
])
def test_what_a_misfit_call_is_told(call, message):
    import ravu_inference.lm_invoker as lm

    with pytest.raises(TypeError) as caught:
        call(lm)
    assert str(caught.value) == message
