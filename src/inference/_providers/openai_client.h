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

}  // namespace inference::providers
