// ravu_inference.exceptions.extractor_strategy.langchain_strategy: LangChain's own
// error codes.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Sorts LangChain errors by the `error_code` they carry. init_langchain_strategy builds one table
// from code to error kind and gives it to a class derived from base_strategy(), together with the
// method that reads the code. The two belong together: what the method returns has to be spelled
// like a key of the table.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.langchain_strategy";

// The value is returned as read, with no conversion or type check.
nb::object extract_response_detail(nb::handle, nb::handle error) { return read_attr(error, "error_code"); }

}  // namespace

void init_langchain_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies LangChain errors by their error code.");
  // OUTPUT_PARSING_FAILURE is the one row classed as ProviderInternal; the other rows concern the
  // request, the credentials, the model's name or the rate.
  nb::dict details = text_table({{"INVALID_PROMPT_INPUT", Kind::ProviderInvalidArgs},
                                 {"INVALID_TOOL_RESULTS", Kind::ProviderInvalidArgs},
                                 {"MESSAGE_COERCION_FAILURE", Kind::ProviderInvalidArgs},
                                 {"MODEL_AUTHENTICATION", Kind::ProviderAuth},
                                 {"MODEL_NOT_FOUND", Kind::ModelNotFound},
                                 {"MODEL_RATE_LIMIT", Kind::ProviderRateLimit},
                                 {"OUTPUT_PARSING_FAILURE", Kind::ProviderInternal}});
  m.attr("LANGCHAIN_RESPONSE_DETAIL_MAPPING") = details;
  rt::py::module_types(m, {{"LANGCHAIN_RESPONSE_DETAIL_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("LangChainExtractionStrategy", kModule);
  b.doc("Classifies LangChain errors by their `error_code`.");
  b.base(base_strategy());
  b.attr("response_detail_mapping", copy_table(details));
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  m.attr("LangChainExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
