// ravu_inference.em_invoker.schema: the package of the embedding providers' wire
// vocabularies; each provider family adds its module.
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/schema/bedrock.h"
#include "inference/em_invoker/schema/cohere.h"
#include "inference/em_invoker/schema/google.h"
#include "inference/em_invoker/schema/jina.h"
#include "inference/em_invoker/schema/langchain.h"
#include "inference/em_invoker/schema/openai.h"
#include "inference/em_invoker/schema/twelvelabs.h"
#include "inference/em_invoker/schema/vllm.h"
#include "inference/em_invoker/schema/voyage.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {

void init_schema_package() {
  rt::py::define_module("ravu_inference.em_invoker.schema",
                        "Modules concerning the embedding model invokers schemas used in Gen AI "
                        "applications.",
                        true);
  bedrock_schema::init_schema_module();
  cohere_schema::init_schema_module();
  google_schema::init_schema_module();
  jina_schema::init_schema_module();
  langchain_schema::init_schema_module();
  openai_schema::init_schema_module();
  twelvelabs_schema::init_schema_module();
  vllm_schema::init_schema_module();
  voyage_schema::init_schema_module();
}

}  // namespace inference::em_invoker
