// The Decisions resource of the OpenAI API client, and what it needs of the client.
#pragma once

#include "inference/_providers/api_client.h"

namespace inference::providers {

// The transport of an AsyncOpenAI client.
ApiClient& openai_api(nb::handle client);

// Binds `AsyncDecisions` in the client's module.
void bind_openai_decisions(nb::module_& m);

// `client.decisions` of the AsyncOpenAI client `client`.
nb::object openai_decisions(nb::handle client);

}  // namespace inference::providers
