// ravu_inference.exceptions.extractor_strategy.cohere_strategy: errors of the Cohere
// client.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Defines the Python strategy class that classifies exceptions of the Cohere client from two
// tables, message patterns first and qualified class names second. It overrides no hook, so the
// inherited ones for error type and status yield None and those stages are passed over. The shared
// base class must be built before the init function runs.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.cohere_strategy";

// Cohere keeps each of these classes in a module of its own, and the key has to spell that out:
// COHERE("not_found_error", "NotFoundError") gives "cohere.errors.not_found_error.NotFoundError".
#define COHERE(module, name) "cohere.errors." module "." name

}  // namespace

void init_cohere_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the Cohere client.");
  constexpr Factory cls = Factory::Class;
  // Since the status is not read, these rows decide whenever the text matches no pattern. A 404
  // therefore ends as ProviderInvalidArgs through `NotFoundError`, not as the ModelNotFound of the
  // base's status table.
  nb::dict exceptions = text_table(
      {{COHERE("bad_request_error", "BadRequestError"), Kind::ProviderInvalidArgs, cls, true},
       {COHERE("client_closed_request_error", "ClientClosedRequestError"), Kind::ProviderInvalidArgs, cls, true},
       {COHERE("forbidden_error", "ForbiddenError"), Kind::ProviderAuth, cls, true},
       {COHERE("gateway_timeout_error", "GatewayTimeoutError"), Kind::ProviderOverloaded, cls, true},
       {COHERE("internal_server_error", "InternalServerError"), Kind::ProviderInternal, cls, true},
       {COHERE("invalid_token_error", "InvalidTokenError"), Kind::ProviderAuth, cls, true},
       {COHERE("not_found_error", "NotFoundError"), Kind::ProviderInvalidArgs, cls, true},
       {COHERE("not_implemented_error", "NotImplementedError"), Kind::ProviderInvalidArgs, cls, true},
       {COHERE("service_unavailable_error", "ServiceUnavailableError"), Kind::ProviderOverloaded, cls, true},
       {COHERE("too_many_requests_error", "TooManyRequestsError"), Kind::ProviderRateLimit, cls, true},
       {COHERE("unauthorized_error", "UnauthorizedError"), Kind::ProviderAuth, cls, true},
       {COHERE("unprocessable_entity_error", "UnprocessableEntityError"), Kind::ProviderInvalidArgs, cls, true}},
      "cohere");
  // A `BadRequestError` saying "input is too long" stops here as ContextOverflow; with other
  // wording it goes on to its class row and becomes ProviderInvalidArgs.
  nb::dict patterns = text_table(
      {{R"re(.*(input.*too\s+long|text.*too\s+long).*)re", Kind::ContextOverflow},
       {R"re(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)re", Kind::ContextOverflow}});
  m.attr("COHERE_EXCEPTION_MAPPING") = exceptions;
  m.attr("COHERE_MESSAGE_PATTERN_MAPPING") = patterns;
  rt::py::module_types(m, {{"COHERE_EXCEPTION_MAPPING", kTextTable},
                           {"COHERE_MESSAGE_PATTERN_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("CohereExtractionStrategy", kModule);
  b.doc("Classifies Cohere errors by message and class name.");
  b.base(base_strategy());
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  annotate_members(b);
  m.attr("CohereExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
