// ravu_inference.lm_invoker.snowflake_lm_invoker: SnowflakeLMInvoker, the invoker of the
// Snowflake Cortex inference API through its OpenAI-compatible Chat Completions interface.
#include <cstdlib>

#include "inference/lm_invoker/gateways/gateways.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::snowflake {
namespace {

using gateways::get;
using gateways::present;
using gateways::truthy;

// Builds an invoker class on top of the shared chat family and supplies what differs: where the
// token comes from, the model id and the client options. init settles the token first, runs the
// shared setup, then stores client_kwargs and calls `_register_client`. init_snowflake binds that
// constructor and publishes the class.
constexpr const char* kModule = "ravu_inference.lm_invoker.snowflake_lm_invoker";

using params::Shared;

constexpr auto kInit =
    params::signature<params::bit(Shared::thinking) | params::bit(Shared::input_transformer) |
                      params::bit(Shared::output_transformer)>(
        std::to_array({params::required("model_name"), params::required("base_url"),
                       params::none("api_key"), params::none("model_kwargs")}));

void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object base_url,
          nb::object api_key, nb::object model_kwargs) {
  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  nb::object token = api_key;
  // An explicit `api_key` wins. The environment is read when none is given, and a variable set to
  // an empty string counts as unset.
  if (!present(token)) {
    const char* env = std::getenv("SNOWFLAKE_PAT");
    token = env && *env ? nb::object(nb::str(env)) : nb::none();
  }
  // Raised before anything is stored on self.
  if (!present(token))
    rt::py::raise_value_error("If `api_key` is not provided, the `SNOWFLAKE_PAT` environment variable must be set.");
  nb::object model_id = model_id_cls(nb::arg("provider") = gateways::provider("SNOWFLAKE"),
                                     nb::arg("name") = model_name, nb::arg("path") = base_url);
  // Runs before `retry_config` is read back from self below.
  chat_family::init_shared(self, model_id, args);
  nb::dict kwargs = gateways::model_options(model_kwargs);
  // Written after the caller's options, so these four entries replace any of the same name: a
  // `timeout` in `model_kwargs` gives way to the one in `retry_config`.
  kwargs["api_key"] = token;
  kwargs["base_url"] = base_url;
  kwargs["timeout"] = get(self, "retry_config").attr("timeout");
  kwargs["max_retries"] = gateways::propagated_max_retries();
  // Complete before `_register_client` runs, so that call can read it.
  self.attr("client_kwargs") = kwargs;
  get(self, "_register_client")();
}

}  // namespace
}  // namespace inference::lm_invoker::snowflake

namespace inference::lm_invoker::gateways {

void init_snowflake() {
  using namespace snowflake;
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with Snowflake Cortex Inference API.");
  rt::py::ClassBuilder b("SnowflakeLMInvoker", kModule);
  b.doc("An invoker of Snowflake Cortex models through the OpenAI-compatible Chat Completions "
        "interface, authenticated with a programmatic access token or an OAuth bearer token.");
  chat_family::derive(b);
  b.attr("_supported_attachments", attachment_types({"IMAGE"}));
  b.attr("_supported_url_attachments", attachment_types({"IMAGE"}));
  params::define_init<kInit, &init>(b, nullptr);
  init_types(b);
  m.attr("SnowflakeLMInvoker") = b.build();
  rt::py::set_all(m, {"SnowflakeLMInvoker"});
}

}  // namespace inference::lm_invoker::gateways
