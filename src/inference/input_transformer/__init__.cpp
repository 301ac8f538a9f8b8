// ravu_inference.input_transformer: transformers of a call's input messages.
#include "inference/input_transformer/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {

// Defines the package, then its submodules, then lifts their public names to package level.
// init_input_transformer comes first because the filter module looks up BaseInputTransformer in
// that module while it builds its own class.
void init_package() {
  constexpr const char* kPackage = "ravu_inference.input_transformer";
  nb::module_ pkg =
      rt::py::define_module(kPackage, "Modules concerning the input transformers.", true);
  init_input_transformer();
  init_identity_input_transformer();
  init_filter_empty_input_transformer();
  init_input_transformer_chain();
  init_input_transformer_config();
  init_build_input_transformer();
  // Fetches a submodule by its full name, so it may be used only after the init calls above have
  // defined the modules.
  auto from = [](const char* module) {
    return nb::module_::import_((std::string(kPackage) + "." + module).c_str());
  };
  rt::py::reexport(pkg, from("filter_empty_input_transformer"), {"FilterEmptyInputTransformer"});
  rt::py::reexport(pkg, from("identity_input_transformer"), {"IdentityInputTransformer"});
  // InputTransformer is taken from the configuration module, not from the similarly named
  // input_transformer module.
  rt::py::reexport(pkg, from("input_transformer_config"),
                   {"InputTransformer", "InputTransformerConfig"});
  rt::py::reexport(pkg, from("input_transformer_chain"), {"InputTransformerChain"});
  rt::py::reexport(pkg, from("build_input_transformer"), {"build_input_transformer"});
  // Lists the same six names as the re-exports above; a new export has to be added in both places.
  rt::py::set_all(pkg, {"FilterEmptyInputTransformer", "IdentityInputTransformer",
                        "InputTransformer", "InputTransformerChain", "InputTransformerConfig",
                        "build_input_transformer"});
}

}  // namespace inference::input_transformer
