// Module initialisers of ravu_inference._providers.
#pragma once

#include "inference/providers.h"

namespace inference::providers {

void init_client();         // ravu_inference._providers._client: streams
// init_<name>_client() makes ravu_inference._providers.<name>_client, or the module its
// provider's errors share with the client (the `client` facet of the provider table).
#define CLIENT(M, name) void init_##name##_client();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, ...) \
  RAVU_FACET(CLIENT, client, M)
#include "inference/providers.def"
#undef PROVIDER
#undef CLIENT
// The two made their own way: the gRPC client, and the lazily built Google client.
namespace xai { void init(); }  // ravu_inference._providers.xai: the client
namespace google {
void init_client();  // ravu_inference._providers.google_genai_client and its types
}

}  // namespace inference::providers
