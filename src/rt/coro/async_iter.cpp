#include "rt/coro/async_iter.h"

#include <exception>

namespace rt::coro {

nb::object aiter(nb::handle iterable) { return iterable.attr("__aiter__")(); }

Task<nb::object> anext(nb::object iterator) {
  nb::object item;
  std::exception_ptr failure;
  try {
    nb::object step = iterator.attr("__anext__")();
    item = co_await await_py(std::move(step));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_StopAsyncIteration)) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return item;
}

}  // namespace rt::coro
