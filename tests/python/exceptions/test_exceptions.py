import copy
import inspect
import logging
import pickle

import pytest

import ravu_inference.exceptions as package
from ravu_core.exceptions import BaseError
from ravu_inference.exceptions import exceptions as mod
from ravu_inference.exceptions import (
    BaseInvokerError,
    ErrorStrMode,
    InvokerRuntimeError,
    ProviderAuthError,
    ProviderRateLimitError,
)

LOGGER = "ravu_inference.exceptions.exceptions"

CLASSES = [
    ("ProviderInvalidArgsError", "RAVU-INF-INVALID-ARGS",
     "Invalid model parameters format or structure. Check your request and try again."),
    ("ContextOverflowError", "RAVU-INF-CONTEXT-OVERFLOW",
     "The input size is too large. Please reduce the input size and try again."),
    ("ProviderAuthError", "RAVU-INF-AUTH",
     "Authorization failed due to issue with API Key. Check your API key and try again."),
    ("ProviderRateLimitError", "RAVU-INF-RATE-LIMIT",
     "The request was rate limited. Please try again later."),
    ("ProviderBillingError", "RAVU-INF-BILLING",
     "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has "
     "been reached. Update the account billing details and try again."),
    ("ProviderInternalError", "RAVU-INF-PROVIDER-INTERNAL",
     "Internal server error from the model provider. Please try again later."),
    ("ProviderOverloadedError", "RAVU-INF-OVERLOADED",
     "The model provider engine is currently overloaded. Please try again later."),
    ("ModelNotFoundError", "RAVU-INF-MODEL-NOT-FOUND",
     "Model not found. Please check your model configuration and try again."),
    ("APIConnectionError", "RAVU-INF-API-CONNECTION",
     "Unable to connect to the provider due to network issues or service downtime. Please try "
     "again later."),
    ("APITimeoutError", "RAVU-INF-API-TIMEOUT",
     "The request to the model provider timed out. Try again or adjust the timeout setting."),
    ("ProviderConflictError", "RAVU-INF-CONFLICT",
     "The request could not be completed due to a conflict with the current state of the "
     "resource."),
    ("InvokerRuntimeError", "RAVU-INF-RUNTIME",
     "An unexpected error occurred during model invocation. Please try again or contact support "
     "if the problem persists."),
    ("MissingOutputItemError", "RAVU-INF-MISSING-OUTPUT-ITEM",
     "Language model output is missing required output item types."),
    ("FileOperationError", "RAVU-INF-FILE-OPERATION",
     "File operation failed. Check the file and operation status."),
    ("SkillOperationError", "RAVU-INF-SKILL-OPERATION",
     "Skill operation failed. Please check the skill and operation status and try again."),
    ("OperationUnsupportedError", "RAVU-INF-UNSUPPORTED-OPERATION",
     "Operation is unsupported. Please use a supported operation or provider and try again."),
]


@pytest.fixture
def quiet_verbose(monkeypatch):
    """The one-time verbose warning, re-armed for the test."""
    monkeypatch.setattr(BaseInvokerError, "_verbose_warned", False)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---- classes and codes ------------------------------------------------------------------


@pytest.mark.parametrize("name,code,default_message", CLASSES)
def test_codes_defaults_and_hierarchy(name, code, default_message):
    cls = getattr(mod, name)
    assert cls.__bases__ == (BaseInvokerError,)
    assert cls.__dict__["code"] == code and cls.default_message == default_message
    assert cls.__module__ == LOGGER and getattr(package, name) is cls
    error = cls(class_name="")
    assert error.code == code and error.message == default_message
    assert isinstance(error, BaseError) and isinstance(error, Exception)
    others = [getattr(mod, n) for n, _, _ in CLASSES if n != name]
    assert not isinstance(error, tuple(others))


def test_family_constants_and_surface():
    assert len({code for _, code, _ in CLASSES}) == 16
    assert "code" not in BaseInvokerError.__dict__ and BaseInvokerError.code is None
    assert BaseInvokerError._abstract is True and ProviderAuthError._abstract is False
    assert BaseInvokerError.default_message == "An error occurred during model invocation."
    assert BaseInvokerError.str_mode is ErrorStrMode.VERBOSE
    assert mod.BASE_INVOKER_CLASS_NAMES == {"BaseLMInvoker", "BaseEMInvoker", "BaseDMInvoker"}
    assert mod.MAX_POSITIONAL_ARGS == 2 and mod.UNKNOWN_ERROR_CODE == "RAVU-INF-UNKNOWN"
    assert [m.value for m in ErrorStrMode] == ["verbose", "message"]
    assert str(inspect.signature(BaseInvokerError.__init__)) == (
        "(self, *args: 'Any', message: 'str' = '', class_name: 'str | None' = None, "
        "debug_info: 'DebugInfo | Mapping[str, Any] | None' = None, "
        "error: 'BaseException | None' = None) -> None")


@pytest.mark.parametrize("factory,cls,message", [
    (ProviderAuthError.no_organization, ProviderAuthError,
     "Ensure the API key belongs to a valid organization."),
    (ProviderRateLimitError.insufficient_quota, ProviderRateLimitError,
     "The account has insufficient quota. Check your plan and billing details."),
])
def test_factories(factory, cls, message):
    raw = KeyError("quota")
    error = factory("OpenAILMInvoker", {"k": 1}, raw)
    assert type(error) is cls and error.code == cls.code
    assert error.message == f"[OpenAILMInvoker] {message}"
    assert error.debug_info["k"] == 1 and error.debug_info["error_type"] == "KeyError"

    class Sub(cls):
        code = "X-SUB"

    made = getattr(Sub, factory.__name__)(class_name="")
    assert type(made) is Sub and made.message == message


# ---- construction -----------------------------------------------------------------------


def test_keyword_construction_and_record():
    error = ProviderRateLimitError(class_name="OpenAILMInvoker")
    assert error.class_name == "OpenAILMInvoker"
    assert error.message == "[OpenAILMInvoker] The request was rate limited. Please try again later."
    assert error.debug_info == {"class_name": "OpenAILMInvoker"}
    assert error.args == (error.message,)

    given = {"error_type": "old", "extra": [1], "class_name": "Z"}
    raw = ValueError("bad value")
    error = InvokerRuntimeError(message="m", class_name="Y", debug_info=given, error=raw)
    assert given == {"error_type": "old", "extra": [1], "class_name": "Z"}  # caller's copy kept
    assert list(error.debug_info.items()) == [
        ("error_type", "ValueError"), ("extra", [1]), ("class_name", "Z"),
        ("original_message", "bad value")]  # never raised: no traceback
    assert error.class_name == "Y" and error.message == "[Y] m"


def test_empty_class_name_stays_empty():
    error = InvokerRuntimeError(class_name="", message="plain")
    assert error.message == "plain" and error.class_name == ""
    assert error.debug_info == {"class_name": ""}


@pytest.mark.parametrize("items", [
    {"error": "mine", "self": 2},
    {3: "int key", "class_name": ""},
])
def test_debug_info_with_any_keys_is_merged(items):
    error = InvokerRuntimeError(class_name="C", debug_info=items, error=RuntimeError("r"))
    for key, value in items.items():
        if key != "class_name":
            assert error.debug_info[key] == value
    assert error.debug_info["class_name"] == "C"
    assert error.debug_info["error_type"] == "RuntimeError"


def test_traceback_with_chained_causes():
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ValueError("outer") from inner
    except ValueError as outer:
        error = InvokerRuntimeError(class_name="C", error=outer)
    tb = error.debug_info["traceback"]
    assert "KeyError: 'inner'" in tb and "ValueError: outer" in tb
    assert "The above exception was the direct cause" in tb and tb.endswith("\n")


def test_urls_in_texts_are_redacted():
    try:
        raise ValueError("GET https://user:pw@api.example.com/v1/x?key=SECRET#frag failed")
    except ValueError as raw:
        error = InvokerRuntimeError(class_name="C", error=raw,
                                    message="see https://host/p?token=SECRET")
    for text in (error.message, error.debug_info["original_message"],
                 error.debug_info["traceback"]):
        assert "SECRET" not in text and "pw" not in text
    assert error.debug_info["original_message"] == "GET https://api.example.com/v1/x failed"
    assert error.message == "[C] see https://host/p"
    plain = InvokerRuntimeError(class_name="C", message="see https://host/p and (http://h:8/)")
    assert plain.message == "[C] see https://host/p and (http://h:8/)"


def test_positional_arguments(caplog):
    deprecation = ("Passing class_name as first positional argument will be removed in v0.7. "
                   "Use keyword arguments instead.")
    with caplog.at_level(logging.WARNING, LOGGER):
        one = ProviderAuthError("X", class_name="Y", message="M")
        two = ProviderAuthError("X", None, message="M")
        both = ProviderAuthError("X", "M2")
        with pytest.raises(TypeError) as info:
            ProviderAuthError("a", "b", "c")
    assert (one.class_name, one.message) == ("X", "[X] M")
    assert two.message == "[X] M" and both.message == "[X] M2"
    assert str(info.value) == (
        "BaseInvokerError() takes at most 2 positional arguments but 3 were given.")
    assert warnings_of(caplog) == [deprecation] * 4
    with pytest.raises(TypeError, match="unexpected keyword argument 'code'"):
        ProviderAuthError(code="x")


# ---- class name inference ---------------------------------------------------------------


class BaseLMInvoker:
    pass


class OpenAILMInvoker(BaseLMInvoker):
    def call(self, helper):
        return helper.build()


class Helper:
    def build(self):
        return ProviderAuthError()


def test_inference_prefers_the_invoker_on_the_stack():
    error = OpenAILMInvoker().call(Helper())
    assert error.class_name == "OpenAILMInvoker"
    assert error.message.startswith("[OpenAILMInvoker] ")
    assert Helper().build().class_name == "Helper"


def test_inference_skips_error_frames():
    class Wrapped(ProviderAuthError):
        def __init__(self, **kw):
            super().__init__(**kw)

    class Maker:
        def make(self):
            return Wrapped()

    assert Maker().make().class_name == "Maker"


def test_inference_with_no_candidate_is_empty():
    import _thread
    import threading

    done = threading.Event()
    result = {}

    def run():  # started by the interpreter directly: no frame above has a `self`
        result["error"] = InvokerRuntimeError()
        done.set()

    _thread.start_new_thread(run, ())
    assert done.wait(5)
    error = result["error"]
    assert error.class_name == "" and error.message == InvokerRuntimeError.default_message
    assert error.debug_info == {"class_name": ""}


def test_context_variable_names_the_running_invoker():
    token = mod._current_invoker.set("GoogleLMInvoker")
    try:
        assert Helper().build().class_name == "GoogleLMInvoker"
        assert ProviderAuthError(class_name="Explicit").class_name == "Explicit"
    finally:
        mod._current_invoker.reset(token)
    assert Helper().build().class_name == "Helper"


# ---- text forms -------------------------------------------------------------------------


def test_verbose_dump_layout():
    raw = type("RateLimitError", (Exception,), {})("Error code: 429")
    error = ProviderRateLimitError(class_name="OpenAILMInvoker", error=raw,
                                   debug_info={"body": "line one\nline two"})
    assert error.verbose() == "\n".join([
        "ProviderRateLimitError: [OpenAILMInvoker] The request was rate limited. Please try "
        "again later.",
        "Debug Info:",
        "  body: line one",
        "    line two",
        "  class_name: OpenAILMInvoker",
        "  error_type: RateLimitError",
        "  original_message: Error code: 429",
    ])
    error.debug_info.clear()
    assert error.verbose() == ("ProviderRateLimitError: [OpenAILMInvoker] The request was rate "
                               "limited. Please try again later.")


@pytest.mark.parametrize("where", ["instance", "class", "base", "text"])
def test_str_mode_message(where, monkeypatch, quiet_verbose, caplog):
    error = ProviderAuthError(class_name="C", message="it's bad")
    if where == "instance":
        error.str_mode = ErrorStrMode.MESSAGE
    elif where == "class":
        monkeypatch.setattr(ProviderAuthError, "str_mode", ErrorStrMode.MESSAGE)
    else:
        monkeypatch.setattr(BaseInvokerError, "str_mode",
                            ErrorStrMode.MESSAGE if where == "base" else "message")
    with caplog.at_level(logging.WARNING, LOGGER):
        assert str(error) == "[C] it's bad"
        assert repr(error) == 'ProviderAuthError("[C] it\'s bad")'
    assert warnings_of(caplog) == []


def test_verbose_warning_once_per_process(quiet_verbose, caplog):
    first = ProviderAuthError(class_name="C")
    second = InvokerRuntimeError(class_name="C")
    with caplog.at_level(logging.WARNING, LOGGER):
        first.verbose()
        assert warnings_of(caplog) == []
        assert str(first) == first.verbose() and repr(second) == second.verbose()
        str(second)
    assert warnings_of(caplog) == [
        "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will "
        "return only the clean message in v0.7. Use `.verbose()` to get the debug dump explicitly."
    ]
    assert BaseInvokerError._verbose_warned is True
    assert "_verbose_warned" not in ProviderAuthError.__dict__


# ---- subclasses -------------------------------------------------------------------------


def test_subclass_registration(caplog):
    with caplog.at_level(logging.WARNING, LOGGER):
        class Own(BaseInvokerError):
            code = "APP-OWN"
            default_message = "own"

        class Unknown(BaseInvokerError):
            pass

        class Empty(BaseInvokerError):
            code = ""

        class Inherits(ProviderRateLimitError):
            pass

        class Family(BaseInvokerError, abstract=True):
            pass

    assert Own._abstract is False and Own().message.endswith("own")
    assert Unknown.__dict__["code"] == "RAVU-INF-UNKNOWN" and Unknown._abstract is True
    assert Empty.code == "RAVU-INF-UNKNOWN"
    assert Inherits.code == "RAVU-INF-RATE-LIMIT"
    assert Inherits.__dict__["default_message"] == ProviderRateLimitError.default_message
    assert "code" not in Family.__dict__ and "default_message" not in Family.__dict__
    assert Family._abstract is True
    assert warnings_of(caplog) == [
        f"{name} does not define a `code`. Using {code}. Define a `code` such as "
        "`RAVU-INF-<NAME>` to make this error identifiable."
        for name, code in [("Unknown", "RAVU-INF-UNKNOWN"), ("Empty", "RAVU-INF-UNKNOWN"),
                           ("Inherits", "RAVU-INF-RATE-LIMIT")]
    ]


@pytest.mark.parametrize("false", ["", None], ids=["empty", "none"])
def test_a_false_own_code_or_message_inherits_the_parents(false, caplog):
    with caplog.at_level(logging.WARNING, LOGGER):
        cls = type("Limited", (ProviderRateLimitError,), {"code": false, "default_message": false})
    assert cls.code == cls.__dict__["code"] == "RAVU-INF-RATE-LIMIT"
    assert cls.__dict__["default_message"] == ProviderRateLimitError.default_message
    assert cls().message.endswith(ProviderRateLimitError.default_message)
    assert warnings_of(caplog) == [
        "Limited does not define a `code`. Using RAVU-INF-RATE-LIMIT. Define a `code` such as "
        "`RAVU-INF-<NAME>` to make this error identifiable."
    ]


def test_python_override_of_the_debug_record():
    class Custom(BaseInvokerError):
        code = "APP-CUSTOM"

        def _build_debug_info(self, error=None, **kwargs):
            record = super()._build_debug_info(error=error, **kwargs)
            record["custom"] = True
            return record

    error = Custom(class_name="C", debug_info={"a": 1, "error": "kept"}, error=OSError("o"))
    assert error.debug_info["custom"] is True and error.debug_info["a"] == 1
    assert error.debug_info["error"] == "kept" and error.debug_info["error_type"] == "OSError"


@pytest.mark.parametrize("clone", [pickle.loads, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_copies_keep_fields_without_reconstructing(clone, caplog):
    error = ProviderAuthError(class_name="C", debug_info={"k": [1]}, error=KeyError("x"))
    with caplog.at_level(logging.WARNING, LOGGER):
        again = clone(pickle.dumps(error)) if clone is pickle.loads else clone(error)
    assert type(again) is ProviderAuthError and warnings_of(caplog) == []
    assert (again.message, again.class_name, again.debug_info) == (
        error.message, error.class_name, error.debug_info)
    assert again.args == error.args
