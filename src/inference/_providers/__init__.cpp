// ravu_inference._providers: the provider API clients.
#include "inference/_providers/api_client.h"
#include "inference/_providers/event_stream.h"
#include "inference/_providers/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::providers {

void init_client() {
  nb::module_ m = rt::py::define_module("ravu_inference._providers._client",
                                        "Pieces shared by the provider API clients.");
  bind_event_stream(m);
  bind_binary_response(m);
}

void init_package() {
  rt::py::define_module("ravu_inference._providers", "Private modules of the provider clients.", true);
  init_client();
  init_openai_client();
  init_portkey_client();
  init_bedrock_client();
  xai::init();
  init_anthropic_client();
  // The largest client, and only the Google invokers and sessions use it: built on first
  // import (their look-ups of its names import it).
  rt::py::define_lazy_module("ravu_inference._providers.google_genai_client",
                             [](nb::module_&) { google::init_client(); },
                             "Our client of Google Gen AI (the Gemini API and Vertex AI).");
  init_typesafe_client();
  init_cohere_client();
  init_voyage_client();
  init_huggingface_client();
  init_twelvelabs_client();
}

}  // namespace inference::providers
