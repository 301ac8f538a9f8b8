// ravu_inference.exceptions.exceptions: the invoker errors, their codes, construction
// and text forms.
#include "inference/exceptions/exceptions.h"

#include <frameobject.h>

#include <string>
#include <vector>

#include "inference/companion.h"
#include "inference/exceptions/redact.h"
#include "inference/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions {
namespace {

// Builds a Python exception hierarchy: a common base on top of a companion class, and one concrete
// class for each table row. Constructing an error settles the class name and message, redacts
// URLs, gathers a debug record and passes the result to the companion's constructor. The text
// forms then read the fields back and choose between the plain message and the full dump. Class
// objects, the context variable and the logger live in one shared state that `init_exceptions`
// fills, so it must run before anything else here is used.
constexpr const char* kModule = "ravu_inference.exceptions.exceptions";
constexpr int kMaxPositionalArgs = 2;
constexpr const char* kUnknownErrorCode = "RAVU-INF-UNKNOWN";
constexpr const char* kPositionalWarning =
    "Passing class_name as first positional argument will be removed in v0.7. Use keyword "
    "arguments instead.";
constexpr const char* kVerboseWarning =
    "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will "
    "return only the clean message in v0.7. Use `.verbose()` to get the debug dump explicitly.";

// One concrete error class; `doc` becomes its Python docstring.
struct ClassRow {
  const char* name;
  const char* code;
  const char* default_message;
  const char* doc;
};

// In the order of `Kind`.
constexpr ClassRow kClasses[] = {
    {"ProviderInvalidArgsError", "RAVU-INF-INVALID-ARGS",
     "Invalid model parameters format or structure. Check your request and try again.",
     "A bad or malformed request: invalid parameters or structure."},
    {"ContextOverflowError", "RAVU-INF-CONTEXT-OVERFLOW",
     "The input size is too large. Please reduce the input size and try again.",
     "The input size exceeds the model's context length limit."},
    {"ProviderAuthError", "RAVU-INF-AUTH",
     "Authorization failed due to issue with API Key. Check your API key and try again.",
     "Authorization failed because of the API key."},
    {"ProviderRateLimitError", "RAVU-INF-RATE-LIMIT",
     "The request was rate limited. Please try again later.",
     "A rate limit or a throughput quota that clears on its own was hit."},
    {"ProviderBillingError", "RAVU-INF-BILLING",
     "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit "
     "has been reached. Update the account billing details and try again.",
     "The provider account cannot be billed; neither retrying nor another model on the same "
     "account helps."},
    {"ProviderInternalError", "RAVU-INF-PROVIDER-INTERNAL",
     "Internal server error from the model provider. Please try again later.",
     "An unexpected server-side error at the provider."},
    {"ProviderOverloadedError", "RAVU-INF-OVERLOADED",
     "The model provider engine is currently overloaded. Please try again later.",
     "The provider engine is currently overloaded."},
    {"ModelNotFoundError", "RAVU-INF-MODEL-NOT-FOUND",
     "Model not found. Please check your model configuration and try again.",
     "The provider does not know the model."},
    {"APIConnectionError", "RAVU-INF-API-CONNECTION",
     "Unable to connect to the provider due to network issues or service downtime. Please try "
     "again later.",
     "The client failed to connect to the model provider."},
    {"APITimeoutError", "RAVU-INF-API-TIMEOUT",
     "The request to the model provider timed out. Try again or adjust the timeout setting.",
     "A request to the model provider timed out."},
    {"ProviderConflictError", "RAVU-INF-CONFLICT",
     "The request could not be completed due to a conflict with the current state of the "
     "resource.",
     "The request conflicts with the current state of a provider resource."},
    {"InvokerRuntimeError", "RAVU-INF-RUNTIME",
     "An unexpected error occurred during model invocation. Please try again or contact support "
     "if the problem persists.",
     "Any other failure during an invocation."},
    {"MissingOutputItemError", "RAVU-INF-MISSING-OUTPUT-ITEM",
     "Language model output is missing required output item types.",
     "A language model output lacks required output item types."},
    {"FileOperationError", "RAVU-INF-FILE-OPERATION",
     "File operation failed. Check the file and operation status.",
     "A provider-side file operation failed."},
    {"SkillOperationError", "RAVU-INF-SKILL-OPERATION",
     "Skill operation failed. Please check the skill and operation status and try again.",
     "A provider-side skill operation failed."},
    {"OperationUnsupportedError", "RAVU-INF-UNSUPPORTED-OPERATION",
     "Operation is unsupported. Please use a supported operation or provider and try again.",
     "The provider or the operation type does not support the operation."},
};
// Sizes the class array in `State` and bounds the loop that fills it. `error_class` indexes that
// array with a `Kind`, so a new row and its enumerator must take the same position.
constexpr int kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

struct State {
  rt::py::Immortal base;
  rt::py::Immortal classes[kClassCount];
  // Parent of the base error; `verbose` calls its `__str__` directly.
  rt::py::Immortal companion_base;
  rt::py::Immortal verbose_mode;
  // Class names that mark a type as an invoker when found in its method resolution order.
  rt::py::Immortal base_names;
  rt::py::Immortal current_invoker;
  // The base's own `_build_debug_info` function object, compared by identity to detect an
  // override.
  rt::py::Immortal own_build_debug_info;
  rt::py::Logger logger;
};

// The local static is constructed on first use, which avoids any dependence on the order of static
// initialisation.
State& state() {
  static State s;
  return s;
}

nb::str text(const char* s) { return nb::str(s); }

// str(value), the host's own text form of any object.
nb::object as_text(nb::handle value) {
  PyObject* out = PyObject_Str(value.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

nb::object join(const nb::list& pieces) { return nb::str("").attr("join")(pieces); }

using rt::py::truthy;

bool equal(nb::handle a, nb::handle b) {
  // The comparison can run Python code and fail, which is reported as -1 and must not be taken for
  // true.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object class_name_of(nb::handle obj) { return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"); }

// ---- construction -------------------------------------------------------------------

nb::tuple handle_positional_args(nb::tuple args, nb::object message, nb::object class_name) {
  // `args` comes without self. ("MyInvoker", "boom") yields message "boom" and class name
  // "MyInvoker", while a single argument is the class name. A positional class name replaces the
  // keyword one.
  size_t n = nb::len(args);
  if (n == 0) return nb::make_tuple(message, class_name);
  state().logger.warning(kPositionalWarning);
  if (n == 1) return nb::make_tuple(message, args[0]);
  if (n == static_cast<size_t>(kMaxPositionalArgs)) {
    nb::object second = args[1];
    // An explicit None in second place leaves the keyword message in force.
    return nb::make_tuple(second.is_none() ? message : second, args[0]);
  }
  rt::py::raise_type_error("BaseInvokerError() takes at most " +
                           std::to_string(kMaxPositionalArgs) + " positional arguments but " +
                           std::to_string(n) + " were given.");
}

// The `self` local of a frame, or None.
nb::object frame_self(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyFrame_GetVarString(frame, "self");
  if (!value) {
    // NameError only says that the frame has no `self`; any other failure must still propagate.
    if (!PyErr_ExceptionMatches(PyExc_NameError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(value);
#else
  // Before 3.12 a single variable cannot be fetched by name, so the whole locals mapping is read,
  // and absence shows up as KeyError.
  nb::object locals = nb::steal(PyFrame_GetLocals(frame));
  if (!locals.is_valid()) throw nb::python_error();
  PyObject* value = PyObject_GetItem(locals.ptr(), nb::str("self").ptr());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(value);
#endif
}

// Finds a name in order of reliability: the context variable, the innermost frame whose `self` is
// an invoker, the innermost frame with any usable `self`, and finally an empty string, which
// leaves the message without a prefix.
nb::object infer_class_name() {
  State& s = state();
  // The running invoker core names itself; Python frames cannot see C++ callers.
  PyObject* current = nullptr;
  // The null default makes the variable's own default apply, which is None. The value arrives as a
  // new reference, hence the steal.
  if (PyContextVar_Get(s.current_invoker.ptr(), nullptr, &current) < 0) throw nb::python_error();
  nb::object named = nb::steal(current);
  if (named.is_valid() && !named.is_none() && truthy(named)) return named;

  std::vector<nb::object> candidates;
  // The frame call returns a new reference, or null when no Python frame is running, in which case
  // the loop is skipped.
  nb::object frame = nb::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get())));
  while (frame.is_valid()) {
    nb::object self = frame_self(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    // A Python subclass of the error with its own `__init__` puts the error itself on the stack as
    // `self`. Such frames are passed over so that the error is not named as its own invoker.
    if (!self.is_none() && !PyObject_IsInstance(self.ptr(), s.base.ptr()))
      candidates.push_back(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    frame = nb::steal(reinterpret_cast<PyObject*>(
        PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
  }
  nb::handle names = *s.base_names;
  for (const nb::object& cls : candidates) {
    // Matching by name needs no import of the invoker classes. The result is the concrete class,
    // so `MyInvoker` derived from `BaseLMInvoker` yields "MyInvoker".
    for (nb::handle klass : nb::borrow<nb::tuple>(cls.attr("__mro__"))) {
      int found = PySequence_Contains(names.ptr(), klass.attr("__name__").ptr());
      if (found < 0) throw nb::python_error();
      if (found) return cls.attr("__name__");
    }
  }
  // Candidates were collected from the innermost frame outwards, so the front one is nearest to
  // the failure.
  if (!candidates.empty()) return candidates.front().attr("__name__");
  return nb::str("");
}

nb::object format_traceback(nb::handle error) {
  nb::object tb = nb::getattr(error, "__traceback__", nb::none());
  // An exception that was not raised has no traceback, and None tells the caller to leave the item
  // out.
  if (tb.is_none()) return nb::none();
  static constinit rt::py::Once format_exception{
      [] { return rt::py::lookup("traceback.format_exception"); }};
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  // While this guard lives, invoker errors in the exception chain print as their plain message.
  // Without it, verbose mode would embed their whole debug dumps in the traceback text.
  CleanText clean;
  return nb::str("").attr("join")(format_exception(type, error, tb));
}

// The debug record: the caller's items, `class_name`, then what the raw error tells.
// Texts taken from the raw error have their URLs redacted.
nb::dict build_debug_info(nb::handle self, nb::handle error, nb::handle items) {
  nb::dict record;
  // Merging into a new dictionary leaves the caller's mapping unchanged.
  if (items.is_valid() && !items.is_none() && PyDict_Merge(record.ptr(), items.ptr(), 1) < 0)
    throw nb::python_error();
  PyObject* current = PyDict_GetItemWithError(record.ptr(), nb::str("class_name").ptr());
  if (!current && PyErr_Occurred()) throw nb::python_error();
  // A missing or empty class name is filled from the instance, so `error_init` must set that
  // attribute before it builds the record.
  if (!current || !truthy(current)) record["class_name"] = self.attr("class_name");
  if (!error.is_valid() || error.is_none() || !truthy(error)) return record;
  // From here on the raw error's details overwrite caller items of the same name, such as a
  // supplied `error_type`.
  record["error_type"] = class_name_of(error);
  record["original_message"] = redact_urls(as_text(error));
  // Called through the instance so that a subclass can replace the formatting. The check below
  // drops None, other non-strings and empty text.
  nb::object tb = self.attr("_format_traceback")(error);
  if (PyUnicode_Check(tb.ptr()) && PyUnicode_GetLength(tb.ptr()) > 0)
    record["traceback"] = redact_urls(tb);
  return record;
}

nb::object build_debug_info_method(nb::args args, nb::kwargs kwargs) {
  if (nb::len(args) < 1) rt::py::raise_type_error("_build_debug_info() needs self");
  nb::object error = nb::none();
  if (nb::len(args) > 2) rt::py::raise_type_error("_build_debug_info() takes at most 1 positional argument");
  if (nb::len(args) == 2) error = args[1];
  nb::dict items;
  for (auto [k, v] : kwargs) {
    // Without a positional error, the `error` keyword is taken as the exception. With one, an
    // `error` keyword is kept as an ordinary debug item.
    if (nb::len(args) < 2 && PyUnicode_Check(k.ptr()) && nb::cast<std::string_view>(k) == "error")
      error = nb::borrow(v);
    else
      items[k] = v;
  }
  return build_debug_info(args[0], error, items);
}

nb::object kwarg(nb::kwargs& kwargs, const char* name, nb::object fallback) {
  // The dictionary returns a borrowed reference, so a new one is taken. An explicit None counts as
  // present and does not select the fallback.
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
  return v ? nb::borrow(v) : fallback;
}

void error_init(nb::args args, nb::kwargs kwargs) {
  State& s = state();
  size_t n = nb::len(args);
  if (n < 1) rt::py::raise_type_error("BaseInvokerError.__init__() needs self");
  nb::handle self = args[0];
  // The binding accepts any keyword, so misspelt names must be rejected here, or they would be
  // silently dropped.
  for (auto [k, v] : kwargs) {
    std::string key = nb::cast<std::string>(nb::str(k));
    if (key != "message" && key != "class_name" && key != "debug_info" && key != "error")
      rt::py::raise_type_error("BaseInvokerError.__init__() got an unexpected keyword argument '" +
                               key + "'");
  }
  nb::object message = kwarg(kwargs, "message", nb::str(""));
  nb::object class_name = kwarg(kwargs, "class_name", nb::none());
  nb::object debug_info = kwarg(kwargs, "debug_info", nb::none());
  nb::object error = kwarg(kwargs, "error", nb::none());

  nb::object positional = nb::steal(PyTuple_GetSlice(args.ptr(), 1, static_cast<Py_ssize_t>(n)));
  // Going through the instance lets a subclass override how positional arguments are read.
  nb::object resolved = self.attr("_handle_positional_args")(positional, message, class_name);
  message = resolved[0];
  class_name = resolved[1];
  // Only None starts the inference. A caller that passes an empty string keeps it and gets no
  // prefix.
  if (class_name.is_none()) class_name = self.attr("_infer_class_name")();
  // An empty message counts as no message, so "" and an omitted argument both select the class
  // default.
  if (!truthy(message)) message = self.attr("default_message");
  nb::object composed = message;
  // Class name "MyInvoker" and message "boom" compose to "[MyInvoker] boom".
  if (truthy(class_name)) {
    nb::list pieces;
    pieces.append(nb::str("["));
    pieces.append(as_text(class_name));
    pieces.append(nb::str("] "));
    pieces.append(as_text(message));
    composed = join(pieces);
  }
  // Redaction works on strings, and a non-string message without a class name passes through
  // unchanged.
  if (PyUnicode_Check(composed.ptr())) composed = redact_urls(composed);
  // Must come before the record is built, because `build_debug_info` reads this attribute back.
  nb::setattr(self, "class_name", class_name);

  nb::object items = debug_info.is_none() || !truthy(debug_info) ? nb::object(nb::dict()) : debug_info;
  nb::object record;
  // Searches the type and its bases without binding a method, so the result can be compared with
  // the stored function. If they match, the C++ version is called directly and items with
  // non-string keys need no special treatment.
  PyObject* hook = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str("_build_debug_info").ptr());
  if (hook == s.own_build_debug_info.ptr()) {
    record = build_debug_info(self, error, items);
  } else {
    // An override receives the caller's items as keywords, as the hook is declared; items
    // that cannot be keywords are merged into its record afterwards.
    nb::dict as_keywords, rest;
    for (nb::handle pair : items.attr("items")()) {
      nb::handle k = pair[0];
      // `error` would collide with the argument added below, and `self` with the receiver.
      bool keyword = PyUnicode_Check(k.ptr()) && nb::cast<std::string_view>(k) != "error" &&
                     nb::cast<std::string_view>(k) != "self";
      (keyword ? as_keywords : rest)[k] = pair[1];
    }
    as_keywords["error"] = error;
    record = self.attr("_build_debug_info")(**as_keywords);
    // Values the override produced take precedence over the items held back.
    for (auto [k, v] : rest)
      if (!PyMapping_HasKey(record.ptr(), k.ptr())) record[k] = v;
  }
  // Starting from `s.base` rather than from the instance's type moves past this constructor. With
  // the instance's type, a subclass would find this constructor again and recurse.
  rt::py::super(*s.base, self).attr("__init__")(composed, nb::arg("debug_info") = record);
}

// The native constructor takes only `*args` and `**kwargs`, so this signature is built by hand to
// show callers and tools the real parameters and defaults.
nb::object init_signature() {
  static constinit rt::py::Once inspect{[] { return rt::py::import("inspect"); }};
  nb::object p = inspect.attr("Parameter");
  nb::object kw = p.attr("KEYWORD_ONLY");
  nb::list params;
  params.append(p("self", p.attr("POSITIONAL_OR_KEYWORD")));
  auto typed = [](const char* type) { return nb::arg("annotation") = nb::str(type); };
  params.append(p("args", p.attr("VAR_POSITIONAL"), typed("Any")));
  params.append(p("message", kw, nb::arg("default") = "", typed("str")));
  params.append(p("class_name", kw, nb::arg("default") = nb::none(), typed("str | None")));
  params.append(p("debug_info", kw, nb::arg("default") = nb::none(),
                  typed("DebugInfo | Mapping[str, Any] | None")));
  params.append(p("error", kw, nb::arg("default") = nb::none(), typed("BaseException | None")));
  return inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::none());
}

// Subclasses without their own code still work: they take the inherited one (or the
// unknown code), warn once, and are registered with the companion as abstract.
void error_init_subclass(nb::handle cls, bool abstract, nb::kwargs kwargs) {
  State& s = state();
  if (!abstract) {
    // Only the class's own dictionary is examined, since ordinary attribute access would also find
    // inherited values and hide a missing definition.
    nb::object own = cls.attr("__dict__");
    // What the class inherits: its own false value (`code = ""`) must not hide it.
    nb::object parent = rt::py::super(cls, cls);
    nb::object message = own.attr("get")("default_message");
    if (message.is_none() || !truthy(message))
      nb::setattr(cls, "default_message", parent.attr("default_message"));
    nb::object code = own.attr("get")("code");
    if (code.is_none() || !truthy(code)) {
      nb::object inherited = parent.attr("code");
      // A subclass of `ProviderAuthError` without a code gets "RAVU-INF-AUTH"; where the inherited
      // code is empty, the unknown code is used.
      nb::object chosen = !inherited.is_none() && truthy(inherited) ? inherited : nb::object(text(kUnknownErrorCode));
      nb::setattr(cls, "code", chosen);
      s.logger.warning(nb::cast<std::string>(as_text(cls.attr("__name__"))) +
                       " does not define a `code`. Using " + nb::cast<std::string>(as_text(chosen)) +
                       ". Define a `code` such as `RAVU-INF-<NAME>` to make this error identifiable.");
      abstract = true;
    }
  }
  // Runs last, so the companion's hook sees the final code, default message and abstract flag.
  rt::py::super(*s.base, cls).attr("__init_subclass__")(nb::arg("abstract") = abstract, **kwargs);
}

// ---- text forms ---------------------------------------------------------------------

thread_local int clean_text_depth = 0;

// The mode is read through the instance, so a subclass or a single error can override the base's
// setting.
bool verbose_mode(nb::handle self) { return equal(self.attr("str_mode"), *state().verbose_mode); }

void warn_if_verbose(nb::handle self) {
  State& s = state();
  // The flag is read from and stored on the base class, so all error classes share a single
  // warning.
  if (!verbose_mode(self) || truthy(s.base.attr("_verbose_warned"))) return;
  // Set before logging, so a log handler that prints an invoker error does not trigger the warning
  // again.
  nb::setattr(*s.base, "_verbose_warned", nb::bool_(true));
  s.logger.warning(kVerboseWarning);
}

nb::object indent_continuation_lines(nb::handle value) {
  // "a\nb" becomes "a\n    b", which sets later lines deeper than the two-space indent of the
  // item's key.
  return as_text(value).attr("replace")("\n", "\n    ");
}

nb::object verbose(nb::handle self) {
  nb::list pieces;
  pieces.append(class_name_of(self));
  pieces.append(nb::str(": "));
  // The companion's `__str__` is called directly, because `str(self)` would lead back to
  // `error_str` and, in verbose mode, to this function without end.
  pieces.append(as_text(state().companion_base.attr("__str__")(self)));
  nb::object info = self.attr("debug_info");
  if (!truthy(info)) return join(pieces);
  pieces.append(nb::str("\nDebug Info:"));
  for (nb::handle pair : info.attr("items")()) {
    // A debug item `status` with value 429 adds the line "  status: 429" below the heading.
    pieces.append(nb::str("\n  "));
    pieces.append(as_text(pair[0]));
    pieces.append(nb::str(": "));
    pieces.append(as_text(self.attr("_indent_continuation_lines")(pair[1])));
  }
  return join(pieces);
}

nb::object error_str(nb::handle self) {
  // Checked first, so text produced under a `CleanText` guard neither dumps debug items nor uses
  // up the one-time warning.
  if (clean_text_depth > 0) return self.attr("message");
  self.attr("_warn_if_verbose")();
  if (verbose_mode(self)) return self.attr("verbose")();
  return self.attr("message");
}

nb::object error_repr(nb::handle self) {
  if (clean_text_depth == 0) {
    self.attr("_warn_if_verbose")();
    if (verbose_mode(self)) return self.attr("verbose")();
  }
  // The plain form for a message "boom" is `ProviderAuthError('boom')`, with the name taken from
  // the actual type.
  nb::list pieces;
  pieces.append(class_name_of(self));
  pieces.append(nb::str("("));
  pieces.append(nb::repr(self.attr("message")));
  pieces.append(nb::str(")"));
  return join(pieces);
}

// Pickling rebuilds the instance with `cls.__new__(cls, *args)`, without running the
// construction again (which would read the message as a positional class name), then
// restores its fields.
nb::object error_reduce(nb::handle self) {
  static constinit rt::py::Once newobj{[] { return rt::py::lookup("copyreg.__newobj__"); }};
  nb::list call;
  // `__newobj__` expects the class as its first argument, followed by the stored exception
  // arguments.
  call.append(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
  for (nb::handle a : nb::borrow<nb::tuple>(self.attr("args"))) call.append(a);
  // The third element is the instance dictionary, from which unpickling restores the attributes
  // that the skipped constructor would have set.
  return nb::make_tuple(*newobj, nb::tuple(call), self.attr("__dict__"));
}

// Goes through the normal constructor, so a None class name is still inferred and the given
// message still gets its prefix.
nb::object factory(nb::handle cls, nb::object class_name, nb::object debug_info, nb::object error,
                   const char* message) {
  return cls(nb::arg("message") = message, nb::arg("class_name") = class_name,
             nb::arg("debug_info") = debug_info, nb::arg("error") = error);
}

}  // namespace

// Returns a borrowed handle; the shared state keeps the class alive.
nb::handle error_class(Kind kind) { return *state().classes[static_cast<int>(kind)]; }

bool is_invoker_error(nb::handle error) {
  int r = PyObject_IsInstance(error.ptr(), state().base.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The class name is passed even when empty, so no inference takes place here. An empty message is
// left out and the class default applies. For the two handles, an invalid one means the argument
// was not given.
nb::object make_error(Kind kind, std::string_view class_name, std::string_view message,
                      nb::handle debug_info, nb::handle error) {
  nb::dict kw;
  kw["class_name"] = nb::str(class_name.data(), class_name.size());
  if (!message.empty()) kw["message"] = nb::str(message.data(), message.size());
  if (debug_info.is_valid()) kw["debug_info"] = debug_info;
  if (error.is_valid()) kw["error"] = error;
  return error_class(kind)(**kw);
}

void raise_error(Kind kind, std::string_view class_name, std::string_view message,
                 nb::handle debug_info, nb::handle error) {
  raise_instance(make_error(kind, class_name, message, debug_info, error));
}

// The count is per thread, so a guard must be destroyed on the thread that created it.
CleanText::CleanText() { ++clean_text_depth; }
CleanText::~CleanText() { --clean_text_depth; }

InvokerScope::InvokerScope(std::string_view class_name)
    : InvokerScope(nb::str(class_name.data(), class_name.size())) {}

InvokerScope::InvokerScope(nb::handle class_name) {
  // The token remembers the previous value, which lets nested scopes restore the outer invoker's
  // name.
  token_ = PyContextVar_Set(state().current_invoker.ptr(), class_name.ptr());
  if (!token_) throw nb::python_error();
}

InvokerScope::~InvokerScope() {
  if (!token_) return;
  // A scope torn down in another context (a coroutine closed by the collector) cannot
  // reset the variable there; that context is going away anyway.
  if (PyContextVar_Reset(state().current_invoker.ptr(), token_) < 0) PyErr_Clear();
  // The token is an owned reference and is released whether or not the reset succeeded.
  Py_DECREF(token_);
}

// Fills the shared state in dependency order: the companion base and the enum first, then the base
// error, then the concrete classes. The base error must be stored before any concrete class is
// built.
void init_exceptions() {
  State& s = state();
  nb::module_ m = rt::py::define_module(kModule, "Defines the errors raised around model invocations.");
  s.companion_base = companion("ravu_core.exceptions.BaseError");
  s.logger = companion_logger(kModule);

  nb::object str_mode = rt::enums::make_str_enum(
      "ErrorStrMode", kModule, "What `str()` and `repr()` of an invoker error return.",
      {{"VERBOSE", "verbose"}, {"MESSAGE", "message"}});
  m.attr("ErrorStrMode") = str_mode;
  // The same member serves as the base's default `str_mode` and as the value `verbose_mode`
  // compares against.
  s.verbose_mode = str_mode.attr("VERBOSE");

  nb::object names = nb::steal(PySet_New(nullptr));
  for (const char* n : {"BaseLMInvoker", "BaseEMInvoker", "BaseDMInvoker"}) PySet_Add(names.ptr(), nb::str(n).ptr());
  m.attr("BASE_INVOKER_CLASS_NAMES") = names;
  rt::py::module_types(m, {{"BASE_INVOKER_CLASS_NAMES", "set[str]"}});
  s.base_names = names;
  m.attr("MAX_POSITIONAL_ARGS") = kMaxPositionalArgs;
  m.attr("UNKNOWN_ERROR_CODE") = kUnknownErrorCode;
  m.attr("_logger") = s.logger.object();
  // The None default is what sends `infer_class_name` on to the Python frames when no
  // `InvokerScope` is active.
  nb::object var = rt::py::lookup("contextvars.ContextVar")("ravu_inference.current_invoker",
                                                           nb::arg("default") = nb::none());
  m.attr("_current_invoker") = var;
  s.current_invoker = var;
  rt::py::ClassBuilder b("BaseInvokerError", kModule);
  b.doc("Base of the errors raised around model invocations: a stable `code`, a message "
        "prefixed with the raising invoker's class name, and a developer `debug_info` record.");
  b.base(*s.companion_base);
  // The base sets no code of its own. Python runs the parent's `__init_subclass__` for a new
  // class, so this keyword reaches the companion's hook and not `error_init_subclass`.
  b.keyword("abstract", nb::bool_(true));
  b.attr("default_message", text("An error occurred during model invocation."));
  b.attr("str_mode", s.verbose_mode.get());
  b.attr("_verbose_warned", nb::bool_(false));
  b.function("__init__", rt::py::make_function(
                             nb::cpp_function(&error_init),
                             {"__init__", "BaseInvokerError.__init__", kModule, nullptr,
                              init_signature()}));
  b.classmethod("__init_subclass__", &error_init_subclass, nb::arg("cls"), nb::kw_only(),
                nb::arg("abstract") = false, nb::arg("kwargs"));
  b.staticmethod("_handle_positional_args", &handle_positional_args, nb::arg("args").none(),
                 nb::arg("message").none(), nb::arg("class_name").none());
  b.staticmethod("_infer_class_name", &infer_class_name);
  b.method("__str__", &error_str, nb::arg("self"));
  b.method("__repr__", &error_repr, nb::arg("self"));
  b.method("_warn_if_verbose", &warn_if_verbose, nb::arg("self"));
  b.method("verbose", &verbose, nb::arg("self"), nb::sig("def verbose(self) -> str"),
           "The full debug dump: the message and every debug item.");
  b.staticmethod("_indent_continuation_lines", &indent_continuation_lines, nb::arg("value").none());
  b.function("_build_debug_info",
             rt::py::make_function(nb::cpp_function(&build_debug_info_method),
                                   {"_build_debug_info", "BaseInvokerError._build_debug_info", kModule, nullptr,
                                    rt::py::make_signature({"self", "error=", "**kwargs"})}));
  b.staticmethod("_format_traceback", &format_traceback, nb::arg("error").none());
  b.method("__reduce__", &error_reduce, nb::arg("self"));
  rt::py::attribute_types(b, {{"default_message", "ClassVar[str]"}});
  nb::object base = b.build();
  // Building a concrete class runs `error_init_subclass`, which uses this slot to call its parent.
  s.base = base;
  // Taken from the class dictionary, which holds the unbound function object that the type lookup
  // in `error_init` returns.
  s.own_build_debug_info = base.attr("__dict__")["_build_debug_info"];
  m.attr("BaseInvokerError") = base;

  for (int i = 0; i < kClassCount; ++i) {
    const ClassRow& row = kClasses[i];
    rt::py::ClassBuilder c(row.name, kModule);
    c.doc(row.doc);
    c.base(base);
    // The code and default message must be in place before `build`, or the subclass hook would
    // substitute inherited values and log a warning.
    c.attr("code", text(row.code));
    c.attr("default_message", text(row.default_message));
    if (static_cast<Kind>(i) == Kind::ProviderAuth)
      c.classmethod("no_organization",
                    [](nb::handle cls, nb::object class_name, nb::object debug_info, nb::object error) {
                      return factory(cls, class_name, debug_info, error,
                                     "Ensure the API key belongs to a valid organization.");
                    },
                    nb::arg("cls"), nb::arg("class_name").none() = nb::none(), nb::arg("debug_info").none() = nb::none(),
                    nb::arg("error").none() = nb::none(), "An error whose API key belongs to no organization.");
    if (static_cast<Kind>(i) == Kind::ProviderRateLimit)
      c.classmethod("insufficient_quota",
                    [](nb::handle cls, nb::object class_name, nb::object debug_info, nb::object error) {
                      return factory(cls, class_name, debug_info, error,
                                     "The account has insufficient quota. Check your plan and billing details.");
                    },
                    nb::arg("cls"), nb::arg("class_name").none() = nb::none(), nb::arg("debug_info").none() = nb::none(),
                    nb::arg("error").none() = nb::none(), "An error for an account without quota.");
    for (const char* factory : {"no_organization", "insufficient_quota"})
      if (c.ns().contains(factory))
        rt::py::method_types(c, factory,
                             {{"class_name", "str | None"},
                              {"debug_info", "DebugInfo | Mapping[str, Any] | None"},
                              {"error", "BaseException | None"},
                              {"return", "Self"}});
    nb::object cls = c.build();
    // Stored at the row's index, which is how `error_class` finds it.
    s.classes[i] = cls;
    m.attr(row.name) = cls;
  }
}

}  // namespace inference::exceptions
