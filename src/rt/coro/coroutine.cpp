// The Python coroutine object that drives a C++ Task, and the delegation to Python
// awaitables. The whole contract with asyncio is `send`/`throw`/`close` (and the
// `am_send` slot the Task uses): a suspension is a Python awaitable being stepped for
// the innermost C++ frame, and what it yields goes to the caller as is; or a signal
// (signal.h), for which the Task is handed a future of the coroutine's own.
#include <cstddef>
#include <cstdint>
#include <new>

#include "rt/coro/error_object.h"
#include "rt/coro/future.h"
#include "rt/coro/loop.h"
#include "rt/coro/signal.h"
#include "rt/coro/task.h"

namespace rt::coro {
namespace detail {

// What the Python object knows of the frames it runs: the delegation or the signal the
// innermost frame is suspended on, and what that delegation yielded last and the driving
// Task was not handed yet.
struct Driver {
  Delegation* pending = nullptr;
  PyObject* yielded = nullptr;
  SignalWait* signal = nullptr;
};

}  // namespace detail

namespace {

using detail::Delegation;
using detail::Driver;
using Root = Task<nb::object>::Promise*;

// Finished: the frames ended while resumed by a signal; the Task's next step takes the
// result.
enum class State : std::uint8_t { Created, Suspended, Running, Finished, Done };

// While the frames wait on signals, the future the driving Task waits on, that Task and
// its loop.
struct Park {
  PyObject* future = nullptr;
  PyObject* task = nullptr;
  PyObject* loop = nullptr;
};

struct CoroObject {
  PyObject_HEAD
  Driver driver;
  Park park;
  Root root;
  PyObject* qualname;
  State state;
};

CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

using rt::py::fetch_error;

// Makes `exc` (stolen) the current exception, unchanged.
void restore_error(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

nb::handle future_type() {
  static constinit rt::py::Once type{[] { return rt::py::lookup("asyncio.Future"); }};
  return *type;
}

// The iterator `await obj` would step (new reference), or nullptr with an error set.
PyObject* awaitable_iter(PyObject* obj) {
  if (PyCoro_CheckExact(obj)) return Py_NewRef(obj);
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (!am || !am->am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  PyObject* it = am->am_await(obj);
  if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
    PyErr_Format(PyExc_TypeError, "__await__() returned %s of type '%.100s'",
                 PyCoro_CheckExact(it) ? "a coroutine" : "non-iterator", Py_TYPE(it)->tp_name);
    Py_CLEAR(it);
  }
  return it;
}

// Records how a step of `d` ended (PYGEN_RETURN or PYGEN_ERROR).
void settle(Delegation& d, PySendResult r, PyObject* out) {
  if (r == PYGEN_RETURN)
    d.value = nb::steal(out);
  else
    d.error = nb::steal(fetch_error());
}

// Throws `exc` in at the delegation as `yield from` does: a future is cancelled, a
// GeneratorExit closes the delegate, anything else goes to its `throw`.
PySendResult throw_into(Delegation& d, PyObject* exc, PyObject** out) {
  auto deliver = [&](PyObject* e) {
    d.error = nb::borrow(e);
    return PYGEN_ERROR;
  };
  if (d.future.is_valid()) {
    PyObject* r = PyObject_CallMethod(d.future.ptr(), "cancel", nullptr);
    if (!r) PyErr_WriteUnraisable(d.future.ptr());
    Py_XDECREF(r);
    return deliver(exc);
  }
  const bool closing = PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit);
  PyObject* method = PyObject_GetAttrString(d.iter.ptr(), closing ? "close" : "throw");
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      d.error = nb::steal(fetch_error());
      return PYGEN_ERROR;
    }
    PyErr_Clear();
    return deliver(exc);
  }
  PyObject* r = closing ? PyObject_CallNoArgs(method) : PyObject_CallOneArg(method, exc);
  Py_DECREF(method);
  if (closing) {
    if (!r) {
      d.error = nb::steal(fetch_error());
      return PYGEN_ERROR;
    }
    Py_DECREF(r);
    return deliver(exc);
  }
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    nb::object stop = nb::steal(fetch_error());
    d.value = stop.attr("value");
    return PYGEN_RETURN;
  }
  d.error = nb::steal(fetch_error());
  return PYGEN_ERROR;
}

// Sets the Python error for a failed Task, as a Python coroutine would raise it.
void raise_task_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      default: break;
    }
    PyErr_SetString(type, e.what());
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  // A StopIteration leaving a coroutine would read as its return (PEP 479).
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* stop = fetch_error();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* runtime = fetch_error();
    PyException_SetCause(runtime, Py_NewRef(stop));
    PyException_SetContext(runtime, stop);
    restore_error(runtime);
  }
}

void drop_park(CoroObject* self) {
  Py_CLEAR(self->park.future);
  Py_CLEAR(self->park.task);
  Py_CLEAR(self->park.loop);
}

// The frame is detached before it is destroyed: its destructors may run Python code,
// which must find the coroutine finished and must not reach the frame through traverse.
void drop_frame(CoroObject* self) {
  self->driver.pending = nullptr;
  self->driver.signal = nullptr;
  Py_CLEAR(self->driver.yielded);
  drop_park(self);
  self->state = State::Done;
  if (Root root = std::exchange(self->root, nullptr)) root->frame.destroy();
}

// Runs the frames from `h` until they suspend or end. A signal settled meanwhile by code
// they called resumes them again.
void run(CoroObject* self, std::coroutine_handle<> h) {
  self->state = State::Running;
  h.resume();
  while (detail::SignalWait* s = self->driver.signal) {
    if (!s->settled) break;
    self->driver.signal = nullptr;
    s->frame.resume();
  }
}

// The frames wait on a signal: the Task is handed the future it waits on meanwhile.
PySendResult park(CoroObject* self, PyObject** out) {
  static constinit rt::py::Once blocking{[] { return nb::str("_asyncio_future_blocking"); }};
  self->state = State::Suspended;
  drop_park(self);
  try {
    nb::object loop = running_loop();
    nb::object future = future::make(loop);
    if (PyObject_SetAttr(future.ptr(), blocking.ptr(), Py_True) < 0) throw nb::python_error();
    PyObject* task = nullptr;
    if (current_task(loop.ptr(), &task) < 0) throw nb::python_error();
    self->park.task = Py_XNewRef(task);
    self->park.loop = loop.release().ptr();
    self->park.future = Py_NewRef(future.ptr());
    *out = future.release().ptr();
    return PYGEN_NEXT;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "cannot wait for the loop here");
  }
  return PYGEN_ERROR;
}

// The frames need the driving Task again: the future it waits on is completed (with
// `wake`, its Task is woken at once when none runs).
void unpark(CoroObject* self, bool wake) {
  nb::object future = nb::steal(std::exchange(self->park.future, nullptr));
  drop_park(self);
  if (future.is_valid() && !future::done(future)) future::resolve(future, Py_None, false, wake);
}

// asyncio's record of the Task running on each loop: a dict up to Python 3.13, where
// its current_task is Python code on older versions; its current_task elsewhere.
nb::handle running_tasks() {
  static constinit rt::py::Once tasks{[] {
    nb::object asyncio_tasks = rt::py::lookup("asyncio.tasks");
    nb::object d = nb::getattr(asyncio_tasks, "_current_tasks", nb::none());
    return PyDict_CheckExact(d.ptr()) ? d : nb::object(asyncio_tasks.attr("current_task"));
  }};
  return *tasks;
}

// Makes `task` the one running on `loop` (`entering`), or no longer so, as a Task's step
// does; false with an error set.
bool switch_task(PyObject* loop, PyObject* task, bool entering) {
  nb::handle tasks = running_tasks();
  if (PyDict_CheckExact(tasks.ptr()))
    return (entering ? PyDict_SetItem(tasks.ptr(), loop, task) : PyDict_DelItem(tasks.ptr(), loop)) == 0;
  static constinit rt::py::Once enter{[] { return rt::py::lookup("asyncio.tasks._enter_task"); }};
  static constinit rt::py::Once leave{[] { return rt::py::lookup("asyncio.tasks._leave_task"); }};
  PyObject* args[] = {loop, task};
  PyObject* r = PyObject_Vectorcall((entering ? enter : leave).ptr(), args, 2, nullptr);
  Py_XDECREF(r);
  return r != nullptr;
}

// Resumes the frames waiting on a settled signal at once, as their Task would: in its
// context, as the loop's current task. False when they cannot be (the Task waits on
// something else, or another Task or the Task's context is in use).
bool resume_directly(CoroObject* self) {
  Park& park = self->park;
  PyObject *callback, *context;
  if (!park.task || !future::kept_callback(park.future, &callback, &context)) return false;
  PyObject* woken = PyCFunction_Check(callback) ? PyCFunction_GET_SELF(callback)
                    : PyMethod_Check(callback)  ? PyMethod_GET_SELF(callback)
                                                : nullptr;
  PyObject* running = nullptr;
  if (woken != park.task || current_task(park.loop, &running) < 0 || running) {
    PyErr_Clear();
    return false;
  }
  nb::object keep = nb::borrow(reinterpret_cast<PyObject*>(self));
  nb::object task = nb::borrow(park.task), loop = nb::borrow(park.loop), ctx = nb::borrow(context);
  if (PyContext_Enter(ctx.ptr()) < 0) {
    PyErr_Clear();
    return false;
  }
  if (!switch_task(loop.ptr(), task.ptr(), true)) {
    PyErr_Clear();
    PyContext_Exit(ctx.ptr());
    return false;
  }
  detail::SignalWait* s = std::exchange(self->driver.signal, nullptr);
  run(self, s->frame);
  if (!switch_task(loop.ptr(), task.ptr(), false)) PyErr_WriteUnraisable(task.ptr());
  if (PyContext_Exit(ctx.ptr()) < 0) PyErr_WriteUnraisable(ctx.ptr());
  if (self->driver.signal && !self->driver.pending) {
    self->state = State::Suspended;  // the Task goes on waiting
    return true;
  }
  self->state = self->driver.pending ? State::Suspended : State::Finished;
  unpark(self, true);
  return true;
}

// One step: resumes with `arg` sent in, or with `exc` (an exception instance) thrown
// in. PYGEN_NEXT hands out what was yielded, PYGEN_RETURN the result.
PySendResult step(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** out) {
  *out = nullptr;
  switch (self->state) {
    case State::Done:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::Created:
      if (exc) {
        drop_frame(self);
        restore_error(Py_NewRef(exc));
        return PYGEN_ERROR;
      }
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      run(self, self->root->frame);
      break;
    case State::Finished:
      drop_park(self);
      if (exc) {
        // Thrown in before the Task took the result: raised as at the last suspension.
        drop_frame(self);
        restore_error(Py_NewRef(exc));
        return PYGEN_ERROR;
      }
      break;
    case State::Suspended: {
      drop_park(self);  // the Task steps the coroutine: it waits on that future no more
      if (Delegation* pending = self->driver.pending) {
        Delegation& d = *pending;
        if (self->driver.yielded) {
          // Begun while the frames ran from a signal: the Task is handed what it yielded.
          if (!exc) {
            *out = std::exchange(self->driver.yielded, nullptr);
            return PYGEN_NEXT;
          }
          Py_CLEAR(self->driver.yielded);
        }
        self->state = State::Running;
        PySendResult r = exc ? throw_into(d, exc, out) : PyIter_Send(d.iter.ptr(), arg, out);
        if (r == PYGEN_NEXT) {
          self->state = State::Suspended;
          return r;
        }
        if (!exc) settle(d, r, *out);
        *out = nullptr;
        self->driver.pending = nullptr;
        run(self, d.waiter);
        break;
      }
      if (!self->driver.signal) {
        PyErr_SetString(PyExc_SystemError, "coroutine suspended on nothing");
        return PYGEN_ERROR;
      }
      detail::SignalWait& s = *self->driver.signal;
      if (exc) {
        if (s.armed) {
          s.armed = false;
          s.settler->disarm(true);
        }
        s.settled = true;
        s.value.reset();
        s.error = nb::borrow(exc);
      } else if (!s.settled) {
        return park(self, out);  // stepped before the signal was settled: wait again
      }
      self->driver.signal = nullptr;
      run(self, s.frame);
      break;
    }
  }
  if (self->driver.pending) {
    self->state = State::Suspended;
    *out = std::exchange(self->driver.yielded, nullptr);
    return PYGEN_NEXT;
  }
  if (self->driver.signal) return park(self, out);
  auto& promise = *self->root;
  PySendResult r = PYGEN_RETURN;
  if (promise.error) {
    // The frame goes first: destroying it may run Python code (the last reference to
    // an object it held), which must not find the failure already raised.
    std::exception_ptr error = std::exchange(promise.error, nullptr);
    drop_frame(self);
    raise_task_error(std::move(error));
    return PYGEN_ERROR;
  } else if (promise.value && promise.value->is_valid()) {
    *out = promise.value->release().ptr();
  } else {
    *out = Py_NewRef(Py_None);
  }
  drop_frame(self);
  return r;
}

// The result of a Python-level step: yielded value, or StopIteration carrying the result.
PyObject* step_result(PySendResult r, PyObject* out) {
  if (r != PYGEN_RETURN) return out;
  if (out == Py_None) {
    Py_DECREF(out);
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop);
    Py_XDECREF(stop);
  }
  return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return step(as_coro(self), arg, nullptr, out);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* out;
  PySendResult r = step(as_coro(self), Py_None, nullptr, &out);
  if (r == PYGEN_RETURN && out == Py_None) {
    Py_DECREF(out);  // StopIteration(None) needs no exception object
    return nullptr;
  }
  return step_result(r, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* out;
  PySendResult r = step(as_coro(self), arg, nullptr, &out);
  return step_result(r, out);
}

// throw(exc) as the Task calls it; the legacy throw(type[, value[, tb]]) too.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  nb::object exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = nb::borrow(typ);
  } else if (PyExceptionClass_Check(typ)) {
    if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
      exc = nb::borrow(val);
    } else {
      PyObject* made = val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val);
      if (!made) return nullptr;
      exc = nb::steal(made);
    }
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None && PyException_SetTraceback(exc.ptr(), tb) < 0) return nullptr;
  PyObject* out;
  PySendResult r = step(as_coro(self), Py_None, exc.ptr(), &out);
  return step_result(r, out);
}

PyObject* close_coro(CoroObject* self) {
  if (self->state == State::Created || self->state == State::Finished || self->state == State::Done) {
    drop_frame(self);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exit) return nullptr;
  PyObject* out;
  PySendResult r = step(self, Py_None, exit, &out);
  Py_DECREF(exit);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    // Nobody will step it again: unwind it now so its frames do not linger.
    drop_frame(self);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_coro(as_coro(self)); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// A coroutine dropped while suspended is closed, so its C++ frames unwind with
// GeneratorExit and the Python awaitables they hold are closed too. One dropped before
// it ever ran warns as Python's own coroutines do.
void coro_finalize(PyObject* self) {
  State state = as_coro(self)->state;
  if (state != State::Suspended && state != State::Created) return;
  PyObject* saved = fetch_error();
  if (state == State::Created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         as_coro(self)->qualname) < 0)
      PyErr_WriteUnraisable(self);
  } else {
    PyObject* r = close_coro(as_coro(self));
    if (!r) PyErr_WriteUnraisable(self);
    Py_XDECREF(r);
  }
  if (saved) restore_error(saved);
}

// The GC sees what the call was given (the parameters of every C++ frame from the
// outermost to the innermost) and what the innermost suspension holds (the awaited
// object and its iterator); objects held by C++ locals of the frames stay invisible.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->qualname);
  Py_VISIT(c->driver.yielded);
  if (Delegation* d = c->driver.pending) {
    Py_VISIT(d->iter.ptr());
    Py_VISIT(d->future.ptr());
  }
  if (detail::SignalWait* s = c->driver.signal) {
    Py_VISIT(s->value.ptr());
    Py_VISIT(s->error.ptr());
  }
  Py_VISIT(c->park.future);
  Py_VISIT(c->park.task);
  Py_VISIT(c->park.loop);
  return detail::visit_frames(c->root, visit, arg);
}

// Breaks a cycle by destroying the frames, which releases what they hold. A running
// coroutine is never garbage (its caller holds it), but is left alone all the same.
int coro_clear(PyObject* self) {
  if (as_coro(self)->state != State::Running) drop_frame(as_coro(self));
  return 0;
}

void coro_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  CoroObject* c = as_coro(self);
  if (c->state == State::Suspended || c->state == State::Created) {  // the finalizer has work
    PyObject_GC_Track(self);  // tracked while the finalizer runs, as generators are
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
  }
  drop_frame(c);
  Py_CLEAR(c->qualname);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_SETREF(as_coro(self)->qualname, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) {
  PyObject* qualname = as_coro(self)->qualname;
  Py_ssize_t n = PyUnicode_GetLength(qualname);
  Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, n, -1);
  if (dot < -1) return nullptr;
  return PyUnicode_Substring(qualname, dot + 1, n);
}

PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::Running);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> next yielded value or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coro_throw)), METH_FASTCALL,
     "throw(exc) -> raise exception in coroutine, return next yielded value or StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "ravu_rt.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

PyTypeObject* coro_type() {
  static constinit rt::py::Once type{[] {
    nb::object t = nb::steal(PyType_FromSpec(&coro_spec));
    if (!t.is_valid()) throw nb::python_error();
    rt::py::import("collections.abc").attr("Coroutine").attr("register")(t);
    return t;
  }};
  return type.as<PyTypeObject>();
}

nb::handle default_qualname() {
  static constinit rt::py::Once name{[] { return nb::str("task"); }};
  return *name;
}

}  // namespace

nb::object error_object(std::exception_ptr error) {
  raise_task_error(std::move(error));
  return nb::steal(fetch_error());
}

namespace detail {

std::coroutine_handle<> begin(PromiseBase& waiter, Delegation& d, nb::object awaitable) {
  Driver* driver = waiter.driver;
  if (!awaitable.is_valid()) {
    PyErr_SetString(PyExc_SystemError, "await_py() of a null object");
    d.error = nb::steal(fetch_error());
    return d.waiter;
  }
  if (Py_TYPE(awaitable.ptr()) == coro_type() && as_coro(awaitable.ptr())->state == State::Created) {
    CoroObject* other = as_coro(awaitable.ptr());
    d.adopted = Task<nb::object>(std::exchange(other->root, nullptr));
    other->state = State::Done;
    auto& promise = d.adopted.promise();
    promise.continuation = d.waiter;
    promise.link(waiter);
    return promise.frame;
  }
  PyObject* iter = awaitable_iter(awaitable.ptr());
  if (!iter) {
    d.error = nb::steal(fetch_error());
    return d.waiter;
  }
  d.iter = nb::steal(iter);
  if (PyObject_TypeCheck(awaitable.ptr(), reinterpret_cast<PyTypeObject*>(future_type().ptr())))
    d.future = nb::borrow(awaitable);
  PyObject* out;
  PySendResult r = PyIter_Send(iter, Py_None, &out);
  if (r == PYGEN_NEXT) {
    driver->pending = &d;
    driver->yielded = out;
    return std::noop_coroutine();
  }
  settle(d, r, out);
  return d.waiter;
}

void begin_signal(PromiseBase& waiter, SignalWait& w) {
  Driver* driver = waiter.driver;
  w.settler->arm(reinterpret_cast<PyObject*>(reinterpret_cast<char*>(driver) - offsetof(CoroObject, driver)));
  w.armed = true;
  driver->signal = &w;
}

void raise(nb::object& error) {
  restore_error(error.release().ptr());
  throw nb::python_error();
}

}  // namespace detail

nb::object to_python(Task<nb::object>&& task, nb::handle qualname) {
  if (!task) rt::py::raise_value_error("to_python() needs a task that was not given away");
  PyTypeObject* type = coro_type();
  CoroObject* self = PyObject_GC_New(CoroObject, type);
  if (!self) throw nb::python_error();
  new (&self->driver) Driver();
  new (&self->park) Park();
  self->root = task.release();
  self->qualname = Py_NewRef(qualname.is_valid() ? qualname.ptr() : default_qualname().ptr());
  self->state = State::Created;
  self->root->driver = &self->driver;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return nb::steal(reinterpret_cast<PyObject*>(self));
}

bool is_waiter(nb::handle h) noexcept { return Py_TYPE(h.ptr()) == coro_type(); }

bool waiting(nb::handle waiter) noexcept {
  detail::SignalWait* s = as_coro(waiter.ptr())->driver.signal;
  return s && !s->settled;
}

void settle(nb::handle waiter, nb::handle value, bool error, bool from_loop) {
  CoroObject* self = as_coro(waiter.ptr());
  detail::SignalWait* s = self->driver.signal;
  if (!s || s->settled) return;
  s->armed = false;
  s->settled = true;
  (error ? s->error : s->value) = nb::borrow(value);
  // Running: the frames take it once they suspend. Not parked: the next step takes it.
  if (self->state != State::Suspended || !self->park.future) return;
  if (from_loop && resume_directly(self)) return;
  unpark(self, from_loop);
}

int current_task(PyObject* loop, PyObject** task) {
  nb::handle tasks = running_tasks();
  *task = nullptr;
  if (PyDict_CheckExact(tasks.ptr())) {
    *task = PyDict_GetItemWithError(tasks.ptr(), loop);
    return *task || !PyErr_Occurred() ? 0 : -1;
  }
  PyObject* r = PyObject_CallOneArg(tasks.ptr(), loop);
  if (!r) return -1;
  if (r != Py_None) *task = r;
  Py_DECREF(r);  // the loop keeps its running Task
  return 0;
}

nb::object to_python(Task<nb::object>&& task, std::string_view qualname) {
  return to_python(std::move(task), nb::str(qualname.data(), qualname.size()));
}

}  // namespace rt::coro
