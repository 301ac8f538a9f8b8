// ravu_inference.exceptions.extractor_strategy.extractor_strategy: the four-stage
// classification that every error strategy runs over its tables.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/pattern.h"
#include "inference/exceptions/extractor_strategy/tables.h"

#include <string>

#include "inference/exceptions/exceptions.h"
#include "inference/exceptions/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Builds the Python base class of the error strategies and the helpers they share. `parse` hands
// an exception to the stage loop, which takes (resolver type, extractor, table) triples, lets the
// extractor read a value from the exception, looks the value up and calls the factory it finds;
// the first truthy result ends the search. Steps call each other as attributes of `self`, so a
// Python or C++ subclass can replace a hook or a table. `init_extractor_strategy` must run before
// a provider module asks for `base_strategy()`, because it fills the shared state.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.extractor_strategy";

// Python objects that outlive the init call. `resolver` holds the enum members in stage order, and
// index 1 has to stay the message pattern member, because `map_error` compares against it.
struct State {
  rt::py::Immortal base;
  rt::py::Immortal status_map;
  rt::py::Immortal resolver[4];
};

// A function-local static is built on first use, so there is no dependence on the order in which
// other static objects are initialised.
State& state() {
  static State s;
  return s;
}

using rt::py::truthy;

// The C call returns -1 when a comparison raises, which must not be read as true. Identical
// objects count as equal without calling `__eq__`.
bool equal_values(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Returns None for a missing key, so an entry whose value is None looks the same as no entry.
nb::object lookup_entry(nb::handle mapping, nb::handle value) {
  // A value that cannot be a key (a list or a mapping from a JSON body) has no entry.
  if (PyObject_Hash(value.ptr()) == -1) {
    // TypeError is how Python reports an unhashable value; another failure inside `__hash__` is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // The error indicator has to be cleared before a normal return, or Python would meet a result
    // with an exception still set.
    PyErr_Clear();
    return nb::none();
  }
  if (PyDict_Check(mapping.ptr())) {
    // Gives a borrowed reference, hence `borrow`; null means either absent or failed, and the
    // error indicator tells which. Dict subclasses take this path too, so their own `get` or
    // `__missing__` is not called.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), value.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
  }
  return mapping.attr("get")(value);
}

// ---- operations ---------------------------------------------------------------------

nb::object parse(nb::handle self, nb::handle error, nb::handle class_name) {
  return self.attr("_run_resolution_stages")(error, class_name);
}

// Runs the stages in order. An extractor that fails or yields None costs just its own stage,
// whereas an exception from `_map_error` or `_build_error` leaves the loop and reaches the caller.
nb::object run_resolution_stages(nb::handle self, nb::handle error, nb::handle class_name) {
  nb::object stages = self.attr("_get_resolution_stages")();
  for (nb::handle stage : stages) {
    // Mirrors Python's `a, b, c = stage`: an overridden stage list may hold lists or other
    // iterables, and a wrong length raises ValueError with Python's wording.
    nb::object parts = nb::steal(PySequence_Tuple(stage.ptr()));
    if (!parts.is_valid()) throw nb::python_error();
    size_t n = nb::len(parts);
    if (n < 3)
      rt::py::raise_value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    if (n > 3) rt::py::raise_value_error("too many values to unpack (expected 3)");
    nb::handle resolver_type = parts[0], extractor = parts[1], mapping = parts[2];
    nb::object value;
    try {
      value = extractor(error);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;  // cancellation, interrupts and exits pass
      continue;
    }
    // Other falsy values, such as 0 or an empty string, still go to `_map_error`; the version here
    // turns them away, but an override may treat them differently.
    if (value.is_none()) continue;
    nb::dict kw;
    kw["error"] = error;
    kw["class_name"] = class_name;
    kw["resolver_type"] = resolver_type;
    kw["mapping"] = mapping;
    // The value travels under the text of its resolver type, and `map_error` finds it by the same
    // text. It is written last, so a new stage must not be called "error", "class_name",
    // "resolver_type" or "mapping", or it would replace that argument.
    kw[as_text(resolver_type)] = value;
    nb::object result = self.attr("_map_error")(**kw);
    if (truthy(result)) return result;
  }
  // Reached when no stage gave a result. The base has no default factory, so the answer is None
  // unless a subclass sets one; debug info is empty, as no value was mapped.
  nb::object fallback = self.attr("default_error_factory");
  if (fallback.is_none()) return nb::none();
  return self.attr("_build_error")(nb::arg("error_factory") = fallback, nb::arg("error") = error,
                                   nb::arg("class_name") = class_name,
                                   nb::arg("debug_info") = nb::dict());
}

// List order is precedence: a status 400 whose text matches an overflow pattern is settled by the
// pattern. Extractors and tables are read from `self` on each call, so overrides and replaced
// tables take effect.
nb::object get_resolution_stages(nb::handle self) {
  State& s = state();
  nb::list stages;
  stages.append(nb::make_tuple(*s.resolver[0], self.attr("_extract_response_detail"),
                               self.attr("response_detail_mapping")));
  stages.append(nb::make_tuple(*s.resolver[1], self.attr("_match_message_pattern"),
                               self.attr("message_pattern_mapping")));
  stages.append(nb::make_tuple(*s.resolver[2], self.attr("_extract_status_code"),
                               self.attr("status_code_mapping")));
  stages.append(nb::make_tuple(*s.resolver[3], self.attr("_extract_exception_name"),
                               self.attr("exception_mapping")));
  return stages;
}

// The extracted value is the matching pattern, not the message. It has to be a key of the same
// table, since `_map_error` then looks it up there to get the factory.
nb::object match_message_pattern(nb::handle self, nb::handle error) {
  Subject subject(self.attr("_extract_message")(error));
  return first_match(self.attr("message_pattern_mapping"), subject);
}

// Default for both the response detail and the status hook: None makes the loop skip the stage for
// strategies that override neither.
nb::object extract_nothing(nb::handle, nb::handle) { return nb::none(); }

nb::object extract_message(nb::handle, nb::handle error) { return as_text(error); }

// The four fixed arguments bind to their own parameters, so in a call from the stage loop `kwargs`
// holds just the stage's value. For a status of 429 the base table gives the ProviderRateLimit
// class, and 429 is passed on as debug info.
nb::object map_error(nb::handle self, nb::handle error, nb::handle class_name,
                     nb::handle resolver_type, nb::handle mapping, nb::kwargs kwargs) {
  PyObject* found = PyDict_GetItemWithError(kwargs.ptr(), as_text(resolver_type).ptr());
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
  }
  nb::handle value(found);
  if (value.is_none() || !truthy(value)) return nb::none();
  nb::object factory = lookup_entry(mapping, value);
  if (factory.is_none()) return nb::none();
  // A separate dict, because the pattern entry may be replaced below and the caller's `kwargs`
  // should keep its value.
  nb::dict debug_info;
  PyDict_Update(debug_info.ptr(), kwargs.ptr());
  // A pattern is the table's own wording, not what the provider said: the dump shows the
  // text the pattern matched.
  if (equal_values(resolver_type, *state().resolver[1]))
    debug_info[as_text(resolver_type)] = self.attr("_extract_message")(error);
  return self.attr("_build_error")(nb::arg("error_factory") = factory, nb::arg("error") = error,
                                   nb::arg("class_name") = class_name,
                                   nb::arg("debug_info") = debug_info);
}

}  // namespace

// Uses the object's exact type, so a row for a parent class does not cover its subclasses. A
// ValueError gives "builtins.ValueError"; `__name__` leaves out an enclosing class, which table
// keys must follow.
nb::object exception_name(nb::handle error) {
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  nb::list pieces;
  pieces.append(as_text(type.attr("__module__")));
  pieces.append(nb::str("."));
  pieces.append(as_text(type.attr("__name__")));
  return nb::str("").attr("join")(pieces);
}

// A factory must accept the keywords `class_name`, `error` and `debug_info`; the error classes do,
// and so must a custom factory put into a table.
nb::object build_error(nb::handle, nb::handle error_factory, nb::handle error,
                       nb::handle class_name, nb::handle debug_info) {
  try {
    return error_factory(nb::arg("class_name") = class_name, nb::arg("error") = error,
                         nb::arg("debug_info") = debug_info);
  } catch (nb::python_error& e) {
    // A failing factory must not lose the provider's error: it becomes the cause.
    if (!e.matches(PyExc_Exception) || !PyExceptionInstance_Check(error.ptr())) throw;
    nb::object raised = rt::py::error_value(e);
    // A factory may raise the provider's error itself; making it its own cause would create a
    // loop.
    if (raised.ptr() != error.ptr()) {
      // Returns a new reference or null. A cause that the factory set is kept, so the reference is
      // just released.
      PyObject* cause = PyException_GetCause(raised.ptr());
      if (cause) {
        Py_DECREF(cause);
      } else {
        // This call steals a reference, so a new one is taken for it; `error` is merely a borrowed
        // handle here.
        PyException_SetCause(raised.ptr(), Py_NewRef(error.ptr()));
      }
    }
    exceptions::raise_instance(raised);
  }
}

// A borrowed handle, usable as a base only after `init_extractor_strategy` has stored the class.
nb::handle base_strategy() { return *state().base; }
nb::handle default_status_map() { return *state().status_map; }

// Only a missing attribute reads as None: any other failure (cancellation among them)
// passes on.
nb::object read_attr(nb::handle obj, const char* name, nb::handle fallback) {
  // The fallback stands in for a missing attribute, not for one that holds None. A property whose
  // getter raises AttributeError counts as missing too.
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::borrow(fallback.is_valid() ? fallback : nb::handle(Py_None));
}

nb::object as_text(nb::handle value) {
  PyObject* out = PyObject_Str(value.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

// Call it after the strategy's methods are added and before `build`. Hooks the class does not
// define itself are skipped, since they are inherited.
void annotate_members(rt::py::ClassBuilder& b) {
  auto hook = [&b](const char* name, rt::py::TypeList types) {
    if (b.ns().contains(name))
      rt::py::method_types(b, name, types, {{"error", "BaseException"}, {"class_name", "str"}});
  };
  constexpr const char* kResult = "BaseInvokerError | None";
  hook("parse", {{"return", kResult}});
  hook("_run_resolution_stages", {{"return", kResult}});
  hook("_match_message_pattern", {{"return", "str | None"}});
  hook("_extract_response_detail", {});
  hook("_extract_message", {{"return", "str"}});
  hook("_extract_status_code", {{"return", "int | None"}});
  hook("_extract_exception_name", {{"return", "str"}});
  hook("_map_error", {{"resolver_type", "ErrorResolverType"},
                      {"mapping", "Mapping[Any, Callable[..., BaseInvokerError]]"},
                      {"kwargs", "Any"},
                      {"return", kResult}});
  hook("_build_error", {{"error_factory", "Callable[..., BaseInvokerError]"},
                        {"debug_info", "Mapping[str, Any]"},
                        {"return", "BaseInvokerError"}});
}

void init_extractor_strategy() {
  State& s = state();
  nb::module_ m = rt::py::define_module(kModule, "Base of the error classification strategies.");
  init_patterns();
  // For the tests: whether a table pattern is read in one pass, not by Python's engine.
  m.def("_linear_pattern", [](nb::handle pattern) { return reads_linearly(pattern); }, nb::arg("pattern"));

  nb::object resolver = rt::enums::make_str_enum(
      "ErrorResolverType", kModule, "The classification stages, in the order they run.",
      {{"RESPONSE_DETAIL", "response_detail"},
       {"MESSAGE_PATTERN", "message"},
       {"STATUS_CODE", "status_code"},
       {"EXCEPTION_NAME", "exception_name"}});
  m.attr("ErrorResolverType") = resolver;
  const char* members[] = {"RESPONSE_DETAIL", "MESSAGE_PATTERN", "STATUS_CODE", "EXCEPTION_NAME"};
  // Follows the order of `members`, which must match the indexes used in `get_resolution_stages`
  // and `map_error`.
  for (int i = 0; i < 4; ++i) s.resolver[i] = resolver.attr(members[i]);

  nb::object int_enum = rt::py::lookup("enum.IntEnum");
  nb::list extended_members;
  extended_members.append(nb::make_tuple("SERVICE_OVERLOADED", 529));
  // An IntEnum member equals and hashes like its number, so a plain 529 from an exception finds
  // the table row.
  nb::object extended = int_enum("ExtendedHTTPStatus", extended_members, nb::arg("module") = kModule);
  extended.attr("__doc__") = "HTTP statuses that the standard list lacks.";
  m.attr("ExtendedHTTPStatus") = extended;

  nb::object typing = rt::py::import("typing");
  nb::object type_var = typing.attr("TypeVar")("E", nb::arg("bound") = nb::handle(PyExc_Exception));
  m.attr("E") = type_var;
  nb::object callable = typing.attr("Callable");
  nb::object error_factory = callable[nb::make_tuple(nb::ellipsis(), type_var)];
  m.attr("ErrorFactory") = error_factory;
  nb::object any = typing.attr("Any");
  // Builds `Callable[[BaseException], Any]`, the shape of a bound extractor; the alias below
  // combines it with the resolver type and the table, as the stage loop unpacks them.
  nb::object reader = callable[nb::make_tuple(nb::make_tuple(nb::handle(PyExc_BaseException)), any)];
  m.attr("ResolutionStage") = nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))[nb::make_tuple(
      resolver, reader, typing.attr("Mapping")[nb::make_tuple(any, error_factory)])];

  nb::object status = rt::py::lookup("http.HTTPStatus");
  using exceptions::Kind;
  struct StatusRow {
    nb::object status;
    Kind kind;
  };
  // A status without a row, such as 502, gives no result in this stage and leaves the decision to
  // the exception's class name.
  StatusRow rows[] = {
      {status.attr("NOT_FOUND"), Kind::ModelNotFound},
      {status.attr("BAD_REQUEST"), Kind::ProviderInvalidArgs},
      {status.attr("UNAUTHORIZED"), Kind::ProviderAuth},
      {status.attr("PAYMENT_REQUIRED"), Kind::ProviderAuth},
      {status.attr("FORBIDDEN"), Kind::ProviderAuth},
      {status.attr("TOO_MANY_REQUESTS"), Kind::ProviderRateLimit},
      {status.attr("INTERNAL_SERVER_ERROR"), Kind::ProviderInternal},
      {status.attr("SERVICE_UNAVAILABLE"), Kind::ProviderOverloaded},
      {status.attr("UNPROCESSABLE_ENTITY"), Kind::ProviderInvalidArgs},
      {extended.attr("SERVICE_OVERLOADED"), Kind::ProviderOverloaded},
  };
  nb::dict status_map;
  for (const StatusRow& row : rows) status_map[row.status] = exceptions::error_class(row.kind);
  m.attr("HTTP_STATUS_TO_EXCEPTION_MAP") = status_map;
  rt::py::module_types(m, {{"HTTP_STATUS_TO_EXCEPTION_MAP", kStatusTable}});

  nb::object abc = rt::py::import("abc");
  rt::py::ClassBuilder b("BaseExtractionStrategy", kModule);
  b.doc("Classifies a raw provider or transport exception in four stages over class-level "
        "tables: the provider's error code or type, a pattern in the error text, the HTTP "
        "status, and the qualified name of the exception's class.");
  b.base(abc.attr("ABC"));
  b.base(typing.attr("Generic"));
  b.metaclass(abc.attr("ABCMeta"));
  // `Generic[E]` is not a real class and cannot be a base when the class is assembled by hand.
  // Plain `Generic` is the base, and the subscripted form is recorded here, where `typing` looks
  // for the type parameters.
  b.attr("__orig_bases__", nb::make_tuple(abc.attr("ABC"), typing.attr("Generic")[type_var]));
  b.attr("response_detail_mapping", nb::dict());
  b.attr("message_pattern_mapping", nb::dict());
  // A copy, so editing the class's table leaves the module's map alone, and the reverse.
  // Subclasses that set no status table share this one.
  b.attr("status_code_mapping", nb::steal<nb::dict>(PyDict_Copy(status_map.ptr())));
  b.attr("exception_mapping", nb::dict());
  b.attr("default_error_factory", nb::none());
  b.method("parse", &parse, nb::arg("self"), nb::arg("error").none(), nb::arg("class_name").none(),
           "The invoker error that `error` stands for, or None when no stage resolves it.");
  b.method("_run_resolution_stages", &run_resolution_stages, nb::arg("self"), nb::arg("error").none(),
           nb::arg("class_name").none());
  b.method("_get_resolution_stages", &get_resolution_stages, nb::arg("self"));
  b.method("_match_message_pattern", &match_message_pattern, nb::arg("self"), nb::arg("error").none());
  b.method("_extract_response_detail", &extract_nothing, nb::arg("self"), nb::arg("error").none());
  b.method("_extract_message", &extract_message, nb::arg("self"), nb::arg("error").none());
  b.method("_extract_status_code", &extract_nothing, nb::arg("self"), nb::arg("error").none());
  // The lambda drops `self`, which lets C++ code use `exception_name` without a strategy instance.
  b.method("_extract_exception_name", [](nb::handle, nb::handle error) { return exception_name(error); },
           nb::arg("self"), nb::arg("error").none());
  b.method("_map_error", &map_error, nb::arg("self"), nb::arg("error").none(), nb::arg("class_name").none(),
           nb::arg("resolver_type").none(), nb::arg("mapping").none(), nb::arg("kwargs"));
  b.method("_build_error", &build_error, nb::arg("self"), nb::arg("error_factory").none(),
           nb::arg("error").none(), nb::arg("class_name").none(), nb::arg("debug_info").none());
  rt::py::attribute_types(
      b, {{"response_detail_mapping", "ClassVar[dict[str, Callable[..., BaseInvokerError]]]"},
          {"message_pattern_mapping", "ClassVar[dict[str, Callable[..., BaseInvokerError]]]"},
          {"status_code_mapping", "ClassVar[dict[int, Callable[..., BaseInvokerError]]]"},
          {"exception_mapping", "ClassVar[dict[str, Callable[..., BaseInvokerError]]]"},
          {"default_error_factory", "ClassVar[Callable[..., BaseInvokerError] | None]"}});
  annotate_members(b);
  s.base = b.build();
  // The same dict that the module publishes, not the class's copy, so `default_status_map()` sees
  // later changes to the published map.
  s.status_map = status_map;
  m.attr("BaseExtractionStrategy") = *s.base;
}

}  // namespace inference::exceptions::strategy
