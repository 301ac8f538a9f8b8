// ravu_inference.utils.openrouter: OpenRouter's provider-routing preference.
#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"

namespace inference::utils {
namespace {

constexpr const char* kModule = "ravu_inference.utils.openrouter";

// A name or a list of names becomes {"order": [...]} (the caller's list itself); any other
// value is already a preference object (or None) and is returned as it is.
nb::object build_openrouter_provider_config(nb::handle provider) {
  if (PyUnicode_Check(provider.ptr())) {
    nb::list order;
    order.append(provider);
    nb::dict config;
    config["order"] = order;
    return config;
  }
  if (PyList_Check(provider.ptr())) {
    nb::dict config;
    config["order"] = provider;
    return config;
  }
  return nb::borrow(provider);
}

}  // namespace

void init_openrouter() {
  nb::module_ m = rt::py::define_module(kModule, "Defines OpenRouter-related utility functions.");
  m.def("build_openrouter_provider_config", &build_openrouter_provider_config,
        nb::arg("provider").none(),
        "The OpenRouter provider preference for `provider`: a name or a list of names as "
        "{\"order\": [...]}, anything else unchanged.");
  rt::py::set_all(m, {"build_openrouter_provider_config"});
}

}  // namespace inference::utils
