// The OpenAI embedding invokers: OpenAIEMInvoker and its Azure OpenAI subclass.
#pragma once

#include "inference/em_invoker/provider.h"

namespace inference::em_invoker::openai {

void define_openai_invoker();  // ravu_inference.em_invoker.openai_em_invoker
void define_azure_invoker();   // ravu_inference.em_invoker.azure_openai_em_invoker
nb::handle openai_invoker_class();

// The vectors of an embeddings reply (ours decoded, a wire object, or the library's
// record): ordered by "index" when every item has one, else as the reply lists them.
nb::list embedding_vectors(nb::handle reply);

}  // namespace inference::em_invoker::openai
