// Module initialisers of ravu_inference._providers.
#pragma once

namespace inference::providers {

void init_client();         // ravu_inference._providers._client: streams
void init_openai_client();  // ravu_inference._providers.openai_client
void init_portkey_client();  // ravu_inference._providers.portkey_client
void init_bedrock_client();  // ravu_inference._providers.bedrock: Session and clients
namespace xai { void init(); }  // ravu_inference._providers.xai: the client

}  // namespace inference::providers
