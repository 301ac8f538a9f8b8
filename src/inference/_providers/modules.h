// Module initialisers of ravu_inference._providers.
#pragma once

namespace inference::providers {

void init_client();         // ravu_inference._providers._client: streams
// The clients of the provider table's `client` facet, init_<name>_client(), are declared
// where the package makes them; these two are made their own way: the gRPC client, and
// the lazily built Google client.
namespace xai { void init(); }  // ravu_inference._providers.xai: the client
namespace google {
void init_client();  // ravu_inference._providers.google_genai_client and its types
}

}  // namespace inference::providers
