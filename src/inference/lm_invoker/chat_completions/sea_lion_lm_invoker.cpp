// ravu_inference.lm_invoker.sea_lion_lm_invoker: the Chat Completions invoker for the
// SEA-LION API, with thinking off and no inline attachments.
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::sea_lion {
namespace {

using namespace chat_family;

// Defines a thin subclass of the Chat Completions invoker that changes only construction and the
// accepted attachments. The constructor resolves the key, runs the shared setup and then registers
// the client.
constexpr const char* kModule = "ravu_inference.lm_invoker.sea_lion_lm_invoker";
constexpr const char* kDefaultUrl = "https://api.sea-lion.ai/v1";

// The template argument takes `thinking` out of the shared parameters, so callers cannot pass it.
constexpr auto kInit = params::signature<params::bit(params::Shared::thinking)>(std::to_array(
    {params::required("model_name"), params::none("api_key"), params::none("model_kwargs")}));

void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object model_kwargs) {
  // Comes first so that a missing key raises before `self` is changed.
  nb::object key = resolve_api_key(api_key, "SEA_LION_API_KEY");
  init_shared(self, provider_model_id("SEA_LION", model_name), args);
  register_client(self, model_kwargs, key, module_setting(kModule, "SEA_LION_URL"));
}

}  // namespace

void define_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the SEA-LION LM invoker.");
  // The constructor reads this attribute, not the C++ constant, when it picks the base URL.
  m.attr("SEA_LION_URL") = kDefaultUrl;
  rt::py::ClassBuilder b = subclass("SeaLionLMInvoker", kModule,
                                    "An invoker of SEA-LION language models through the SEA-LION "
                                    "API's Chat Completions interface.");
  // An empty set on the class hides the inherited one, leaving no attachment type supported.
  b.attr("_supported_attachments", nb::set());
  params::define_init<kInit, &init>(
      b, "Builds the invoker; the key comes from `api_key` or `SEA_LION_API_KEY`.");
  init_types(b);
  m.attr("SeaLionLMInvoker") = b.build();
  rt::py::set_all(m, {"SeaLionLMInvoker"});
}

}  // namespace inference::lm_invoker::sea_lion
