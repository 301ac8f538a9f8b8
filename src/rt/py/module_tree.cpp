#include "rt/py/module_tree.h"

#include <algorithm>
#include <map>
#include <string>

#include "rt/py/class_builder.h"
#include "rt/py/gc.h"
#include "rt/py/package_info.h"

namespace rt::py {
namespace {

nb::object module_spec(std::string_view dotted, nb::handle loader, bool package) {
  static constinit rt::py::Once spec_type{[] { return lookup("importlib.machinery.ModuleSpec"); }};
  return spec_type(nb::str(dotted.data(), dotted.size()), loader,
                   nb::arg("is_package") = package);
}

void bind_in_parent(std::string_view dotted, nb::handle module) {
  auto dot = dotted.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string parent(dotted.substr(0, dot));
  std::string child(dotted.substr(dot + 1));
  nb::object modules = import("sys").attr("modules");
  nb::object p = modules[parent.c_str()];
  nb::setattr(p, child.c_str(), module);
}

struct LazyEntry {
  ModuleInit init;
  std::string doc;
  bool package;
};

std::map<std::string, LazyEntry, std::less<>>& lazy_entries() {
  static auto* entries = new std::map<std::string, LazyEntry, std::less<>>();
  return *entries;
}

// One object in sys.meta_path that finds and loads every lazy module.
void install_lazy_finder() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ClassBuilder finder("_LazyModuleFinder", "ravu_rt");
  finder.doc("Creates modules that are built on first import.");
  finder.method(
      "find_spec",
      [](nb::handle self, nb::str fullname, nb::args, nb::kwargs) -> nb::object {
        std::string name = nb::cast<std::string>(fullname);
        auto it = lazy_entries().find(name);
        if (it == lazy_entries().end()) return nb::none();
        return module_spec(name, self, it->second.package);
      });
  finder.method("create_module", [](nb::handle, nb::handle) { return nb::none(); });
  // Lets a tool that walks the package (the crash fuzzer) reach the modules not built yet.
  finder.method("module_names", [](nb::handle) {
    nb::list names;
    for (const auto& entry : lazy_entries()) names.append(nb::str(entry.first.c_str()));
    return names;
  });
  finder.method("exec_module", [](nb::handle, nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    auto it = lazy_entries().find(name);
    if (it == lazy_entries().end()) return;
    if (!it->second.doc.empty()) module.attr("__doc__") = nb::str(it->second.doc.c_str());
    nb::module_ m = nb::borrow<nb::module_>(module);
    GcPause gc_pause;
    it->second.init(m);
    expose_functions(name);
  });
  nb::object cls = finder.build();
  import("sys").attr("meta_path").attr("append")(cls());
}

}  // namespace

void require_main_interpreter(const char* package) {
  // A C++ exception, not a Python one: nanobind's error objects take the GIL through
  // the main interpreter's state, which blocks in a subinterpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    throw nb::import_error((std::string(package) +
                            " cannot be imported in a subinterpreter; import it in the main "
                            "interpreter").c_str());
}

nb::module_ define_module(std::string_view dotted, const char* doc, bool package) {
  nb::object modules = import("sys").attr("modules");
  nb::str key(dotted.data(), dotted.size());
  if (modules.attr("__contains__")(key).ptr() == Py_True)
    return nb::borrow<nb::module_>(modules[key]);
  nb::object module = nb::steal(PyModule_NewObject(key.ptr()));
  if (!module.is_valid()) throw nb::python_error();
  module.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
  auto dot = dotted.rfind('.');
  std::string_view parent = dot == std::string_view::npos ? dotted : dotted.substr(0, dot);
  module.attr("__package__") =
      package ? key : nb::str(parent.data(), parent.size());
  module.attr("__spec__") = module_spec(dotted, nb::none(), package);
  if (package) module.attr("__path__") = nb::list();
  modules[key] = module;
  bind_in_parent(dotted, module);
  return nb::borrow<nb::module_>(module);
}

void make_package(nb::handle module) {
  if (!nb::hasattr(module, "__path__")) module.attr("__path__") = nb::list();
  module.attr("__package__") = module.attr("__name__");
}

void set_all(nb::handle module, std::span<const std::string_view> names,
             std::span<const std::string_view> not_built) {
  auto listed = [](std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (auto name : not_built) {
    if (!listed(names, name)) {
      nb::str n(name.data(), name.size());
      PyErr_Format(PyExc_ValueError, "%R of module %R is not in its export list", n.ptr(),
                   module.attr("__name__").ptr());
      throw nb::python_error();
    }
  }
  nb::list all;
  for (auto name : names) {
    nb::str n(name.data(), name.size());
    if (nb::hasattr(module, n)) {
      all.append(n);
    } else if (!listed(not_built, name)) {
      PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R",
                   module.attr("__name__").ptr(), n.ptr());
      throw nb::python_error();
    }
  }
  module.attr("__all__") = all;
}

void reexport(nb::handle to, nb::handle from, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    nb::str n(name.data(), name.size());
    nb::setattr(to, n, nb::getattr(from, n));
  }
}

void define_lazy_module(std::string_view dotted, ModuleInit init, const char* doc,
                        bool package) {
  install_lazy_finder();
  lazy_entries().insert_or_assign(std::string(dotted),
                                  LazyEntry{std::move(init), doc ? doc : "", package});
}

}  // namespace rt::py
