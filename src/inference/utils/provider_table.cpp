/*
 * Builds a factory's provider-to-class dict on first use. Python calls a module's `__getattr__`
 * only when normal lookup fails, so the first read builds the dict and stores it as a real
 * attribute, and later reads, or a table set by a caller, bypass the builder. `install` has to run
 * before `get`, which reads through the stored module.
 */
#include "inference/utils/provider_table.h"

namespace inference::utils {

nb::object find_built(std::string_view package, std::string_view module, std::string_view name) {
  std::string path(package);
  path.append(".").append(module).append(".").append(name);
  try {
    return rt::py::lookup(path);
  } catch (nb::python_error& e) {
    // A missing module or name; an error raised while a module loads is not hidden.
    if (!e.matches(PyExc_ModuleNotFoundError) && !e.matches(PyExc_AttributeError)) throw;
    // The invalid handle tells the table builder to leave this row out.
    return nb::object();
  }
}

void ProviderTable::install(nb::module_& module) {
  module_ = module;
  const ProviderTable* table = this;  // tables are static: they outlive the module
  module.def("__getattr__", [table](nb::str name) { return table->getattr(name); },
             nb::arg("name"));
}

nb::object ProviderTable::getattr(nb::str name) const {
  if (nb::cast<std::string_view>(name) == attribute_) {
    static constinit rt::py::Once providers{
        [] { return rt::py::lookup("ravu_inference.schema.ModelProvider"); }};
    nb::dict map;
    for (const ProviderRow& row : rows_) {
      nb::object cls = find_built(package_, row.module, row.cls);
      // Calling the enum with the row's text gives the member used as key. The length is passed
      // because a string_view need not end in a null.
      if (cls.is_valid()) map[providers(nb::str(row.provider.data(), row.provider.size()))] = cls;
    }
    nb::setattr(module_.get(), nb::str(attribute_.data(), attribute_.size()), map);
    return map;
  }
  // Other names must raise AttributeError for `hasattr` and defaulted `getattr` to work on the
  // module.
  PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R",
               module_.attr("__name__").ptr(), name.ptr());
  throw nb::python_error();
}

nb::object ProviderTable::get() const {
  return module_.attr(std::string(attribute_).c_str());
}

void ProviderTable::require_built(nb::handle table, nb::handle provider) const {
  // An unhashable provider makes the dict lookup raise, which shows as a negative result.
  int known = PySequence_Contains(table.ptr(), provider.ptr());
  if (known < 0) throw nb::python_error();
  if (known) return;
  std::string name = rt::py::str(provider);
  for (const ProviderRow& row : rows_) {
    if (row.provider != name) continue;
    std::string message = "Model provider ";
    message.append(rt::py::quoted(name)).append(" is not supported yet: its ").append(kind_);
    message.append(" invoker `").append(row.cls).append("` is not available.");
    rt::py::raise_value_error(message);
  }
}

}  // namespace inference::utils
