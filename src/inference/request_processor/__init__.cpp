// ravu_inference.request_processor: request processing under one name.
#include "inference/request_processor/modules.h"
#include "rt/py/module_tree.h"

namespace inference::request_processor {

// Creates the package module, runs the initialisers of its three submodules, then re-exports
// chosen names and sets the package's public list. The initialisers come first because the
// re-exports import the submodules by name and read the attributes set there.
// FallbackLMRequestProcessor is not among the re-exported names and is reached through its own
// module.
void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.request_processor",
                                          "Modules concerning the LM request processors.", true);
  init_build_lm_request_processor();
  init_lm_request_processor();
  init_uses_lm_mixin();
  auto from = [](const char* name) { return nb::module_::import_(name); };
  rt::py::reexport(pkg, from("ravu_inference.request_processor.lm_request_processor"),
                   {"LMInvokerCascade", "LMRequestProcessor"});
  rt::py::reexport(pkg, from("ravu_inference.request_processor.uses_lm_mixin"), {"UsesLM"});
  rt::py::reexport(pkg, from("ravu_inference.request_processor.build_lm_request_processor"),
                   {"build_lm_request_processor"});
  rt::py::set_all(
      pkg, {"LMInvokerCascade", "LMRequestProcessor", "UsesLM", "build_lm_request_processor"});
}

}  // namespace inference::request_processor
