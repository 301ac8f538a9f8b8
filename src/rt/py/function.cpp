#include "rt/py/function.h"

#include <structmember.h>

#include <string>

namespace rt::py {
namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;
  PyObject* dict;
  PyObject* weakrefs;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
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
  Py_TYPE(self)->tp_free(self);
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

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&function_spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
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

nb::handle function_type_object() { return reinterpret_cast<PyObject*>(function_type()); }

bool is_function(nb::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

nb::object make_signature(std::initializer_list<std::string_view> params) {
  static Immortal inspect = import("inspect");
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

}  // namespace rt::py
