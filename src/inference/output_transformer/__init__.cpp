// ravu_inference.output_transformer: transformers of a call's output and stream events.
#include <string>

#include "inference/modules.h"
#include "inference/output_transformer/modules.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {

// Builds the package: it defines the package module, runs the initialiser of each submodule, then
// lifts the public classes and the factory function to package level. The order of the
// initialisers counts, because a class looks up its base by module path while it is being built:
// the base transformer must exist before the identity one, and the identity one before the JSON
// and event filter ones.
void init_package() {
  constexpr const char* kPackage = "ravu_inference.output_transformer";
  nb::module_ pkg =
      rt::py::define_module(kPackage, "Modules concerning the output transformers.", true);
  init_output_transformer();
  init_identity_output_transformer();
  init_json_output_transformer();
  init_think_tag_output_transformer();
  init_event_filter_output_transformer();
  init_validation_output_transformer();
  init_output_transformer_chain();
  init_output_transformer_config();
  init_build_output_transformer();
  // Importing by full dotted name gives the submodule itself, not the top package, so the names
  // can be taken straight from the result.
  auto from = [](const char* module) {
    return nb::module_::import_((std::string(kPackage) + "." + module).c_str());
  };
  rt::py::reexport(pkg, from("identity_output_transformer"), {"IdentityOutputTransformer"});
  rt::py::reexport(pkg, from("event_filter_output_transformer"), {"EventFilterOutputTransformer"});
  rt::py::reexport(pkg, from("json_output_transformer"), {"JSONOutputTransformer"});
  rt::py::reexport(pkg, from("output_transformer_config"),
                   {"OutputTransformer", "OutputTransformerConfig"});
  rt::py::reexport(pkg, from("output_transformer_chain"), {"OutputTransformerChain"});
  rt::py::reexport(pkg, from("think_tag_output_transformer"), {"ThinkTagOutputTransformer"});
  rt::py::reexport(pkg, from("validation_output_transformer"), {"ValidationOutputTransformer"});
  rt::py::reexport(pkg, from("build_output_transformer"), {"build_output_transformer"});
  // BaseOutputTransformer is neither re-exported nor listed here; it is reached through its own
  // submodule.
  rt::py::set_all(pkg, {"IdentityOutputTransformer", "EventFilterOutputTransformer",
                        "JSONOutputTransformer", "OutputTransformer", "OutputTransformerChain",
                        "OutputTransformerConfig", "ThinkTagOutputTransformer",
                        "ValidationOutputTransformer", "build_output_transformer"});
}

}  // namespace inference::output_transformer
