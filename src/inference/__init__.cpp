// ravu_inference: one asynchronous interface to many hosted model services.
#include "inference/modules.h"
#include "rt/http/client.h"
#include "rt/py/module_tree.h"

NB_MODULE(ravu_inference, m) {
  m.doc() = "One asynchronous interface to many hosted model services.";
  rt::py::make_package(m);
  nb::module_::import_("ravu_core");
  rt::http::define_module("ravu_inference._http");
  inference::init_constants();
  inference::schema::init_package();
  inference::exceptions::init_package();
  inference::utils::init_package();
  inference::observability::init_package();
  inference::prompt_builder::init_package();
  inference::prompt_formatter::init_package();
}
