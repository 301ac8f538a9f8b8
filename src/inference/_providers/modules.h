// Module initialisers of ravu_inference._providers.
#pragma once

namespace inference::providers {

void init_client();         // ravu_inference._providers._client: streams
void init_openai_client();  // ravu_inference._providers.openai_client
void init_portkey_client();  // ravu_inference._providers.portkey_client
void init_bedrock_client();  // ravu_inference._providers.bedrock: Session and clients
namespace xai { void init(); }  // ravu_inference._providers.xai: the client
void init_anthropic_client();  // ravu_inference._providers.anthropic_client
namespace google {
void init_client();  // ravu_inference._providers.google_genai_client and its types
}
void init_typesafe_client();  // ravu_inference._providers.typesafe_client
void init_cohere_client();       // ravu_inference._providers.cohere_client
void init_voyage_client();       // ravu_inference._providers.voyage_client
void init_huggingface_client();  // ravu_inference._providers.huggingface_client
void init_twelvelabs_client();   // ravu_inference._providers.twelvelabs_client

}  // namespace inference::providers
