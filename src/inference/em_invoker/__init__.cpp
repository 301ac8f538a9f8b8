// ravu_inference.em_invoker: the EM invoker base, its vector fusers and the provider
// invokers.
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/openai/openai_em_invoker.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.em_invoker",
      "Modules concerning the embedding model invokers used in Gen AI applications.", true);
  vector_fuser::init_package();
  init_schema_package();
  init_em_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.em_invoker.em_invoker"),
                   {"BaseEMInvoker"});
  openai::define_openai_invoker();
  openai::define_azure_invoker();
  bedrock::define_bedrock_invoker();
  cohere::define_cohere_invoker();
  google::define_google_invoker();
  huggingface::define_huggingface_invoker();
  jina::define_jina_invoker();
  langchain::define_langchain_invoker();
  langchain::register_langchain_package();
  snowflake::define_snowflake_invoker();
  twelvelabs::define_twelvelabs_invoker();
  vllm::define_vllm_invoker();
  voyage::define_voyage_invoker();
  auto provider = [&](const char* module, std::initializer_list<std::string_view> names) {
    rt::py::reexport(pkg, nb::module_::import_(module), names);
  };
  provider("ravu_inference.em_invoker.azure_openai_em_invoker", {"AzureOpenAIEMInvoker"});
  provider("ravu_inference.em_invoker.bedrock_em_invoker", {"BedrockEMInvoker"});
  provider("ravu_inference.em_invoker.cohere_em_invoker", {"CohereEMInvoker"});
  provider("ravu_inference.em_invoker.google_em_invoker", {"GoogleEMInvoker"});
  provider("ravu_inference.em_invoker.huggingface_em_invoker", {"HuggingFaceEMInvoker"});
  provider("ravu_inference.em_invoker.jina_em_invoker", {"JinaEMInvoker"});
  provider("ravu_inference.em_invoker.langchain_em_invoker", {"LangChainEMInvoker"});
  provider("ravu_inference.em_invoker.snowflake_em_invoker", {"SnowflakeEMInvoker"});
  provider("ravu_inference.em_invoker.openai_em_invoker", {"OpenAIEMInvoker"});
  provider("ravu_inference.em_invoker.twelvelabs_em_invoker", {"TwelveLabsEMInvoker"});
  provider("ravu_inference.em_invoker.vllm_em_invoker", {"VLLMEMInvoker"});
  provider("ravu_inference.em_invoker.voyage_em_invoker", {"VoyageEMInvoker"});
}

}  // namespace inference::em_invoker
