// What the OpenAI client's resource files share: the module, the client's transport
// and its operation resources.
#pragma once

#include <string_view>

#include "inference/_providers/api_client.h"

namespace inference::providers {

constexpr const char* kOpenAIClientModule = "ravu_inference._providers.openai_client";

// The transport of an AsyncOpenAI client.
ApiClient& openai_api(nb::handle client);

// `client.files`, `client.batches` or `client.vector_stores` of the client `client`.
nb::object openai_resource(std::string_view name, nb::handle client);

// Binds the operation resources and the listing types.
void bind_openai_resources(nb::module_& m);

// `client.decisions` of the client `client`, and the binding of its class.
nb::object openai_decisions(nb::handle client);
void bind_openai_decisions(nb::module_& m);
// `client.realtime` (realtime.connect over the websocket layer), in openai_realtime.cpp.
nb::object openai_realtime(nb::handle client);
void bind_openai_realtime(nb::module_& m);

}  // namespace inference::providers
