// Module initialisers of ravu_inference.em_invoker.
#pragma once

namespace inference::em_invoker {

void init_em_invoker();      // ravu_inference.em_invoker.em_invoker
void init_schema_package();  // ravu_inference.em_invoker.schema
void init_build_em_invoker();  // ravu_inference.em_invoker.build_em_invoker

// The provider invokers, one module each (ravu_inference.em_invoker.<name>_em_invoker).
namespace bedrock { void define_bedrock_invoker(); }
namespace cohere { void define_cohere_invoker(); }
namespace google { void define_google_invoker(); }
namespace huggingface { void define_huggingface_invoker(); }
namespace jina { void define_jina_invoker(); }
namespace langchain {
void define_langchain_invoker();
void register_langchain_package();  // ravu_inference.em_invoker.langchain, made on first import
}  // namespace langchain
namespace snowflake { void define_snowflake_invoker(); }
namespace twelvelabs { void define_twelvelabs_invoker(); }
namespace vllm { void define_vllm_invoker(); }
namespace voyage { void define_voyage_invoker(); }

namespace vector_fuser {
void init_package();  // ravu_inference.em_invoker.vector_fuser and its modules
void init_vector_fuser();
void init_average_vector_fuser();
void init_sum_vector_fuser();
void init_build_vector_fuser();
}  // namespace vector_fuser

}  // namespace inference::em_invoker
