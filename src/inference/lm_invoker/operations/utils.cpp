// ravu_inference.lm_invoker.operations.utils: what every operation namespace shares: the
// declared set of operations, the one refusal form, and the error wrapping of provider
// operations.
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/_providers/provider_errors.h"
#include "inference/client_management/support.h"
#include "inference/companion.h"
#include "inference/lm_invoker/operations/operations.h"
#include "rt/coro/error_object.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/call_check.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::raise_instance;
using client_management::truthy;
using rt::coro::Task;

// Name of the attribute that marks a wrapper made by _wrap_operation.
constexpr const char* kWrapped = "_operation_error_wrapped";

// Filled once by init_utils and empty before that. begin_namespace and supported_methods_mixin
// dereference it without a check, so init_utils has to run before any namespace class is built.
rt::py::Immortal g_mixin;

// PyObject_IsInstance answers -1 with a Python error set when the check itself fails, for example
// when a metaclass hook raises. That error is thrown on, so it can't be read as a yes.
bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Both operands must be Python strings; for anything else PyUnicode_Concat returns null with a
// TypeError set, which is thrown here.
nb::object concat(nb::handle a, nb::handle b) {
  nb::object out = nb::steal(PyUnicode_Concat(a.ptr(), b.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// What one call of an operation gave: its result, or the error it failed with (signals
// that stop work pass), a failure of our own C++ code below it being the error Python
// would see, marked `ours`.
struct Outcome {
  // After outcome_of exactly one of the two is valid. An operation that returns None still leaves
  // a valid `value`, so callers decide by testing `error`.
  nb::object value, error;
  // Read by run_typed alone, to tell a C++ failure from an exception that Python code raised.
  bool ours = false;
};

// Turns the failure into data, so callers inspect and raise it outside any catch block. The method
// is called inside the try as well, so one that raises before giving an awaitable is handled like
// one that fails while awaited. The python_error handler must come first: that type is itself a
// std::exception and would otherwise be marked `ours`.
Task<Outcome> outcome_of(nb::object method, nb::args args, nb::kwargs kwargs) {
  Outcome out;
  try {
    nb::object awaitable = method(*args, **kwargs);
    out.value = co_await rt::coro::await_py(std::move(awaitable));
  } catch (nb::python_error& e) {
    // KeyboardInterrupt, SystemExit and asyncio's CancelledError derive from BaseException but not
    // from Exception, so they are rethrown here and never reach the wrapping.
    if (!e.matches(PyExc_Exception)) throw;
    out.error = rt::py::error_value(e);
  } catch (const std::exception&) {
    // std::current_exception only yields the error while its handler is running, so the conversion
    // has to happen here and not in the callers.
    out.error = rt::coro::error_object(std::current_exception());
    out.ours = true;
  }
  co_return out;
}

// One call of a wrapped operation: errors of the family's class and signals that stop
// work pass unchanged; any other error becomes the family's class, naming the namespace
// class and the operation, with the caught error as its cause.
Task<nb::object> run_wrapped(nb::object method, nb::object label, nb::object error_class,
                             nb::args args, nb::kwargs kwargs) {
  // `args` and `kwargs` are passed as copies because args[0], the namespace instance, is needed
  // again below to name the class.
  Outcome out = co_await outcome_of(method, args, kwargs);
  if (!out.error.is_valid()) co_return std::move(out.value);
  nb::object error = std::move(out.error);
  // Without a positional argument there is no instance to take a class name from, so the error
  // goes out as it came. The code below reads args[0] and depends on raise_instance not returning.
  if (nb::len(args) == 0 || is_instance(error, error_class)) raise_instance(error);
  static constinit rt::py::Once head{[] { return nb::str("Failed to execute `").release(); }};
  static constinit rt::py::Once tail{[] { return nb::str("()`: ").release(); }};
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  nb::object said = nb::str(error);
  if (PyErr_GivenExceptionMatches(error.ptr(), decode_error.ptr())) {
    // A reply that is no JSON is named as the invoker's readers name it, that error the cause.
    nb::object class_name = class_name_of(args[0]);
    // own_failure may give nothing. Then `said` stays the plain text of the decoding error, and
    // that error remains the direct cause.
    if (nb::object typed = exceptions::providers::own_failure(error, class_name); typed.is_valid()) {
      // Its message without the "[<class>] " it starts with: the wrapping names the class.
      said = typed.attr("message").attr("removeprefix")(nb::str("[{}] ").attr("format")(class_name));
      // Both setters steal a reference, so each one is handed a new reference of its own; sharing
      // one would release the error once too often.
      PyException_SetCause(typed.ptr(), nb::borrow(error).release().ptr());
      PyException_SetContext(typed.ptr(), nb::borrow(error).release().ptr());
      // From here the chain has three links: the family's error, then this typed error, then the
      // decoding error.
      error = typed;
    }
  }
  // With the label "batch.create" and an error that reads "boom", the text becomes "Failed to
  // execute `batch.create()`: boom".
  nb::object message = concat(concat(concat(*head, label), *tail), said);
  nb::object wrapped =
      error_class(nb::arg("class_name") = class_name_of(args[0]), nb::arg("message") = message);
  raise_chained(wrapped, error);
}

// One call of an operation of a namespace that lets provider errors through as raised: a
// reply the client could not use (UnusableReplyError, JSON that cannot be read) becomes the
// ProviderInternalError the invoker's error translation gives it, and a failure of our own
// C++ code an InvokerRuntimeError, each naming the namespace class and chained to what was
// caught. Every other error passes unchanged.
Task<nb::object> run_typed(nb::object method, bool json_errors, nb::args args, nb::kwargs kwargs) {
  Outcome out = co_await outcome_of(method, args, kwargs);
  // On success the result is moved out untouched; everything below deals with a failure and ends
  // by raising.
  if (!out.error.is_valid()) co_return std::move(out.value);
  nb::object error = std::move(out.error);
  if (nb::len(args) == 0) raise_instance(error);
  nb::object class_name = class_name_of(args[0]);
  nb::object typed;
  // The reply test comes before the `ours` test, so a fault that is both is reported as a provider
  // error and not as an InvokerRuntimeError. If neither test holds, `typed` stays empty.
  if (exceptions::providers::is_reply_fault(error, json_errors))
    typed = exceptions::providers::own_failure(error, class_name);
  else if (out.ours)
    typed = exceptions::make_error(exceptions::Kind::InvokerRuntime, nb::cast<std::string>(class_name),
                                   rt::py::str(error), nb::handle(), error);
  // Reached with an empty `typed` for ordinary errors, and also when own_failure had nothing to
  // offer; the caught error is then raised itself, without a chain.
  if (!typed.is_valid()) raise_instance(error);
  raise_chained(typed, error);
}

// A coroutine function standing for `method` (its name, signature and documentation),
// whose calls run `impl`.
nb::object wrapper_of(nb::object method, nb::object impl) {
  static constinit rt::py::Once update_wrapper{
      [] { return rt::py::lookup("functools.update_wrapper"); }};
  // The name "operation" and the empty documentation are placeholders that update_wrapper replaces
  // with those of `method`.
  nb::object wrapper = rt::py::make_function(std::move(impl), {"operation", "", kUtilsModule});
  // functools.update_wrapper also copies the method's `__dict__` and sets `__wrapped__`. A wrapped
  // mark already on `method` therefore shows on the new wrapper too.
  update_wrapper(wrapper, method);
  // The wrapper is an ordinary callable that returns an awaitable, so it has to be marked. The
  // wrapping functions below skip whatever is not a coroutine function.
  rt::py::mark_coroutine_function(wrapper);
  return wrapper;
}

// `name` serves only as the fallback for a method without `__qualname__`. The lambda holds its
// captures by value, which keeps the method alive as long as the wrapper. No wrapped mark is set
// here, unlike in wrap_operation.
nb::object wrap_typed(nb::object method, nb::object name, bool json_errors) {
  nb::object qualname = nb::getattr(method, "__qualname__", name);
  return wrapper_of(method, nb::cpp_function([method, qualname, json_errors](nb::args args, nb::kwargs kwargs) {
    return rt::coro::to_python(run_typed(method, json_errors, std::move(args), std::move(kwargs)), qualname);
  }));
}

// `operation` is the full label used in error messages, while `qualname` names the coroutine that
// each call returns; the two usually differ.
nb::object wrap_operation(nb::object method, nb::str operation, nb::object error_class) {
  nb::object qualname = nb::getattr(method, "__qualname__", operation);
  nb::object wrapper = wrapper_of(
      method, nb::cpp_function([method, operation, error_class, qualname](nb::args args, nb::kwargs kwargs) {
        return rt::coro::to_python(
            run_wrapped(method, operation, error_class, std::move(args), std::move(kwargs)), qualname);
      }));
  // apply_operation_wrapping looks for this mark and leaves such a method alone, so one
  // operation's errors are not wrapped twice.
  nb::setattr(wrapper, kWrapped, nb::bool_(true));
  return wrapper;
}

}  // namespace

nb::handle supported_methods_mixin() { return *g_mixin; }

// Uses Python's str.format, so `pattern` marks the place with {} and a literal brace in it must be
// doubled.
nb::object fmt(const char* pattern, nb::handle value) { return nb::str(pattern).attr("format")(value); }

// Duplicate names collapse in the set. The class attribute replaces the empty set inherited from
// the mixin, and the names are not checked against the methods the class defines.
void declare_supported(rt::py::ClassBuilder& b, std::initializer_list<const char*> names) {
  nb::set methods;
  for (const char* n : names) methods.add(nb::str(n));
  b.attr("_supported_methods", nb::frozenset(methods));
}

// Reads the attribute that the `__init__` added by begin_namespace stores. On an instance whose
// `__init__` has not run, this raises AttributeError.
nb::object invoker_of(nb::handle ns) { return nb::getattr(ns, client_management::interned("_invoker")); }

void log_info(nb::handle ns, nb::handle text) {
  nb::getattr(invoker_of(ns), client_management::interned("_logger")).attr("info")(text);
}

void log_warning(nb::handle ns, nb::handle text) {
  nb::getattr(invoker_of(ns), client_management::interned("_logger")).attr("warning")(text);
}

// Replaces the method under the same name with its decorated form, so `name` must already be
// defined in the builder when this is called.
void deprecate(rt::py::ClassBuilder& b, const char* name, const char* details) {
  static constinit rt::py::Once deprecated{[] { return companion("ravu_core.utils.deprecated"); }};
  nb::object marker = deprecated(nb::arg("deprecated_in") = "0.6.0",
                                 nb::arg("removed_in") = "0.7.0", nb::arg("details") = details);
  b.function(name, marker(b.ns()[name]));
}

// Does not return. A cause that is missing, None or the error itself is not attached, since an
// exception that is its own cause would make the chain a loop.
void raise_chained(nb::handle error, nb::handle cause) {
  if (cause.is_valid() && !cause.is_none() && cause.ptr() != error.ptr()) {
    // Cause and context are both set, each with a new reference because both calls steal the one
    // they get.
    PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
    PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
  }
  raise_instance(error);
}

// Takes the real type through Py_TYPE, so an object that overrides `__class__` is still named by
// its actual type.
nb::object class_name_of(nb::handle obj) {
  return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__");
}

// Gives the class the mixin as a base and an `__init__` that stores the invoker, on which
// invoker_of, the log helpers and refuse depend.
void begin_namespace(rt::py::ClassBuilder& b) {
  b.base(*g_mixin);
  b.method(
      "__init__", [](nb::handle self, nb::object invoker) { self.attr("_invoker") = invoker; },
      nb::arg("self"), nb::arg("invoker"), "Keeps the LM invoker the namespace belongs to.");
  rt::py::method_types(b, "__init__", {{"invoker", "BaseLMInvoker"}});
}

namespace {

// One annotation of a family's operation: its parameter (or "return") and type.
struct OperationType {
  // Rows with the same operation must stand next to each other, because operation_types reads the
  // table as runs of equal names.
  const char* operation;
  const char* name;
  const char* type;
};

// Annotations are kept as text. The first six rows form the `invoke` run, the next three the
// `create` run.
constexpr OperationType kBatchTypes[] = {
    {"invoke", "requests", "Mapping[str, LMInput]"},
    {"invoke", "hyperparameters", "Mapping[str, Any] | None"},
    {"invoke", "status_check_interval", "float"},
    {"invoke", "max_iterations", "int | None"},
    {"invoke", "timeout", "float | None"},
    {"invoke", "return", "dict[str, LMOutput]"},
    {"create", "requests", "Mapping[str, LMInput]"},
    {"create", "hyperparameters", "Mapping[str, Any] | None"},
    {"create", "return", "str"},
    {"status", "batch_id", "str"},
    {"status", "return", "BatchStatus"},
    {"retrieve", "batch_id", "str"},
    {"retrieve", "return", "dict[str, LMOutput]"},
    {"list", "return", "list[dict[str, Any]]"},
    {"cancel", "batch_id", "str"},
    {"cancel", "return", "None"},
};

constexpr OperationType kDataStoreTypes[] = {
    {"create", "return", "AttachmentStore"},
    {"list", "return", "list[AttachmentStore]"},
    {"delete", "data_store", "AttachmentStore"},
    {"delete", "return", "None"},
    {"add_file", "data_store", "AttachmentStore"},
    {"add_file", "file", "Attachment"},
    {"add_file", "return", "None"},
};

constexpr OperationType kFileTypes[] = {
    {"upload", "file", "Attachment"},
    {"upload", "return", "UploadedAttachment"},
    {"list", "return", "list[UploadedAttachment]"},
    {"delete", "file", "UploadedAttachment"},
    {"delete", "return", "None"},
    {"retrieve", "file_id", "str"},
    {"retrieve", "return", "UploadedAttachment"},
    {"download", "file_id", "str"},
    {"download", "return", "Attachment"},
};

// Operation names are compared whole, so `list`, `list_skill` and `list_versions` are three
// separate runs.
constexpr OperationType kSkillTypes[] = {
    {"create", "file", "Attachment"},
    {"create", "name", "str | None"},
    {"create", "return", "Skill"},
    {"list", "return", "list[Skill]"},
    {"retrieve", "skill_id", "str"},
    {"retrieve", "return", "Skill"},
    {"delete", "skill_id", "str"},
    {"delete", "return", "None"},
    {"list_skill", "return", "list[Skill]"},
    {"update", "skill_id", "str"},
    {"update", "file", "Attachment"},
    {"update", "return", "Skill"},
    {"list_versions", "skill_id", "str"},
    {"list_versions", "return", "list[Skill]"},
};

// Shares operation names with the skill table but not their parameters: `create` takes a
// `skill_id` here and a `name` there. This is why the tables are chosen by family.
constexpr OperationType kVersionTypes[] = {
    {"list", "skill_id", "str"},
    {"list", "return", "list[Skill]"},
    {"create", "skill_id", "str"},
    {"create", "file", "Attachment"},
    {"create", "return", "Skill"},
    {"retrieve", "skill_id", "str"},
    {"retrieve", "version", "str"},
    {"retrieve", "return", "Skill"},
    {"delete", "skill_id", "str"},
    {"delete", "version", "str"},
    {"delete", "return", "None"},
};

// The spans point at constants with static storage, so they stay valid after the return. A value
// outside the enumerators gives an empty span, for which operation_types does nothing.
std::span<const OperationType> family_types(Family family) {
  switch (family) {
    case Family::Batch: return kBatchTypes;
    case Family::DataStore: return kDataStoreTypes;
    case Family::File: return kFileTypes;
    case Family::Skill: return kSkillTypes;
    case Family::Version: return kVersionTypes;
  }
  return {};
}

}  // namespace

// Call this after the operations are defined, since names not yet in the builder's namespace are
// passed over. In the batch table, i = 0 collects rows 0 to 5 for `invoke`, i = 1 to 5 are skipped
// as the same run, and i = 6 starts `create`.
void operation_types(rt::py::ClassBuilder& b, Family family) {
  std::span<const OperationType> table = family_types(family);
  for (size_t i = 0; i < table.size(); ++i) {
    const char* operation = table[i].operation;
    if ((i > 0 && std::strcmp(table[i - 1].operation, operation) == 0) ||
        !b.ns().contains(operation))
      continue;  // annotated with the first entry of its run, or not defined here
    std::vector<std::pair<const char*, const char*>> types;
    // Starts at i itself, so the first row of the run is included, and stops at the first row of
    // another operation.
    for (size_t j = i; j < table.size() && std::strcmp(table[j].operation, operation) == 0; ++j)
      types.emplace_back(table[j].name, table[j].type);
    rt::py::method_types(b, operation, rt::py::TypeList{}, types);
  }
}

// Names the class of the invoker and not that of the namespace, since the invoker is what the user
// chose. `what` must already carry its parentheses.
void refuse(nb::handle ns, std::string_view what) {
  std::string name = nb::cast<std::string>(class_name_of(ns.attr("_invoker")));
  std::string message = rt::py::quoted(name) + " does not support `";
  message.append(what).append("`.");
  exceptions::raise_error(exceptions::Kind::OperationUnsupported, name, message);
}

namespace {
// The co_return is never reached, but it makes this a coroutine: the refusal is then raised within
// the Task and not as a plain C++ exception from the call. `what` is taken by value so that the
// coroutine frame owns it.
Task<nb::object> refusal(nb::object self, std::string what) {
  refuse(self, what);
  co_return nb::none();
}
}  // namespace

void add_refusal(rt::py::ClassBuilder& b, const char* name, std::string_view label,
                 std::initializer_list<std::string_view> params) {
  // The label "batch.create" becomes "batch.create()", used in both the error and the
  // documentation text.
  std::string what = std::string(label) + "()";
  // `params` must include `self`, because the call looks it up by that name among the bound
  // arguments.
  nb::object signature = rt::py::make_signature(params);
  std::string qualname = b.qualname(name);
  nb::object impl = nb::cpp_function(
      [what, signature, qn = nb::str(qualname.c_str())](nb::args args, nb::kwargs kwargs) {
        // Arguments are ignored, but they must fit the operation as it is declared
        // (`self` may come by keyword).
        rt::py::check_call(signature, nb::cast<std::string>(qn), args, kwargs);
        nb::object bound = signature.attr("bind")(*args, **kwargs);
        return rt::coro::to_python(refusal(bound.attr("arguments")["self"], what), qn);
      });
  std::string doc = "Refuses: this provider does not support `" + what + "`.";
  nb::object fn =
      rt::py::make_function(std::move(impl), {name, qualname, b.module(), doc.c_str(), signature});
  rt::py::mark_coroutine_function(fn);
  b.function(name, fn);
}

// The method must already be in the builder's namespace, where it is looked up by name.
void mark_async(rt::py::ClassBuilder& b, const char* name) {
  rt::py::mark_coroutine_function(b.ns()[name]);
}

// Looks only at the class's own `__dict__`, so inherited operations keep the wrapping of the class
// that defined them.
void apply_operation_wrapping(nb::handle cls, nb::handle error_class, nb::handle prefix) {
  // The items are copied into a list first, because the setattr below changes the class dictionary
  // during the loop.
  nb::object items = nb::list(cls.attr("__dict__").attr("items")());
  for (nb::handle item : items) {
    nb::handle name = item[0];
    nb::object value = item[1];
    if (!PyCallable_Check(value.ptr())) continue;
    // The length is tested before the first character is read, so an empty name never gets that
    // far. Names that start with an underscore are skipped, which leaves out helpers and
    // `__init__`.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GetLength(name.ptr()) == 0 ||
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
      continue;
    if (truthy(nb::getattr(value, kWrapped, nb::none()))) continue;
    // A synchronous method is left as it is: wrapping it would run it and then report
    // its plain result as a failure.
    if (!rt::py::is_coroutine_function(value)) continue;
    // The prefix "batch" and the method `create` give the label "batch.create".
    nb::object label = concat(concat(prefix, nb::str(".")), name);
    nb::setattr(cls, name,
                wrap_operation(value, nb::borrow<nb::str>(label), nb::borrow(error_class)));
  }
}

// Picks methods by the same tests as apply_operation_wrapping, apart from the wrapped mark, which
// it does not look at.
void type_reply_faults(nb::handle cls, bool json_errors) {
  nb::object items = nb::list(cls.attr("__dict__").attr("items")());
  for (nb::handle item : items) {
    nb::handle name = item[0];
    nb::object value = item[1];
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GetLength(name.ptr()) == 0 ||
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_' || !PyCallable_Check(value.ptr()) ||
        !rt::py::is_coroutine_function(value))
      continue;
    nb::setattr(cls, name, wrap_typed(value, nb::borrow(name), json_errors));
  }
}

// `cls` is read when a subclass is made, not now, so it may be filled after this call. The lambda
// keeps both `cls` and `prefix` as bare pointers, so what they point to must outlive the class.
void add_wrapping_hook(rt::py::ClassBuilder& b, rt::py::Immortal* cls, exceptions::Kind error,
                       const char* prefix) {
  b.classmethod(
      "__init_subclass__",
      [cls, error, prefix](nb::handle sub, nb::kwargs kwargs) {
        // The next `__init_subclass__` in line runs first and receives the class keywords, so
        // cooperating bases still work.
        rt::py::super(cls->get(), sub).attr("__init_subclass__")(**kwargs);
        apply_operation_wrapping(sub, exceptions::error_class(error), nb::str(prefix));
      },
      nb::arg("cls"), nb::arg("kwargs"),
      "Wraps the public coroutine operations the new subclass defines itself.");
}

void init_utils() {
  nb::module_ m = rt::py::define_module(kUtilsModule,
                                        "What every operation namespace of an LM invoker shares.");

  rt::py::ClassBuilder b("SupportedMethodsMixin", kUtilsModule);
  b.doc("Base of every operation namespace: the set of operations the class offers.");
  // A namespace that never calls declare_supported answers with this empty set.
  b.attr("_supported_methods", nb::frozenset());
  b.property(
      "supported_methods",
      [](nb::handle self) {
        // Read from the type, so an attribute of the same name on an instance has no effect.
        return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))
            .attr("_supported_methods");
      },
      "The names of the operations this namespace offers (an immutable set).");
  rt::py::property_types(b, {{"supported_methods", "frozenset[str]"}});
  // build gives an owning reference, which is released into the global; the module attribute and
  // all later namespace classes use this one class object.
  g_mixin = b.build().release();
  m.attr("SupportedMethodsMixin") = *g_mixin;

  m.attr("_OPERATION_WRAPPED") = kWrapped;
  m.def("_wrap_operation", &wrap_operation, nb::arg("method"), nb::arg("operation"),
        nb::arg("error_class"),
        "An asynchronous wrapper of `method` that turns its unexpected failures into "
        "`error_class`, naming `operation`.");
  m.def("_apply_operation_wrapping", &apply_operation_wrapping, nb::arg("cls"),
        nb::arg("error_class"), nb::arg("prefix"),
        "Wraps, in place, the public coroutine operations that the body of `cls` defines.");
  rt::py::set_all(m, {"SupportedMethodsMixin"});
}

}  // namespace inference::lm_invoker::operations
