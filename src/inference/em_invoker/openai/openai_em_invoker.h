// The OpenAI embedding invokers: OpenAIEMInvoker and its Azure OpenAI subclass.
#pragma once

#include "inference/em_invoker/provider.h"

namespace inference::em_invoker::openai {

void define_openai_invoker();  // ravu_inference.em_invoker.openai_em_invoker
void define_azure_invoker();   // ravu_inference.em_invoker.azure_openai_em_invoker
nb::handle openai_invoker_class();

// How an embeddings reply sends its vectors: numbers, base64 text to decode, or base64
// text the caller asked for and gets as sent.
enum class Encoding { Numbers, Decoded, Kept };

// The vectors of an embeddings reply (ours decoded, a wire object, or the library's
// record) in input order.
nb::list embedding_vectors(nb::handle reply, Encoding encoding);

}  // namespace inference::em_invoker::openai
