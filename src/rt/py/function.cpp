#include "rt/py/function.h"

#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/call_check.h"

#include <structmember.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace rt::py {
namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;
  PyObject* dict;
  PyObject* weakrefs;
};

void reword_refusal(PyObject* self, size_t nargsf, PyObject* kwnames);

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* result = PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
  if (!result && PyErr_ExceptionMatches(PyExc_TypeError)) reword_refusal(self, nargsf, kwnames);
  return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->impl);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->impl);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* function_repr(PyObject* self) {
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (!qualname) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject* out = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
  Py_DECREF(qualname);
  return out;
}

// A default nanobind knows only as text: it shows as that text in signatures.
struct DefaultTextObject {
  PyObject_HEAD
  PyObject* text;
};

PyObject* default_text_repr(PyObject* self) {
  return Py_NewRef(reinterpret_cast<DefaultTextObject*>(self)->text);
}

void default_text_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<DefaultTextObject*>(self)->text);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot default_text_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(default_text_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(default_text_dealloc)},
    {0, nullptr},
};

PyType_Spec default_text_spec = {
    "ravu_rt.default_text",
    sizeof(DefaultTextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    default_text_slots,
};

nb::object make_default_text(nb::handle text) {
  static constinit rt::py::Once type_object{[] {
    nb::object t = nb::steal(PyType_FromSpec(&default_text_spec));
    if (!t.is_valid()) throw nb::python_error();
    return t;
  }};
  PyTypeObject* type = type_object.as<PyTypeObject>();
  nb::str s = nb::str(text);
  auto* d = PyObject_New(DefaultTextObject, type);
  if (!d) throw nb::python_error();
  d->text = s.release().ptr();
  return nb::steal(reinterpret_cast<PyObject*>(d));
}

// One parameter as nanobind writes it: "name: type = default", "*args", "**kwargs",
// or one of the markers "*" (name empty, one star) and "/".
struct ParamText {
  std::string_view name;
  std::string_view annotation;    // empty when there is none
  std::string_view default_text;  // empty when there is none
  int stars = 0;
};

struct SignatureText {
  std::vector<ParamText> params;
  std::string_view returns;  // empty when there is none
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The first of `stops` at `pos` or later that is outside brackets and quotes, or npos
// (also for unbalanced text). Annotations such as dict[str, "a, b"] hold commas.
size_t scan(std::string_view s, size_t pos, std::string_view stops) {
  int depth = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\'' || c == '"') {
      for (++pos; pos < s.size() && s[pos] != c; ++pos)
        if (s[pos] == '\\') ++pos;
      if (pos >= s.size()) return std::string_view::npos;
    } else if (depth == 0 && stops.find(c) != std::string_view::npos) {
      return pos;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The return annotation after the closing parenthesis at `close`, if any.
std::string_view returns_of(std::string_view text, size_t close) {
  std::string_view rest = trim(text.substr(close + 1));
  if (!rest.starts_with("->")) return {};
  rest = trim(rest.substr(2));
  if (rest.ends_with(':')) rest = trim(rest.substr(0, rest.size() - 1));
  return rest;
}

// The parameters and return annotation of "def f(a: int, b: str = \0, *, c) -> T"; an
// explicit nb::sig may put decorator lines first, so the last line is the signature.
std::optional<SignatureText> parse_signature(std::string_view text) {
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  size_t pos = text.find('(');
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  SignatureText sig;
  std::vector<ParamText>& out = sig.params;
  if (std::string_view rest = trim(text.substr(pos)); rest.starts_with(')')) {
    sig.returns = returns_of(text, text.size() - rest.size());
    return sig;
  }
  for (;;) {
    size_t end = scan(text, pos, ",)");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view piece = trim(text.substr(pos, end - pos));
    ParamText p;
    while (p.stars < 2 && piece.starts_with('*')) {
      piece.remove_prefix(1);
      ++p.stars;
    }
    if (size_t eq = scan(piece, 0, "="); eq != std::string_view::npos) {
      p.default_text = trim(piece.substr(eq + 1));
      if (p.default_text.empty()) return std::nullopt;
      piece = piece.substr(0, eq);
    }
    size_t colon = piece.find(':');
    p.name = trim(piece.substr(0, colon));
    if (colon != std::string_view::npos) p.annotation = trim(piece.substr(colon + 1));
    if (p.name.empty() && p.stars != 1) return std::nullopt;
    out.push_back(p);
    if (text[end] == ')') {
      sig.returns = returns_of(text, end);
      return sig;
    }
    pos = end + 1;
  }
}

// nanobind writes "\N" for its N-th default object and "\=N" when that default was
// given as text; anything else is the text of an explicit signature: a Python literal
// (None, True, 1, "text") is that value, any other text shows as itself.
nb::object default_value(std::string_view text, nb::handle defaults) {
  if (text.starts_with('\\') && PyTuple_Check(defaults.ptr())) {
    std::string_view digits = text.substr(text.starts_with("\\=") ? 2 : 1);
    size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        index < static_cast<size_t>(PyTuple_GET_SIZE(defaults.ptr()))) {
      nb::handle value = PyTuple_GET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(index));
      return text[1] == '=' ? make_default_text(value) : nb::borrow(value);
    }
  }
  static constinit Once literal_eval{[] { return lookup("ast.literal_eval"); }};
  nb::str source(text.data(), text.size());
  PyObject* value = PyObject_CallOneArg(literal_eval.ptr(), source.ptr());
  if (value) return nb::steal(value);
  PyErr_Clear();
  return make_default_text(source);
}

// The annotation text as the signature shows it, or Parameter.empty: what nanobind
// writes for an untyped object says nothing, so it is left out.
nb::object annotation_of(std::string_view text, nb::handle empty) {
  if (text.empty() || text == "object" || text == "object | None") return nb::borrow(empty);
  if (text == "None") return nb::none();  // as `-> None` shows in a Python signature
  return nb::str(text.data(), text.size());
}

// The inspect.Signature of a nanobind function's first overload, its annotations as text
// (as `from __future__ import annotations` leaves them); invalid when there is none to
// read.
nb::object signature_of_nanobind(nb::handle impl) {
  nb::object overloads = nb::getattr(impl, "__nb_signature__", nb::none());
  if (!PyTuple_Check(overloads.ptr()) || PyTuple_GET_SIZE(overloads.ptr()) == 0) return {};
  nb::handle first = PyTuple_GET_ITEM(overloads.ptr(), 0);
  if (!PyTuple_Check(first.ptr()) || PyTuple_GET_SIZE(first.ptr()) != 3) return {};
  nb::handle text = PyTuple_GET_ITEM(first.ptr(), 0);
  if (!PyUnicode_Check(text.ptr())) return {};
  std::optional<SignatureText> parsed = parse_signature(nb::borrow<nb::str>(text).c_str());
  if (!parsed) return {};
  const std::vector<ParamText>* params = &parsed->params;
  nb::handle defaults = PyTuple_GET_ITEM(first.ptr(), 2);

  static constinit rt::py::Once inspect{[] { return import("inspect"); }};
  nb::object parameter = inspect.attr("Parameter");
  size_t positional_only = 0;  // parameters before a "/"
  for (size_t i = 0; i < params->size(); ++i)
    if ((*params)[i].name == "/") positional_only = i;
  nb::list list;
  bool keyword_only = false;
  for (size_t i = 0; i < params->size(); ++i) {
    const ParamText& p = (*params)[i];
    if (p.name == "/") continue;
    const char* kind = p.stars == 2 ? "VAR_KEYWORD"
                       : p.stars == 1 ? "VAR_POSITIONAL"
                       : keyword_only ? "KEYWORD_ONLY"
                       : i < positional_only ? "POSITIONAL_ONLY"
                                             : "POSITIONAL_OR_KEYWORD";
    if (p.stars == 1) keyword_only = true;
    if (p.name.empty()) continue;  // the bare "*"
    nb::object default_ = p.default_text.empty() ? parameter.attr("empty")
                                                 : default_value(p.default_text, defaults);
    list.append(parameter(nb::str(p.name.data(), p.name.size()), parameter.attr(kind),
                          nb::arg("default") = default_,
                          nb::arg("annotation") = annotation_of(p.annotation, parameter.attr("empty"))));
  }
  return inspect.attr("Signature")(
      list, nb::arg("return_annotation") =
                annotation_of(parsed->returns, inspect.attr("Signature").attr("empty")));
}

// __signature__: one given or assigned wins; one that stands for a __wrapped__ function
// has none, so inspect follows the wrapped one; otherwise read from the implementation.
PyObject* function_get_signature(PyObject* self, void*) {
  try {
    nb::object dict = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict.is_valid()) return nullptr;
    PyObject* given = PyDict_GetItemString(dict.ptr(), "__signature__");
    if (given) return Py_NewRef(given);
    nb::handle impl = reinterpret_cast<FunctionObject*>(self)->impl;
    if (impl && !PyDict_GetItemString(dict.ptr(), "__wrapped__")) {
      nb::object sig;
      try {
        sig = signature_of_nanobind(impl);
      } catch (nb::python_error& e) {
        // Parameter and Signature refuse what Python could not declare.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      }
      if (sig.is_valid()) {
        if (PyDict_SetItemString(dict.ptr(), "__signature__", sig.ptr()) < 0) return nullptr;
        return sig.release().ptr();
      }
    }
    PyErr_SetString(PyExc_AttributeError, "the signature of this function is not known");
    return nullptr;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) return -1;
  int rc = value ? PyDict_SetItemString(dict, "__signature__", value)
                 : PyDict_DelItemString(dict, "__signature__");
  Py_DECREF(dict);
  if (rc < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
  }
  return rc;
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "ravu_rt.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
  static constinit rt::py::Once type_object{[] {
    nb::object t = nb::steal(PyType_FromSpec(&function_spec));
    if (!t.is_valid()) throw nb::python_error();
    return t;
  }};
  PyTypeObject* type = type_object.as<PyTypeObject>();
  return type;
}

// --- arguments that do not fit -----------------------------------------------------

// The parameters of an inspect.Signature, with the storage of their names.
struct SignatureParams {
  std::vector<std::string> names;
  std::vector<Parameter> params;
};

SignatureParams params_of(nb::handle sig) {
  SignatureParams out;
  std::vector<std::pair<int, bool>> shapes;
  nb::object empty = sig.attr("empty");
  for (nb::handle p : sig.attr("parameters").attr("values")()) {
    out.names.push_back(nb::cast<std::string>(nb::object(p.attr("name"))));
    shapes.emplace_back(nb::cast<int>(nb::object(p.attr("kind"))), !nb::object(p.attr("default")).is(empty));
  }
  for (size_t i = 0; i < shapes.size(); ++i)
    out.params.push_back({out.names[i], static_cast<Parameter::Kind>(shapes[i].first), shapes[i].second});
  return out;
}

std::vector<std::string_view> keyword_names(PyObject* kwnames) {
  std::vector<std::string_view> out;
  Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n; ++k) out.push_back(nb::cast<std::string_view>(nb::handle(PyTuple_GET_ITEM(kwnames, k))));
  return out;
}

bool is_nanobind_callable(PyObject* obj) {
  const char* type = Py_TYPE(obj)->tp_name;
  return std::strcmp(type, "nanobind.nb_func") == 0 || std::strcmp(type, "nanobind.nb_method") == 0;
}

void restore_error(PyObject* error) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error,
                PyException_GetTraceback(error));
#endif
}

// nanobind refuses arguments that match none of its overloads with a message listing
// every overload's signature. When the refusal is this function's own and the arguments
// do not fit its signature, the call fails instead as a Python function would say it.
// Arguments that fit (a value of a type the implementation cannot take) keep
// nanobind's message, as does any failure while finding the words.
void reword_refusal(PyObject* self, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!is_nanobind_callable(f->impl)) return;
  PyObject* error = fetch_error();
  std::string message;
  try {
    std::string text = rt::py::str(error);
    std::string name = nb::cast<std::string>(nb::str(nb::handle(f->impl).attr("__name__")));
    if (text.starts_with(name + "(): incompatible function arguments")) {
      nb::object sig = nb::steal(PyObject_GetAttrString(self, "__signature__"));
      nb::object qualname = nb::steal(PyObject_GetAttrString(self, "__qualname__"));
      if (!sig.is_valid() || !qualname.is_valid()) throw nb::python_error();
      SignatureParams params = params_of(sig);
      message = misfit(params.params, rt::py::str(qualname), static_cast<size_t>(PyVectorcall_NARGS(nargsf)),
                       keyword_names(kwnames))
                    .message;
    }
  } catch (nb::python_error&) {
    message.clear();  // the error of the search itself is dropped with it
  } catch (const std::exception&) {
    message.clear();
  }
  if (message.empty()) {
    restore_error(error);
    return;
  }
  Py_DECREF(error);
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace

nb::object make_function(nb::object impl, const FunctionSpec& spec) {
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw nb::python_error();
  f->vectorcall = function_vectorcall;
  f->impl = impl.release().ptr();
  f->dict = PyDict_New();
  f->weakrefs = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  nb::object out = nb::steal(reinterpret_cast<PyObject*>(f));
  if (!f->dict) throw nb::python_error();
  nb::dict d = nb::borrow<nb::dict>(f->dict);
  d["__name__"] = nb::str(spec.name.data(), spec.name.size());
  std::string_view qualname = spec.qualname.empty() ? spec.name : spec.qualname;
  d["__qualname__"] = nb::str(qualname.data(), qualname.size());
  d["__module__"] = nb::str(spec.module.data(), spec.module.size());
  d["__doc__"] = spec.doc ? nb::object(nb::str(spec.doc)) : nb::object(nb::none());
  if (spec.signature.is_valid()) d["__signature__"] = spec.signature;
  return out;
}

void check_call(nb::handle signature, std::string_view qualname, nb::handle args, nb::handle kwargs) {
  nb::object names = kwargs.is_valid() && !kwargs.is_none() ? nb::object(nb::tuple(nb::list(kwargs)))
                                                            : nb::object(nb::tuple());
  SignatureParams params = params_of(signature);
  std::string message = misfit(params.params, qualname, nb::len(args), keyword_names(names.ptr())).message;
  if (!message.empty()) raise_type_error(message);
}

nb::object default_text(const char* text) { return make_default_text(nb::str(text)); }

nb::handle function_type_object() { return reinterpret_cast<PyObject*>(function_type()); }

void mark_coroutine_function(nb::handle fn) {
  static constinit Once mark{
      [] { return nb::getattr(import("inspect"), "markcoroutinefunction", nb::none()); }};
  if (!mark.get().is_none()) {
    mark(fn);
    return;
  }
  // Before 3.12: a function-like object with a coroutine code object is one to inspect,
  // and so to asyncio, which asks inspect first (its own marker would import asyncio
  // with the package).
  static constinit Once code{[] {
    nb::object empty = nb::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<ravu>", "<coroutine>", 0)));
    if (!empty.is_valid()) throw nb::python_error();
    long flags = nb::cast<long>(empty.attr("co_flags")) | CO_COROUTINE;
    return empty.attr("replace")(nb::arg("co_flags") = flags);
  }};
  nb::setattr(fn, "__code__", *code);
  nb::setattr(fn, "__defaults__", nb::none());
  nb::setattr(fn, "__kwdefaults__", nb::none());
}

bool is_coroutine_function(nb::handle fn) {
  static constinit Once check{[] { return lookup("inspect.iscoroutinefunction"); }};
  if (PyObject_IsTrue(check(fn).ptr()) == 1) return true;
  // No object bears asyncio's marker before asyncio is loaded.
  nb::object coroutines = nb::steal(PyImport_GetModule(nb::str("asyncio.coroutines").ptr()));
  if (!coroutines.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object marker = nb::getattr(coroutines, "_is_coroutine", nb::none());
  if (marker.is_none()) return false;
  nb::object own = nb::getattr(fn, "_is_coroutine", nb::none());
  return own.ptr() == marker.ptr();
}

nb::object make_signature(std::initializer_list<std::string_view> params) {
  static constinit rt::py::Once inspect{[] { return import("inspect"); }};
  nb::object parameter = inspect.attr("Parameter");
  nb::list list;
  bool keyword_only = false;
  for (std::string_view p : params) {
    if (p == "*") {
      keyword_only = true;
      continue;
    }
    nb::object kind;
    nb::object default_ = parameter.attr("empty");
    std::string name(p);
    if (name.starts_with("**")) {
      kind = parameter.attr("VAR_KEYWORD");
      name = name.substr(2);
    } else if (name.starts_with("*")) {
      kind = parameter.attr("VAR_POSITIONAL");
      name = name.substr(1);
      keyword_only = true;
    } else {
      if (name.ends_with("=")) {
        name.pop_back();
        default_ = nb::none();
      }
      kind = keyword_only ? parameter.attr("KEYWORD_ONLY")
                          : parameter.attr("POSITIONAL_OR_KEYWORD");
    }
    list.append(parameter(nb::str(name.c_str()), kind, nb::arg("default") = default_));
  }
  return inspect.attr("Signature")(list);
}

nb::dict join_kwargs(nb::handle first, nb::handle second, std::string_view callee) {
  nb::dict joined;
  joined.update(first);
  nb::dict entries;
  if (PyDict_Check(second.ptr()))
    entries = nb::borrow<nb::dict>(second);
  else
    entries.update(second);
  for (auto [k, v] : entries) {
    if (joined.contains(k)) raise_repeated_keyword(callee, k);
    joined[k] = v;
  }
  return joined;
}

}  // namespace rt::py
