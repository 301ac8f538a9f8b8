// Argument checks the provider clients share, worded as the providers' own libraries
// word them.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inference/_providers/provider_errors.h"
#include "rt/coro/async_iter.h"
#include "rt/py/object.h"

namespace inference::providers {

// Ends an asynchronous iteration (`__anext__`).
using rt::coro::stop_async_iteration;

// The TypeError of a keyword a client method does not take; the error names the method
// and the keyword, so that an invoker reports the caller's argument, not a failure of ours.
[[noreturn]] inline void unexpected_keyword(std::string_view qualname, nb::handle key) {
  exceptions::providers::raise_unexpected_argument(qualname, key);
}

// The refusal of an OpenAI call without a keyword it requires, in the words its callers
// already match.
[[noreturn]] inline void missing_keyword(std::string_view qualname, std::string_view name) {
  rt::py::raise_type_error(std::string(qualname) + "() missing required keyword argument: '" + std::string(name) +
                           "'");
}

inline void no_positional(const char* qualname, const nb::args& args, Py_ssize_t allowed = 0) {
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n <= allowed) return;
  rt::py::raise_type_error(std::string(qualname) + "() takes " + std::to_string(allowed) +
                           " positional arguments but " + std::to_string(n) + " were given");
}

// A text argument that may be None (or absent): nothing then.
inline std::optional<std::string> optional_text_argument(nb::handle v, const char* name) {
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return rt::py::text_argument(v, name);
}

// The environment variable `name`, or nothing when it is not set.
inline std::optional<std::string> env_text(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// The same, an empty value counting as not set.
inline std::optional<std::string> env_nonempty(const char* name) {
  if (const char* v = std::getenv(name); v && *v) return std::string(v);
  return std::nullopt;
}

// A text argument, or the environment variable `var` when it is None or absent.
inline std::optional<std::string> text_or_env(nb::handle v, const char* name, const char* var) {
  if (v.is_valid() && !v.is_none()) return rt::py::text_argument(v, name);
  return env_text(var);
}

// One keyword argument into its slot among `slots` (name, slot); false when none has
// its name.
inline bool take_keyword(std::string_view key, nb::handle value,
                         std::initializer_list<std::pair<std::string_view, nb::handle*>> slots) {
  for (auto [name, slot] : slots)
    if (key == name) {
      *slot = value;
      return true;
    }
  return false;
}

// The keyword arguments of a constructor into their slots; any other keyword raises the
// TypeError `qualname` would.
inline void read_keywords(nb::handle kwargs, const char* qualname,
                          std::initializer_list<std::pair<std::string_view, nb::handle*>> slots) {
  if (!kwargs.is_valid()) return;
  for (auto [k, v] : nb::borrow<nb::dict>(kwargs))
    if (!take_keyword(nb::cast<std::string_view>(k), v, slots)) unexpected_keyword(qualname, k);
}

// `kwargs[name]`, removed from it, or an invalid handle.
inline nb::object take(nb::dict& kwargs, const char* name) {
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
  if (!v) return nb::object();
  nb::object value = nb::borrow(v);
  PyDict_DelItemString(kwargs.ptr(), name);
  return value;
}

}  // namespace inference::providers
