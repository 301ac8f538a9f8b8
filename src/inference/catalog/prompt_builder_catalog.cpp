// ravu_inference.catalog.prompt_builder_catalog: named prompt builders from a table.
#include "inference/catalog/modules.h"
#include "inference/companion.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::catalog {
namespace {

constexpr const char* kModule = "ravu_inference.catalog.prompt_builder_catalog";

// Set by init_prompt_builder_catalog before the class is built.
rt::py::Immortal g_required;

// The second parameter is unnamed because prompt builders use no caller objects. It stays in the
// signature so that this step is called like those of the other catalogs.
nb::tuple init_component(nb::handle data, nb::handle) {
  static constinit rt::py::Once prompt_builder{
      [] { return rt::py::lookup("ravu_inference.prompt_builder.prompt_builder.PromptBuilder"); }};
  validate_columns(data, *g_required, nb::none());
  nb::object name = extract_string_data(data, nb::str("name"));
  nb::object system = extract_string_data(data, nb::str("system"));
  nb::object user = extract_string_data(data, nb::str("user"));
  nb::object kwargs = mapping_cell(data, "kwargs");
  // PyObject_Call needs a real dict for keyword arguments, while the cell may hold another kind of
  // mapping, so the options are copied. The copy also keeps the call away from the record's own
  // data.
  nb::dict options;
  if (PyDict_Merge(options.ptr(), kwargs.ptr(), 1) < 0) throw nb::python_error();
  // The two templates go by position and the options by keyword: a kwargs cell of {"x": 1} gives
  // PromptBuilder(system, user, x=1). An option that names one of the two positional parameters
  // makes Python raise TypeError.
  PyObject* builder =
      PyObject_Call(prompt_builder.ptr(), nb::make_tuple(system, user).ptr(), options.ptr());
  if (!builder) throw nb::python_error();
  // PyObject_Call returns a new reference, so it is stolen, not borrowed; borrowing would leak the
  // builder.
  return nb::make_tuple(name, nb::steal(builder));
}

}  // namespace

void init_prompt_builder_catalog(nb::module_& m) {
  companion_logger("PromptBuilderCatalog");
  nb::set required;
  for (const char* column : {"name", "system", "user", "kwargs"}) required.add(nb::str(column));
  // init_component and the module attribute use this same set.
  g_required = required;
  m.attr("PROMPT_BUILDER_REQUIRED_COLUMNS") = required;
  nb::object builder_type = rt::py::lookup("ravu_inference.prompt_builder.prompt_builder.PromptBuilder");
  // The base class is the generic catalog subscripted with the component type, so the base
  // catalog's module must be initialised first.
  nb::object base = base_catalog()[builder_type];
  rt::py::ClassBuilder b("PromptBuilderCatalog", kModule);
  b.doc("Loads named prompt builders from a table with the columns \"name\", \"system\", "
        "\"user\" and \"kwargs\" (further PromptBuilder options as a JSON object).");
  b.base(base);
  b.staticmethod("_init_component", &init_component, nb::arg("data").none(),
                 nb::arg("objects").none() = nb::none());
  rt::py::method_types(b, "_init_component",
                       {{"data", "Mapping[str, Any]"},
                        {"objects", "Mapping[str, Any] | None"},
                        {"return", "tuple[str, PromptBuilder]"}});
  m.attr("PromptBuilderCatalog") = b.build();
  rt::py::set_all(m, {"PromptBuilderCatalog"});
}

}  // namespace inference::catalog
