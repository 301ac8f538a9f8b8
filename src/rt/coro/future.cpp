/*
 * Creates a subclass of asyncio.Future at run time whose instances carry an Extra block behind
 * asyncio's own state, and lets C++ make and settle such futures. The overriding methods look
 * after the kept callback and the cancel hook in that block, then pass the real state change to
 * asyncio's own methods through call_base. The kept callback leaves the block by being scheduled,
 * called directly, removed or cleared. future_type() supplies the class, the block's offset and
 * asyncio's methods, so extra() and call_base both depend on it.
 */
#include "rt/coro/future.h"

#include <utility>

#include "rt/coro/signal.h"

namespace rt::coro {
namespace {

// What a future of ours holds besides asyncio's own state.
struct Extra {
  PyObject* callback;   // the first done-callback, kept aside until the future is done
  PyObject* context;    // and the context it runs in
  // Owned, null when unset. future_cancel takes it out to call it, and resolve drops it.
  PyObject* on_cancel;
  bool first_added;     // later callbacks go to asyncio's list
};

// Indexes FutureType::methods. The order must match the names array in future_type(), and
// kBaseCount must stay last because it sizes the table and bounds the loop that fills it.
enum Base { kAdd, kRemove, kCancel, kSetResult, kSetException, kDone, kGetLoop, kBaseCount };

struct FutureType {
  PyTypeObject* base = nullptr;
  PyTypeObject* type = nullptr;
  Py_ssize_t extra = 0;  // offset of Extra
  // Looked up on the base class, so they are unbound and calling them does not come back into the
  // overrides below.
  PyObject* methods[kBaseCount] = {};  // asyncio.Future's own
};

FutureType& future_type();

// Only valid for an instance of our own type: on any other object the offset would point at
// unrelated memory. Entry points that take arbitrary handles check the type first.
Extra* extra(PyObject* self) {
  return reinterpret_cast<Extra*>(reinterpret_cast<char*>(self) + future_type().extra);
}

// Calls asyncio's own method with self put in front. Keyword values follow the positional ones in
// args, as in vectorcall: add_done_callback(cb, context=c) has nargs 1 and n 2, fills three slots
// of all, and passes 2 as the positional count. Returns a new reference, or null with an error
// set.
PyObject* call_base(Base m, PyObject* self, PyObject* const* args = nullptr, size_t nargs = 0,
                    PyObject* kwnames = nullptr) {
  PyObject* all[4];
  all[0] = self;
  size_t n = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  if (n > 3) {
    PyErr_SetString(PyExc_TypeError, "too many arguments");
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) all[i + 1] = args[i];
  return PyObject_Vectorcall(future_type().methods[m], all, nargs + 1, kwnames);
}

// 1 when done, 0 when pending, -1 on error.
int done(PyObject* self) {
  PyObject* r = call_base(kDone, self);
  if (!r) return -1;
  int is_done = r == Py_True;
  Py_DECREF(r);
  return is_done;
}

// Schedules the first callback, as asyncio schedules its own.
int schedule_first(PyObject* self) {
  Extra* x = extra(self);
  // Both fields are emptied before any Python code runs, so a re-entrant call finds nothing left
  // to schedule.
  PyObject* cb = std::exchange(x->callback, nullptr);
  PyObject* context = std::exchange(x->context, nullptr);
  if (!cb) return 0;
  int rc = -1;
  if (PyObject* loop = call_base(kGetLoop, self)) {
    static constinit rt::py::Once call_soon{[] { return nb::str("call_soon"); }};
    static constinit rt::py::Once context_keyword{[] { return nb::make_tuple("context"); }};
    // The count of 3 below covers the loop, the callback and its argument self; the context is the
    // keyword value after them.
    PyObject* args[] = {loop, cb, self, context};
    PyObject* r = PyObject_VectorcallMethod(call_soon.ptr(), args,
                                            3 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_keyword.ptr());
    rc = r ? 0 : -1;
    Py_XDECREF(r);
    Py_DECREF(loop);
  }
  Py_DECREF(cb);
  Py_DECREF(context);
  return rc;
}

// 1 when no Task of `loop` is running, 0 when one is, -1 on error.
int no_running_task(PyObject* loop) {
  PyObject* task;
  if (rt::coro::current_task(loop, &task) < 0) return -1;
  return task == nullptr;
}

// Calls the first callback now, in its context, when no Task of the loop is running;
// schedules it otherwise. 0, or -1 with the error of the callback set.
int wake_first(PyObject* self) {
  Extra* x = extra(self);
  if (!x->callback) return 0;
  PyObject* loop = call_base(kGetLoop, self);
  if (!loop) return -1;
  int idle = no_running_task(loop);
  Py_DECREF(loop);
  if (idle < 0) return -1;
  // Entering fails if the context is already entered. The callback is still in its field at this
  // point, so schedule_first can pick it up.
  if (!idle || PyContext_Enter(x->context) != 0) {
    PyErr_Clear();  // the context is in use: scheduled like the others
    return schedule_first(self);
  }
  PyObject* cb = std::exchange(x->callback, nullptr);
  PyObject* context = std::exchange(x->context, nullptr);
  PyObject* r = PyObject_CallOneArg(cb, self);
  // A failed exit discards a successful result, so that its error is reported.
  if (PyContext_Exit(context) != 0 && r) {
    Py_CLEAR(r);
  }
  Py_DECREF(cb);
  Py_DECREF(context);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject* future_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  Extra* x = extra(self);
  if (!x->first_added && nargs == 1) {
    PyObject* context = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Any other keyword goes to asyncio's method, which decides whether to reject it; is_done is
    // set to 1 below to force that path.
    bool plain = nkw == 0 || (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "context") == 0);
    if (plain && nkw == 1 && args[1] != Py_None) context = Py_NewRef(args[1]);
    int is_done = plain ? done(self) : 1;
    if (is_done < 0) {
      Py_XDECREF(context);
      return nullptr;
    }
    if (!is_done) {
      // The context is copied when the callback is added, not when it runs.
      if (!context && !(context = PyContext_CopyCurrent())) return nullptr;
      // Stays set after the callback is removed or scheduled, so a later callback cannot overtake
      // those already in asyncio's list.
      x->first_added = true;
      x->callback = Py_NewRef(args[0]);
      x->context = context;
      Py_RETURN_NONE;
    }
    Py_XDECREF(context);
  }
  return call_base(kAdd, self, args, static_cast<size_t>(nargs), kwnames);
}

// Counts matches in both places: a function added twice has one entry kept aside and one in
// asyncio's list, giving 1 + 1 = 2.
PyObject* future_remove_done_callback(PyObject* self, PyObject* fn) {
  Extra* x = extra(self);
  long removed = 0;
  if (x->callback) {
    int same = PyObject_RichCompareBool(x->callback, fn, Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      Py_CLEAR(x->callback);
      Py_CLEAR(x->context);
      removed = 1;
    }
  }
  PyObject* args[] = {fn};
  PyObject* r = call_base(kRemove, self, args, 1);
  if (!r || !removed) return r;
  long rest = PyLong_AsLong(r);
  Py_DECREF(r);
  if (rest == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(rest + removed);
}

PyObject* future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  int is_done = done(self);
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_FALSE;
  // Queued before asyncio queues its own list, which keeps the order of adding. call_soon does not
  // run it here, so the future is already cancelled when it is called.
  if (schedule_first(self) < 0) return nullptr;
  PyObject* r = call_base(kCancel, self, args, static_cast<size_t>(nargs), kwnames);
  if (r == Py_True) {
    // Taken out first, so the hook runs at most once. If it raises, the caller gets that error
    // although the future stays cancelled.
    if (PyObject* on_cancel = std::exchange(extra(self)->on_cancel, nullptr)) {
      PyObject* done_r = PyObject_CallOneArg(on_cancel, self);
      Py_DECREF(on_cancel);
      if (!done_r) {
        Py_DECREF(r);
        return nullptr;
      }
      Py_DECREF(done_r);
    }
  }
  return r;
}

// Shared by both setters. The kept callback is scheduled ahead of asyncio's list, and only while
// the future is pending.
PyObject* settle_base(PyObject* self, PyObject* value, Base how) {
  int is_done = done(self);
  if (is_done < 0) return nullptr;
  if (!is_done && schedule_first(self) < 0) return nullptr;
  PyObject* args[] = {value};
  return call_base(how, self, args, 1);  // raises InvalidStateError when done
}

PyObject* future_set_result(PyObject* self, PyObject* value) { return settle_base(self, value, kSetResult); }
PyObject* future_set_exception(PyObject* self, PyObject* value) { return settle_base(self, value, kSetException); }

// May run twice on one object, from the collector and then from dealloc; Py_CLEAR leaves nulls
// behind.
void clear_extra(PyObject* self) {
  Extra* x = extra(self);
  Py_CLEAR(x->callback);
  Py_CLEAR(x->context);
  Py_CLEAR(x->on_cancel);
}

int future_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Extra* x = extra(self);
  Py_VISIT(x->callback);
  Py_VISIT(x->context);
  Py_VISIT(x->on_cancel);
  return future_type().base->tp_traverse(self, visit, arg);
}

int future_clear(PyObject* self) {
  clear_extra(self);
  return future_type().base->tp_clear(self);
}

void future_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // asyncio's finalizer (it logs an exception nobody retrieved) runs for subclasses
  // from their own dealloc.
  if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  // Untracked before the fields are released, so a collection triggered by those releases does not
  // traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  clear_extra(self);
  // Frees the memory that holds Extra as well, so the block has to be cleared before this.
  future_type().base->tp_dealloc(self);
  Py_DECREF(type);
}

PyMethodDef future_methods[] = {
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(future_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"remove_done_callback", future_remove_done_callback, METH_O, nullptr},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(future_cancel)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"set_result", future_set_result, METH_O, nullptr},
    {"set_exception", future_set_exception, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(future_clear)},
    {Py_tp_methods, future_methods},
    {0, nullptr},
};

FutureType& future_type() {
  static constinit rt::py::OnceValue<FutureType> t{[] {
    auto* t = new FutureType;
    nb::object base = rt::py::lookup("asyncio.Future");
    t->base = reinterpret_cast<PyTypeObject*>(base.ptr());
    static const char* names[] = {"add_done_callback", "remove_done_callback", "cancel",
                                  "set_result", "set_exception", "done", "get_loop"};
    for (int i = 0; i < kBaseCount; ++i) t->methods[i] = nb::object(base.attr(names[i])).release().ptr();
    constexpr Py_ssize_t align = alignof(Extra);
    // Rounds the base size up to Extra's alignment: with a size of 100 and an alignment of 8, (100
    // + 7) / 8 * 8 = 104.
    t->extra = (t->base->tp_basicsize + align - 1) / align * align;
    static PyType_Spec shape = {"ravu_rt.Future", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                               future_slots};
    // Filled in here because the base size is known only at run time.
    shape.basicsize = static_cast<int>(t->extra + static_cast<Py_ssize_t>(sizeof(Extra)));
    PyObject* type = PyType_FromSpecWithBases(&shape, base.ptr());
    if (!type) throw nb::python_error();
    t->type = reinterpret_cast<PyTypeObject*>(type);
    base.release();  // kept with the type
    return t;
  }};
  return *t;
}

}  // namespace

namespace future {

nb::object make(nb::handle loop) {
  static constinit rt::py::Once loop_keyword{[] { return nb::make_tuple("loop"); }};
  PyObject* args[] = {loop.ptr()};
  // No positional arguments: the loop goes by keyword. The type's allocator zeroes the object, so
  // Extra starts with null pointers and first_added false.
  PyObject* f = PyObject_Vectorcall(reinterpret_cast<PyObject*>(future_type().type), args, 0,
                                    loop_keyword.ptr());
  if (!f) throw nb::python_error();
  return nb::steal(f);
}

void set_on_cancel(nb::handle f, nb::handle on_cancel) {
  // Other kinds of future have no Extra block, so the hook is silently ignored for them.
  if (Py_TYPE(f.ptr()) != future_type().type) return;
  Extra* x = extra(f.ptr());
  Py_XSETREF(x->on_cancel, on_cancel.is_valid() && !on_cancel.is_none() ? Py_NewRef(on_cancel.ptr()) : nullptr);
}

bool done(nb::handle f) {
  if (is_waiter(f)) return !waiting(f);
  static constinit rt::py::Once name{[] { return nb::str("done"); }};
  // Our own type skips the attribute lookup; other objects are asked through their done method.
  PyObject* r = Py_TYPE(f.ptr()) == future_type().type ? call_base(kDone, f.ptr())
                                                        : PyObject_CallMethodNoArgs(f.ptr(), name.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  // Only the address is compared, so the released reference does not matter.
  return r == Py_True;
}

// For an object of another type the outputs are left unwritten; for ours with nothing kept they
// are set to null.
bool kept_callback(nb::handle f, PyObject** callback, PyObject** context) {
  if (Py_TYPE(f.ptr()) != future_type().type) return false;
  Extra* x = extra(f.ptr());
  *callback = x->callback;
  *context = x->context;
  return x->callback != nullptr;
}

void resolve(nb::handle f, nb::handle value, bool error, bool wake) {
  PyObject* self = f.ptr();
  if (is_waiter(f)) return rt::coro::settle(f, value, error, wake);
  if (Py_TYPE(self) != future_type().type) {
    f.attr(error ? "set_exception" : "set_result")(value);
    return;
  }
  // A settled future can no longer be cancelled, so the hook and whatever it refers to are
  // released now.
  Py_CLEAR(extra(self)->on_cancel);
  // Without wake, the kept callback must be queued before the call below queues the others.
  if (!wake && schedule_first(self) < 0) throw nb::python_error();
  PyObject* args[] = {value.ptr()};
  PyObject* r = call_base(error ? kSetException : kSetResult, self, args, 1);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  // Runs after the result is set, so the callback sees a finished future; an error thrown here
  // does not undo the result.
  if (wake && wake_first(self) < 0) throw nb::python_error();
}

}  // namespace future

}  // namespace rt::coro
