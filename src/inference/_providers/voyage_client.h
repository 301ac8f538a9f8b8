// The Voyage AI API client's replies as our invokers read them.
#pragma once

#include "rt/py/object.h"

namespace inference::providers {

enum class VoyageReply { Embeddings, Contextualized };

// A reply of our client, its vectors decoded: for `embed` and `multimodal_embed` the
// vectors, for `contextualized_embed` one ContextualizedEmbeddingsResult per document.
struct VoyageEmbeddings {
  VoyageReply kind = VoyageReply::Embeddings;
  nb::list embeddings;
  nb::object usage;  // the reply's "usage" object, or None
  nb::object wire;   // the whole reply
};

// The reply of our client, or nullptr for any other value.
const VoyageEmbeddings* voyage_reply(nb::handle reply);

}  // namespace inference::providers
