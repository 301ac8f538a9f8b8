// The lifecycle methods of the clients over ApiClient, bound alike: `is_closed()`, the
// closing coroutine, `async with` (entering gives the client, leaving closes it) and the
// repr "<Class base_url='...'>", which never shows the URL's user information or query.
// Each client takes those that the library it stands for has; the client class `T`
// keeps its ApiClient in `api`.
#pragma once

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "inference/_providers/api_client.h"
#include "rt/base/url.h"
#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::providers {

template <class T>
struct Lifecycle {
  std::string qualname;                 // "module.Class.", the start of the coroutines' names
  const char* close = "close";          // the closing coroutine's name
  const char* close_doc = "Closes the client's own connections.";
  bool is_closed = true;
  bool context = true;                  // __aenter__ and __aexit__
  const char* repr = nullptr;           // the repr's class name; none keeps nanobind's repr
  std::string (*shown_url)(const T&) = nullptr;  // the repr's URL; else the API's base URL
};

namespace lifecycle_detail {

// Closing is awaited, so its `self` is checked here rather than by nanobind.
template <class T>
rt::coro::Task<nb::object> close(nb::object self) {
  if (!nb::isinstance<T>(self) || !nb::inst_ready(self)) {
    std::string name = nb::cast<std::string>(nb::type_name(nb::type<T>()));
    rt::py::raise_type_error("expected an initialised " + name + ", not " + Py_TYPE(self.ptr())->tp_name);
  }
  nb::inst_ptr<T>(self)->api->close();
  co_return nb::none();
}

inline rt::coro::Task<nb::object> enter(nb::object self) { co_return self; }

}  // namespace lifecycle_detail

template <class T>
void bind_lifecycle(nb::class_<T>& cls, const Lifecycle<T>& how) {
  if (how.is_closed) cls.def("is_closed", [](const T& c) { return c.api->closed(); });
  auto* close = &lifecycle_detail::close<T>;
  cls.def(how.close, rt::coro::async_fn(how.qualname + how.close, close), how.close_doc);
  if (how.context) {
    cls.def("__aenter__", rt::coro::async_fn(how.qualname + "__aenter__", &lifecycle_detail::enter));
    cls.def("__aexit__", [close, q = how.qualname + "__aexit__"](nb::object self, nb::args) {
      return rt::coro::to_python(close(std::move(self)), q);
    });
  }
  if (how.repr)
    cls.def("__repr__", [name = std::string(how.repr), url = how.shown_url](const T& c) {
      std::string shown = rt::base::strip_url_secrets(url ? url(c) : c.api->settings().base_url);
      return "<" + name + " base_url=" + rt::py::quoted(shown) + ">";
    });
}

}  // namespace inference::providers
