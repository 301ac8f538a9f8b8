/*
 * Steps Python asynchronous iterators from C++ tasks, turning StopAsyncIteration into an invalid
 * object.
 */
#include "rt/coro/async_iter.h"

#include <exception>

namespace rt::coro {

nb::object aiter(nb::handle iterable) { return iterable.attr("__aiter__")(); }

namespace {

// `iterator.__anext__()`, through the type's slot when it has one.
nb::object start_next(nb::handle iterator) {
  PyTypeObject* type = Py_TYPE(iterator.ptr());
  if (!type->tp_as_async || !type->tp_as_async->am_anext) return iterator.attr("__anext__")();
  PyObject* step = type->tp_as_async->am_anext(iterator.ptr());
  // A null result means the slot has already set the Python error, which python_error picks up.
  if (!step) throw nb::python_error();
  return nb::steal(step);
}

}  // namespace

void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw nb::python_error();
}

Task<nb::object> anext(nb::object iterator) {
  nb::object item;
  std::exception_ptr failure;
  try {
    nb::object step = start_next(iterator);
    item = co_await await_py(std::move(step));
  } catch (nb::python_error& e) {
    // At the end of the stream item stays invalid, which callers read as the end. Other errors are
    // kept and rethrown once the handler is left.
    if (!e.matches(PyExc_StopAsyncIteration)) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return item;
}

}  // namespace rt::coro
