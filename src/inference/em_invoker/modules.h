// Module initialisers of ravu_inference.em_invoker.
#pragma once

namespace inference::em_invoker {

void init_em_invoker();      // ravu_inference.em_invoker.em_invoker
void init_schema_package();  // ravu_inference.em_invoker.schema
void init_build_em_invoker();  // ravu_inference.em_invoker.build_em_invoker

// The provider invokers, one module each (ravu_inference.em_invoker.<name>_em_invoker),
// are declared where the package makes them, from the provider table.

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
