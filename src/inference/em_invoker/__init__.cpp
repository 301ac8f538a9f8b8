// ravu_inference.em_invoker: the EM invoker base, its vector fusers, the provider
// invokers and their factory.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/openai/openai_em_invoker.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {
namespace {

// The factory and the export list, once every invoker module is defined.
void finish_package(nb::module_& pkg) {
  init_build_em_invoker();
  // The package's exports, each from its module, in export order.
  constexpr std::pair<std::string_view, std::string_view> kExports[] = {
      {"azure_openai_em_invoker", "AzureOpenAIEMInvoker"},
      {"bedrock_em_invoker", "BedrockEMInvoker"},
      {"cohere_em_invoker", "CohereEMInvoker"},
      {"google_em_invoker", "GoogleEMInvoker"},
      {"huggingface_em_invoker", "HuggingFaceEMInvoker"},
      {"jina_em_invoker", "JinaEMInvoker"},
      {"langchain_em_invoker", "LangChainEMInvoker"},
      {"openai_em_invoker", "OpenAIEMInvoker"},
      {"snowflake_em_invoker", "SnowflakeEMInvoker"},
      {"twelvelabs_em_invoker", "TwelveLabsEMInvoker"},
      {"vllm_em_invoker", "VLLMEMInvoker"},
      {"voyage_em_invoker", "VoyageEMInvoker"},
      {"build_em_invoker", "build_em_invoker"},
  };
  std::vector<std::string_view> names;
  for (const auto& [module, name] : kExports) {
    names.push_back(name);
    std::string path = "ravu_inference.em_invoker." + std::string(module);
    rt::py::reexport(pkg, nb::module_::import_(path.c_str()), {name});
  }
  rt::py::set_all(pkg, names);
}

}  // namespace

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
  // Last: gathers the invoker modules defined above.
  finish_package(pkg);
}

}  // namespace inference::em_invoker
