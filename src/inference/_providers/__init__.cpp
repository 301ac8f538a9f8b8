// ravu_inference._providers: the provider API clients.
#include "inference/_providers/api_client.h"
#include "inference/_providers/event_stream.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::providers {

// init_<name>_client() makes ravu_inference._providers.<name>_client, or the module its
// provider's errors share with the client (the `client` facet of the provider table).
#define CLIENT(M, name) void init_##name##_client();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, ...) \
  RAVU_FACET(CLIENT, client, M)
#include "inference/providers.def"
#undef PROVIDER
#undef CLIENT


void init_client() {
  nb::module_ m = rt::py::define_module("ravu_inference._providers._client",
                                        "Pieces shared by the provider API clients.");
  bind_event_stream(m);
  bind_binary_response(m);
}

void init_package() {
  // The error classes of every family first: the clients raise them.
  exceptions::providers::init_modules();
  init_client();
#define CLIENT(M, name) init_##name##_client();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, ...) \
  RAVU_FACET(CLIENT, client, M)
#include "inference/providers.def"
#undef PROVIDER
#undef CLIENT
  xai::init();
  // The largest client, and only the Google invokers and sessions use it: built on first
  // import (their look-ups of its names import it).
  rt::py::define_lazy_module("ravu_inference._providers.google_genai_client",
                             [](nb::module_&) { google::init_client(); },
                             "Our client of Google Gen AI (the Gemini API and Vertex AI).");
}

}  // namespace inference::providers
