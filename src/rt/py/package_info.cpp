#include "rt/py/package_info.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rt/py/function.h"

namespace rt::py {
namespace {

bool is_nanobind_function(nb::handle value) {
  return std::strcmp(Py_TYPE(value.ptr())->tp_name, "nanobind.nb_func") == 0;
}

// The Function standing for the nanobind function `fn`, made once per `memo`.
nb::object exposed(nb::handle fn, nb::dict& memo) {
  if (PyObject* done = PyDict_GetItemWithError(memo.ptr(), fn.ptr())) return nb::borrow(done);
  if (PyErr_Occurred()) throw nb::python_error();
  std::string name = nb::cast<std::string>(nb::str(fn.attr("__name__")));
  nb::object module_name = nb::getattr(fn, "__module__", nb::none());
  std::string module = module_name.is_none() ? std::string() : nb::cast<std::string>(nb::str(module_name));
  // The docstring as written, without the signature lines nanobind puts before it.
  nb::object doc = nb::none();
  nb::object overloads = fn.attr("__nb_signature__");
  if (nb::len(overloads) > 0) doc = overloads[0][1];
  std::string doc_text = doc.is_none() ? std::string() : nb::cast<std::string>(doc);
  nb::object out = make_function(nb::borrow(fn), {name, name, module,
                                                  doc.is_none() ? nullptr : doc_text.c_str()});
  memo[fn] = out;
  return out;
}

// Exposes the functions of every module in sys.modules named `package` or within it.
void expose_package(std::string_view package, nb::dict& memo) {
  nb::list modules = nb::list(import("sys").attr("modules").attr("items")());
  for (nb::handle item : modules) {
    std::string key = nb::cast<std::string>(nb::str(item[0]));
    if (key != package && !(key.starts_with(package) && key.size() > package.size() &&
                            key[package.size()] == '.'))
      continue;
    nb::object dict = nb::getattr(item[1], "__dict__", nb::none());
    if (!PyDict_Check(dict.ptr())) continue;
    std::vector<std::pair<nb::object, nb::object>> found;
    for (auto [name, value] : nb::borrow<nb::dict>(dict))
      if (is_nanobind_function(value)) found.emplace_back(nb::borrow(name), exposed(value, memo));
    for (auto& [name, fn] : found)
      if (PyDict_SetItem(dict.ptr(), name.ptr(), fn.ptr()) < 0) throw nb::python_error();
  }
}

}  // namespace

void expose_functions(std::string_view package) {
  nb::dict memo;
  expose_package(package, memo);
}

void define_version(nb::module_& module, const char* distribution) {
  std::string module_name = nb::cast<std::string>(module.attr("__name__"));
  std::string dist = distribution;
  // Other names go to the module's own hook (the names it binds when first read).
  nb::object previous = nb::borrow(PyDict_GetItemString(PyModule_GetDict(module.ptr()), "__getattr__"));
  module.def(
      "__getattr__",
      [module_name, dist, previous](nb::str name) -> nb::object {
        nb::object m = import("sys").attr("modules")[module_name.c_str()];
        if (std::string_view(name.c_str()) != "__version__") {
          if (previous.is_valid()) return previous(name);
          PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R",
                       m.attr("__name__").ptr(), name.ptr());
          throw nb::python_error();
        }
        nb::object metadata = import("importlib.metadata");
        nb::object version;
        try {
          version = metadata.attr("version")(dist.c_str());
        } catch (nb::python_error& e) {
          // Run from a build folder, not installed: a version that sorts before any release.
          if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
          version = nb::str("0+unknown");
        }
        m.attr("__version__") = version;
        return version;
      },
      nb::arg("name"));
}

}  // namespace rt::py
