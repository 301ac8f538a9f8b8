// ravu_inference: one asynchronous interface to many hosted model services.
#include <dlfcn.h>

#include <string>

#include "inference/modules.h"
#include "rt/http/client.h"
#include "rt/json/module.h"
#include "rt/py/exit.h"
#include "rt/py/gc.h"
#include "rt/py/module_tree.h"
#include "rt/py/package_info.h"
#include "rt/ws/websocket.h"

namespace {

// The private engine modules (_image, _audio) are shared libraries of their own, in the
// folder "ravu_inference" beside this library, so that they load only when first used.
void add_engine_folder(nb::module_& m) {
  Dl_info info;
  // dladdr finds the shared library that holds this function's own address, and so its path on
  // disk. It returns 0 on failure; __path__ then stays as it was.
  if (!dladdr(reinterpret_cast<void*>(&add_engine_folder), &info) || !info.dli_fname) return;
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  // A library at "/site/ravu_inference.so" gives "/site/ravu_inference"; a path without a slash
  // gives "./ravu_inference".
  std::string folder = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
                       "/ravu_inference";
  // Python searches __path__ for submodules, so import ravu_inference._audio can find a library
  // there. The module must already have __path__, so this runs after make_package.
  m.attr("__path__").attr("append")(nb::str(folder.c_str()));
}

}  // namespace

// Runs when the package is first imported; an exception from any step makes that import fail.
NB_MODULE(ravu_inference, m) {
  // Lives until the body ends, by return or by exception, so it spans every step below.
  rt::py::GcPause gc_pause;
  rt::py::require_main_interpreter("ravu_inference");
  rt::py::register_exit_hook();
  m.doc() = "Handles interactions with language and embedding models.";
  rt::py::make_package(m);
  add_engine_folder(m);
  // Imported before any init step runs, so a missing ravu_core stops the import here.
  nb::module_::import_("ravu_core");
  rt::http::define_module("ravu_inference._http");
  rt::json::define_module("ravu_inference._json");
  rt::ws::define_module("ravu_inference._websocket");
  inference::init_constants();
  inference::schema::init_package();
  inference::exceptions::init_package();
  inference::providers::init_package();
  inference::utils::init_package();
  inference::observability::init_package();
  inference::input_transformer::init_package();
  inference::output_transformer::init_package();
  inference::prompt_builder::init_package();
  inference::prompt_formatter::init_package();
  // The invoker package is set up in two stages: it and its provider modules start here, and
  // finish_package closes it further down.
  inference::lm_invoker::init_package();
  inference::lm_invoker::init_schema_package();
  inference::lm_invoker::mixin::init_package();
  inference::lm_invoker::openai::init_modules();
  inference::lm_invoker::openai_chat_completions::init_modules();
  inference::lm_invoker::chat_family::init_modules();
  inference::lm_invoker::operations::init_package();
  inference::lm_invoker::google::init_modules();
  inference::lm_invoker::gateways::init_modules();
  inference::lm_invoker::anthropic::init_modules();
  inference::lm_invoker::langchain::init_modules();
  inference::lm_invoker::bedrock::init_modules();
  inference::lm_invoker::xai::init_modules();
  inference::model::init_package();
  inference::dm_invoker::init_package();
  // Last: the LM invoker factory and export list gather every invoker module above.
  inference::lm_invoker::finish_package();
  inference::em_invoker::init_package();
  inference::request_processor::init_package();
  inference::component::init_package();
  inference::catalog::init_package();
  inference::realtime_session::init_package();
  // Takes the two names from the component package, so it must follow component::init_package.
  rt::py::reexport(m, nb::module_::import_("ravu_inference.component"),
                   {"GenericLMComponent", "LMComponent"});
  rt::py::set_all(m, {"GenericLMComponent", "LMComponent"});
  rt::py::define_version(m, "ravu_inference");
  rt::py::expose_functions("ravu_inference");
}
