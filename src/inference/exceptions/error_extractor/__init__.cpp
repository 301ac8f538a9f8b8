// ravu_inference.exceptions.error_extractor: the extractors and their registry.
#include "inference/exceptions/modules.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {

// Defines the extractor package, initialises its modules and re-exports the common extractor and
// the registry's names. The base extractor has to be initialised first, because the common
// extractor uses it as its base class. The LangChain extractor is initialised too, but stays
// reachable only through its own module.
void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.exceptions.error_extractor",
                                          "Provider-specific error extractor modules.", true);
  init_error_extractor();
  init_common_extractor();
  init_error_extractor_registry();
  init_langchain_extractor();
  rt::py::reexport(pkg, rt::py::import("ravu_inference.exceptions.error_extractor.common_extractor"),
                   {"CommonErrorExtractor"});
  rt::py::reexport(
      pkg, rt::py::import("ravu_inference.exceptions.error_extractor.error_extractor_registry"),
      {"EXTRACTOR_MAP", "get_all_provider_extractors", "get_error_extractor"});
  rt::py::set_all(pkg, {"EXTRACTOR_MAP", "CommonErrorExtractor",
                                "get_all_provider_extractors", "get_error_extractor"});
}

}  // namespace inference::exceptions::extractor
