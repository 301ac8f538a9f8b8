// Module initialisers of ravu_inference.em_invoker.
#pragma once

#include "inference/providers.h"

namespace inference::em_invoker {

void init_em_invoker();      // ravu_inference.em_invoker.em_invoker
void init_schema_package();  // ravu_inference.em_invoker.schema
void init_build_em_invoker();  // ravu_inference.em_invoker.build_em_invoker

// The provider invokers, one module each (ravu_inference.em_invoker.<name>_em_invoker),
// and their wire vocabularies (ravu_inference.em_invoker.schema.<name>): the `em` facet of
// the provider table.
#define EM(M, ns, define, module, Class, schema) \
  namespace ns { void define(); } RAVU_CAT(SCHEMA_, schema)(ns)
#define SCHEMA_schema(ns) namespace ns##_schema { void init_schema_module(); }
#define SCHEMA_no_schema(ns)
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef SCHEMA_no_schema
#undef SCHEMA_schema
#undef EM

// ravu_inference.em_invoker.langchain, made on first import.
namespace langchain { void register_langchain_package(); }

namespace vector_fuser {
void init_package();  // ravu_inference.em_invoker.vector_fuser and its modules
void init_vector_fuser();
void init_average_vector_fuser();
void init_sum_vector_fuser();
void init_build_vector_fuser();
}  // namespace vector_fuser

}  // namespace inference::em_invoker
