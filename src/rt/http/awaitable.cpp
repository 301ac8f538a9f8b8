/*
 * Gives Python code two things to await: a C-level object that already holds its result, and a
 * wrapper that drives an asyncio future through the coroutine protocol. The first finishes on its
 * first step without suspending. The second makes its future on first use if it was given a start
 * function, takes one iterator from it, and passes sends and throws on to that iterator.
 * Cancelling goes to the future itself, which is how the work behind it learns to stop.
 */
#include "rt/http/awaitable.h"

#include "rt/py/gc.h"

#include <utility>

namespace rt::http {
namespace {

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;
  // Whether `value` is an exception instance to raise rather than a result to return.
  bool error;
};

ReadyObject* as_ready(PyObject* self) { return reinterpret_cast<ReadyObject*>(self); }

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

// Hands out the value once; awaiting it again gives None, as a finished future would not.
PySendResult ready_send(PyObject* self, PyObject*, PyObject** out) {
  ReadyObject* r = as_ready(self);
  // The object's reference moves to the local, which then goes to the caller or is released after
  // raising.
  PyObject* value = r->value ? r->value : Py_NewRef(Py_None);
  r->value = nullptr;
  if (r->error) {
    // Cleared along with the value, so that a second send returns None instead of raising it.
    r->error = false;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    Py_DECREF(value);
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = value;
  // Finishing with a return, not a yield, lets the awaiting task go on without a turn of the loop.
  return PYGEN_RETURN;
}

// The iterator form of ready_send, for callers that step with next(): the result travels inside
// StopIteration.
PyObject* ready_next(PyObject* self) {
  PyObject* out;
  if (ready_send(self, Py_None, &out) == PYGEN_ERROR) return nullptr;
  if (out == Py_None) {
    Py_DECREF(out);
    return nullptr;  // StopIteration(None)
  }
  // The instance is built here because PyErr_SetObject would unpack a tuple result into separate
  // constructor arguments.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
  Py_DECREF(out);
  if (stop) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PyObject* ready_send_method(PyObject* self, PyObject* arg) {
  (void)arg;
  return ready_next(self);
}

PyObject* ready_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // There is no frame that could catch the exception, so the held value is dropped and the
  // exception goes straight back to the caller.
  Py_CLEAR(as_ready(self)->value);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  PyObject* exc = args[0];
  if (PyExceptionInstance_Check(exc))
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  else
    PyErr_SetObject(exc, nargs > 1 ? args[1] : nullptr);
  return nullptr;
}

PyObject* ready_close(PyObject* self, PyObject*) {
  Py_CLEAR(as_ready(self)->value);
  Py_RETURN_NONE;
}

// Each instance of a heap type holds a reference to its type: the type is read before the memory
// goes and released last.
void ready_dealloc(PyObject* self) {
  Py_CLEAR(as_ready(self)->value);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef ready_methods[] = {
    {"send", ready_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(ready_throw)), METH_FASTCALL, nullptr},
    {"close", ready_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(ready_await)},
    {Py_am_send, reinterpret_cast<void*>(ready_send)},
    {Py_tp_iter, reinterpret_cast<void*>(ready_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_tp_methods, ready_methods},
    {0, nullptr},
};

// Python code cannot instantiate the type, so make_ready is the one place that fills in the
// fields.
PyType_Spec ready_spec = {"ravu_rt.ready", sizeof(ReadyObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ready_slots};

nb::object make_ready(nb::object value, bool error) {
  // constinit keeps the type from being built while statics initialise, when no interpreter may be
  // running yet.
  static constinit rt::py::Once type_object{[] {
    nb::object t = nb::steal(PyType_FromSpec(&ready_spec));
    if (!t.is_valid()) throw nb::python_error();
    return t;
  }};
  PyTypeObject* type = type_object.as<PyTypeObject>();
  ReadyObject* r = PyObject_New(ReadyObject, type);
  if (!r) throw nb::python_error();
  // PyObject_New sets up only the object header, so both fields must be written before anyone sees
  // the object.
  r->value = value.release().ptr();
  r->error = error;
  return nb::steal(reinterpret_cast<PyObject*>(r));
}

}  // namespace


nb::object ready(nb::object value) { return make_ready(std::move(value), false); }
nb::object ready_error(nb::object error) { return make_ready(std::move(error), true); }

// With no future made, nothing was started and nothing needs cancelling. A Python error cannot
// leave a destructor, so it is reported as unraisable.
FutureCoroutine::~FutureCoroutine() {
  if (!future_.is_valid() || awaited_) return;
  try {
    if (!nb::cast<bool>(future_.attr("done")())) future_.attr("cancel")();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("cancelling an HTTP request that was never awaited");
  }
}

// Calls `start_` at most once with success. If it throws, `start_` and `owner_` are still in place
// and a later call can try again; after clear() both are gone and this throws.
nb::object FutureCoroutine::future() {
  if (!future_.is_valid()) {
    if (!start_) throw std::runtime_error("This awaitable was cleared");
    future_ = start_(owner_);
    start_ = nullptr;
    owner_.reset();
  }
  return future_;
}

int FutureCoroutine::traverse(visitproc visit, void* arg) const {
  Py_VISIT(owner_.ptr());
  Py_VISIT(future_.ptr());
  Py_VISIT(iter_.ptr());
  return 0;
}

// Breaks reference cycles for the GC without cancelling: with `future_` gone, the destructor finds
// nothing to do.
void FutureCoroutine::clear() {
  start_ = nullptr;
  owner_.reset();
  future_.reset();
  iter_.reset();
}

// One iterator is kept so that successive sends and throws step the same await; making it also
// sets `awaited_`, which turns off the destructor's cancel.
nb::object FutureCoroutine::iter() {
  if (!iter_.is_valid()) iter_ = await_();
  return iter_;
}

nb::object FutureCoroutine::send(nb::handle value) { return iter().attr("send")(value); }

nb::object FutureCoroutine::throw_(nb::args args) {
  // A Task throws into the coroutine it drives when cancelled: the transfer stops too.
  future().attr("cancel")();
  return iter().attr("throw")(*args);
}

void FutureCoroutine::close() {
  // Looks at the field rather than calling future(), which would start the work only to cancel it.
  if (!future_.is_valid()) return;
  future_.attr("cancel")();
  if (iter_.is_valid()) iter_.attr("close")();
}

void FutureCoroutine::bind(nb::module_& m) {
  nb::class_<FutureCoroutine> cls(m, "FutureCoroutine",
                                  "The pending result of a transport call; await it.",
                                  nb::type_slots(rt::py::gc_slots<FutureCoroutine>));
  cls.def("__await__", &FutureCoroutine::await_)
      .def("send", &FutureCoroutine::send, nb::arg("value").none())
      .def("throw", &FutureCoroutine::throw_)
      .def("close", &FutureCoroutine::close);
  // asyncio accepts a non-native coroutine by an isinstance check against this class.
  rt::py::lookup("collections.abc.Coroutine").attr("register")(cls);
}

}  // namespace rt::http
