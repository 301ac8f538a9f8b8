// The embeddings resource of the OpenAI API client (`client.embeddings.create(...)`) and
// the reply it gives when it asked for base64 itself: the vectors decoded once, in C++.
#pragma once

#include <optional>
#include <vector>

#include "inference/_providers/api_client.h"

namespace inference::providers {

// The transport of an AsyncOpenAI client.
ApiClient& openai_api(nb::handle client);

// `client.embeddings` of the client `client`.
nb::object openai_embeddings(nb::handle client);

// Whether `client` is our AsyncOpenAI, whose embeddings call C++ can await directly.
bool is_openai_client(nb::handle client);
// `client.embeddings.create(**fields)` of our client, as a C++ task giving the reply as
// received: its vectors are read, and base64 ones decoded, by the caller.
rt::coro::Task<nb::object> create_embeddings(nb::object client, nb::dict fields);

// Binds the embeddings resource and its reply types.
void bind_openai_embeddings(nb::module_& m);

// One decoded embedding of a reply: its list of floats and the item's "index", when it
// has one.
struct DecodedEmbedding {
  nb::object vector;
  std::optional<long long> index;
};

// The decoded embeddings of a reply that `embeddings.create` decoded itself, or nullptr
// for any other value.
const std::vector<DecodedEmbedding>* decoded_embeddings(nb::handle reply);

}  // namespace inference::providers
