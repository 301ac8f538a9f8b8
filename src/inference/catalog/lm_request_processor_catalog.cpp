// ravu_inference.catalog.lm_request_processor_catalog: named LM request processors from a
// table, each pairing a prompt builder with an LM invoker.
#include "inference/catalog/modules.h"
#include "inference/catalog/resolution.h"
#include "inference/companion.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::catalog {
namespace {

constexpr const char* kModule = "ravu_inference.catalog.lm_request_processor_catalog";

// Set by init_lm_request_processor_catalog before the class is built, and read for every record.
rt::py::Immortal g_required;

// Reads all cells first and hands them to one factory call, which makes both the invoker and the
// prompt builder. No processor is created when a cell is refused.
nb::tuple init_component(nb::handle data, nb::handle objects) {
  static constinit rt::py::Once factory{[] {
    return rt::py::lookup(
        "ravu_inference.request_processor.build_lm_request_processor.build_lm_request_processor");
  }};
  // None stands for the optional columns: this table has none.
  validate_columns(data, *g_required, nb::none());
  nb::object name = extract_string_data(data, nb::str("name"));
  // This reader accepts any JSON value, so a cell of "[1]" passes here as a list and is refused
  // only by require_mapping below. A bad model id, credential or config in the same record is
  // therefore reported ahead of it.
  nb::object kwargs = extract_dict_data(data, nb::str("prompt_builder_kwargs"));
  // These loaders depend on the logger and schema map that init_resolution sets, and
  // init_lm_invoker_catalog is what calls it. That module must therefore be initialised before
  // this one loads records.
  nb::object model_id = load_model_id(data);
  nb::object credentials = load_credentials(data);
  nb::object config = load_config(data, objects);
  nb::object system_template = extract_string_data(data, nb::str("system_template"));
  nb::object user_template = extract_string_data(data, nb::str("user_template"));
  // Checked here, where the prompt builder is made: the cells before it fail first.
  require_mapping(kwargs, "prompt_builder_kwargs");
  nb::object processor = factory(
      nb::arg("model_id") = model_id, nb::arg("credentials") = credentials,
      nb::arg("config") = config, nb::arg("system_template") = system_template,
      nb::arg("user_template") = user_template, nb::arg("prompt_builder_kwargs") = kwargs);
  return nb::make_tuple(name, processor);
}

}  // namespace

void init_lm_request_processor_catalog(nb::module_& m) {
  companion_logger("LMRequestProcessorCatalog");
  nb::set required;
  // The template columns are required here, though optional for plain invokers. The column must be
  // present but its cell may be empty, which reads as "" or, for the options, as {}.
  for (const char* column : {"name", "model_id", "credentials", "config", "system_template",
                             "user_template", "prompt_builder_kwargs"})
    required.add(nb::str(column));
  // The global and the module attribute share one set.
  g_required = required;
  m.attr("LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS") = required;
  nb::object processor_type =
      rt::py::lookup("ravu_inference.request_processor.lm_request_processor.LMRequestProcessor");
  nb::object base = base_catalog()[processor_type];
  rt::py::ClassBuilder b("LMRequestProcessorCatalog", kModule);
  b.doc("Loads named LM request processors from a table: each record's model id, credentials "
        "and configuration make the LM invoker, its templates and prompt builder options the "
        "prompt builder.");
  b.base(base);
  // Only the step for a single record is defined here; the class adds no loading loop of its own.
  b.staticmethod("_init_component", &init_component, nb::arg("data").none(),
                 nb::arg("objects").none() = nb::none());
  rt::py::method_types(b, "_init_component",
                       {{"data", "Mapping[str, Any]"},
                        {"objects", "Mapping[str, Any] | None"},
                        {"return", "tuple[str, LMRequestProcessor]"}});
  m.attr("LMRequestProcessorCatalog") = b.build();
  rt::py::set_all(m, {"LMRequestProcessorCatalog"});
}

}  // namespace inference::catalog
