#include "rt/http/awaitable.h"

#include "rt/py/gc.h"

namespace rt::http {

FutureCoroutine::~FutureCoroutine() {
  if (!future_.is_valid() || awaited_) return;
  try {
    if (!nb::cast<bool>(future_.attr("done")())) future_.attr("cancel")();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("cancelling an HTTP request that was never awaited");
  }
}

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

void FutureCoroutine::clear() {
  start_ = nullptr;
  owner_.reset();
  future_.reset();
  iter_.reset();
}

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
  rt::py::lookup("collections.abc.Coroutine").attr("register")(cls);
}

}  // namespace rt::http
