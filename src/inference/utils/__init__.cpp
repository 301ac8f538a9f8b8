// ravu_inference.utils: the shared helpers under one name. Every name is the very object
// of its defining module; the invoker builder is imported from its own module.
#include "inference/modules.h"
#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"

namespace inference::utils {

// Runs in two phases: the submodules are defined first, and their names are then copied into the
// package. The order can't be swapped, because the second phase imports the submodules by their
// full names.
void init_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.utils", "Defines utilities for ravu_inference.", true);
  // A new helper module needs its init call in this group before it can be named in a reexport
  // below.
  init_google();
  init_io_utils();
  init_langchain();
  init_openai();
  init_openrouter();
  init_size();
  init_validation();
  define_build_invoker();

  // Importing returns the module object, from which reexport takes the listed names.
  auto from = [](const char* name) { return nb::module_::import_(name); };
  rt::py::reexport(pkg, from("ravu_inference.utils.size"), {"SizeUnit", "get_size"});
  rt::py::reexport(pkg, from("ravu_inference.utils.validation"),
                   {"TraceValue", "is_valid_url", "validate_os", "validate_trace_attributes"});
  rt::py::reexport(pkg, from("ravu_inference.utils.io_utils"), {"base64_to_bytes"});
  rt::py::reexport(pkg, from("ravu_inference.utils.google"), {"build_google_auth_params"});
  rt::py::reexport(pkg, from("ravu_inference.utils.openai"),
                   {"build_openai_embedded_error", "coerce_openai_status_code",
                    "get_openai_model_id_path"});
  rt::py::reexport(pkg, from("ravu_inference.utils.openrouter"),
                   {"build_openrouter_provider_config"});
  rt::py::reexport(pkg, from("ravu_inference.utils.langchain"),
                   {"load_langchain_model", "parse_model_data"});
  // Lists the same fourteen names that the calls above re-export. A helper added to or removed
  // from one place must be changed in the other, or the public list and the package contents drift
  // apart.
  rt::py::set_all(pkg, {"SizeUnit", "TraceValue", "base64_to_bytes", "build_google_auth_params",
                        "build_openai_embedded_error", "build_openrouter_provider_config",
                        "coerce_openai_status_code", "get_openai_model_id_path", "get_size",
                        "is_valid_url", "load_langchain_model", "parse_model_data", "validate_os",
                        "validate_trace_attributes"});
}

}  // namespace inference::utils
