// ravu_inference.exceptions.extractor_strategy.anthropic_strategy: errors of the
// Anthropic Messages API.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Defines the Python strategy class that turns an Anthropic exception into an invoker error.
// `init_anthropic_strategy` fills three tables, publishes them on the module and hangs them on a
// subclass of the shared base, which supplies the control flow. The two hooks here just read a
// value from the exception; the base looks it up, trying body type, then message, then status,
// then class name. The base class must already exist when the init function runs.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.anthropic_strategy";

// The error type sits in the body ("error" -> "type"): older clients carry no attribute.
nb::object extract_response_detail(nb::handle, nb::handle error) {
  // A missing `body` reads as None, which is no mapping, so this stage yields None and the message
  // stage comes next.
  nb::object body = read_attr(error, "body");
  if (!is_mapping(body)) return nb::none();
  nb::object detail = item(body, "error");
  if (!is_mapping(detail)) return nb::none();
  return item(detail, "type");
}

// No status table is set in this file, so the inherited one applies: 404 gives ModelNotFound and
// 529 gives ProviderOverloaded.
nb::object extract_status_code(nb::handle, nb::handle error) { return read_attr(error, "status_code"); }

}  // namespace

void init_anthropic_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the Anthropic API.");
  nb::dict exceptions = text_table(
      {{"anthropic.AnthropicError", Kind::ModelNotFound},
       {"anthropic.AuthenticationError", Kind::ProviderAuth, Factory::Class, true},
       {"anthropic.BadRequestError", Kind::ProviderInvalidArgs, Factory::Class, true},
       {"anthropic.InternalServerError", Kind::ProviderInternal, Factory::Class, true},
       {"anthropic.NotFoundError", Kind::ModelNotFound, Factory::Class, true},
       {"anthropic.RateLimitError", Kind::ProviderRateLimit, Factory::Class, true},
       {"anthropic.ServiceUnavailableError", Kind::ProviderOverloaded, Factory::Class, true},
       {"anthropic.UnprocessableEntityError", Kind::ProviderInvalidArgs, Factory::Class, true}},
      "anthropic");
  // Text is tried before status: "prompt is too long: 210000 tokens > 200000 maximum" sent with
  // status 400 becomes ContextOverflow, where the status alone would give ProviderInvalidArgs.
  nb::dict patterns = text_table(
      {{R"re(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)re", Kind::ContextOverflow},
       {R"re(.*credit balance is too low.*)re", Kind::ProviderBilling}});
  // A body type without a row here, such as "invalid_request_error", leaves the decision to the
  // later stages.
  nb::dict details = text_table({{"overloaded_error", Kind::ProviderOverloaded},
                                 {"api_error", Kind::ProviderInternal}});
  m.attr("ANTHROPIC_EXCEPTION_MAPPING") = exceptions;
  m.attr("ANTHROPIC_MESSAGE_PATTERN_MAPPING") = patterns;
  m.attr("ANTHROPIC_RESPONSE_DETAIL_MAPPING") = details;
  rt::py::module_types(m, {{"ANTHROPIC_EXCEPTION_MAPPING", kTextTable},
                           {"ANTHROPIC_MESSAGE_PATTERN_MAPPING", kTextTable},
                           {"ANTHROPIC_RESPONSE_DETAIL_MAPPING", kTextTable}});

  rt::py::ClassBuilder b("AnthropicExtractionStrategy", kModule);
  b.doc("Classifies Anthropic errors by the body's error type, message, status and class name.");
  b.base(base_strategy());
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.attr("response_detail_mapping", copy_table(details));
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  m.attr("AnthropicExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
