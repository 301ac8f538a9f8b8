// ravu_inference.output_transformer.build_output_transformer: the deprecated factory of
// the identity, JSON and think-tag transformers.
#include "inference/companion.h"
#include "inference/output_transformer/config.h"
#include "inference/output_transformer/modules.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Checks a requested transformer type in two steps, first that the family knows it and then that
// it is one of three legacy members, and hands the building to the shared `build_transformer`. The
// initialiser fills the legacy set and publishes the function through a deprecation decorator, so
// it must run before `build` is called.
constexpr const char* kModule = "ravu_inference.output_transformer.build_output_transformer";

// Filled once by the initialiser and read by each call of `build`.
rt::py::Immortal legacy_types;

nb::object build(nb::handle type, nb::object event_emitter, nb::kwargs kwargs) {
  // Unknown types are refused first, so the message about newer types below is raised only for
  // types that the family does know.
  if (!transformer_class(family(), type).is_valid()) raise_invalid_type(family(), type);
  // Set lookup goes by hash and equality, so a plain string passes only if it hashes and compares
  // equal to a member. A negative result means that hashing or comparing raised.
  int legacy = PySet_Contains(legacy_types.ptr(), type.ptr());
  if (legacy < 0) throw nb::python_error();
  if (!legacy)
    rt::py::raise_value_error("Newer output transformer type " + type_text(type) +
                              " is not supported by `build_output_transformer()`. Please use "
                              "`OutputTransformerConfig.from_config()` instead.");
  // `event_emitter` is a named parameter and so cannot already be in `kwargs`; it is passed on
  // even when it is None.
  kwargs["event_emitter"] = event_emitter;
  return build_transformer(family(), type, kwargs);
}

}  // namespace

void init_build_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the deprecated output transformer factory.");
  nb::handle types = family().types.get();
  nb::set legacy;
  for (const char* member : {"IDENTITY", "JSON", "THINK_TAG"}) legacy.add(types.attr(member));
  legacy_types = legacy;
  m.attr("_LEGACY_OUTPUT_TRANSFORMER_TYPES") = legacy;
  nb::object fn = nb::cpp_function(&build, nb::name("build_output_transformer"),
                                   nb::arg("type").none(),
                                   nb::arg("event_emitter").none() = nb::none(),
                                   nb::arg("kwargs"),
                                   nb::sig("def build_output_transformer("
                                           "type: OutputTransformerType | str, "
                                           "event_emitter: EventEmitter | None = None, "
                                           "**kwargs: Any) -> BaseOutputTransformer"));
  nb::object function = rt::py::make_function(
      fn, {"build_output_transformer", "build_output_transformer", kModule,
           "A new identity, JSON or think-tag output transformer of `type`, with "
           "`event_emitter` and the named options."});
  nb::object marker = companion("ravu_core.utils.deprecated")(
      nb::arg("deprecated_in") = "0.6", nb::arg("removed_in") = "0.7",
      nb::arg("details") = "Use `OutputTransformerConfig.from_config()` instead.");
  // The module exports what the decorator returns, not `function` itself.
  m.attr("build_output_transformer") = marker(function);
  rt::py::set_all(m, {"build_output_transformer"});
}

}  // namespace inference::output_transformer
