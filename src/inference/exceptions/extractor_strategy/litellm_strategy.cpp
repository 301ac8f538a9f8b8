// ravu_inference.exceptions.extractor_strategy.litellm_strategy: errors of the LiteLLM
// library, by class name.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Sorts LiteLLM errors purely through a table of qualified exception names. init_litellm_strategy
// publishes the table as a module constant and passes it through copy_table into a class derived
// from base_strategy(). The class defines no method of its own, so how an error is read rests
// wholly on the base.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.litellm_strategy";

}  // namespace

void init_litellm_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies LiteLLM errors by their class name.");
  // Keys are the package name and the class name, as in "litellm.RateLimitError". In LiteLLM the
  // context window, content policy and unsupported parameter errors derive from BadRequestError;
  // all four rows give ProviderInvalidArgs, so the kind is the same whether the class or that
  // parent is matched. ServiceUnavailableError stays apart from InternalServerError: the first is
  // ProviderOverloaded, the second ProviderInternal.
  nb::dict exceptions = text_table({{"litellm.AuthenticationError", Kind::ProviderAuth},
                                    {"litellm.BadRequestError", Kind::ProviderInvalidArgs},
                                    {"litellm.BudgetExceededError", Kind::ProviderRateLimit},
                                    {"litellm.ContentPolicyViolationError", Kind::ProviderInvalidArgs},
                                    {"litellm.ContextWindowExceededError", Kind::ProviderInvalidArgs},
                                    {"litellm.InternalServerError", Kind::ProviderInternal},
                                    {"litellm.InvalidRequestError", Kind::ProviderInvalidArgs},
                                    {"litellm.JSONSchemaValidationError", Kind::ProviderInvalidArgs},
                                    {"litellm.LiteLLMUnknownProvider", Kind::ModelNotFound},
                                    {"litellm.NotFoundError", Kind::ModelNotFound},
                                    {"litellm.RateLimitError", Kind::ProviderRateLimit},
                                    {"litellm.ServiceUnavailableError", Kind::ProviderOverloaded},
                                    {"litellm.UnprocessableEntityError", Kind::ProviderInvalidArgs},
                                    {"litellm.UnsupportedParamsError", Kind::ProviderInvalidArgs}});
  m.attr("LITELLM_EXCEPTION_MAPPING") = exceptions;
  rt::py::module_types(m, {{"LITELLM_EXCEPTION_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("LiteLLMExtractionStrategy", kModule);
  b.doc("Classifies LiteLLM errors by their class name.");
  b.base(base_strategy());
  // The table must be filled before this point, since the class receives what copy_table makes of
  // it now.
  b.attr("exception_mapping", copy_table(exceptions));
  annotate_members(b);
  m.attr("LiteLLMExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
