// ravu_inference.exceptions.extractor_strategy.openai_strategy: errors of the OpenAI
// interface, shared by every OpenAI-compatible provider.
#include "inference/exceptions/extractor_strategy/pattern.h"
#include "inference/exceptions/extractor_strategy/provider_strategies.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Sorts errors of the OpenAI interface by error code, message, status and exception name. The
// detail and status readers share the error's `code`: a value that converts to a status goes to
// the status reader, other values serve as a detail. A quota code is checked against the message
// first, through a method that subclasses can replace. init_openai_strategy fills the tables and
// the two immortal objects, and must run before openai_strategy() or the throttle check is used.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.openai_strategy";

rt::py::Immortal openai_class;
rt::py::Immortal throttle_patterns;

// The converter is a Python function found by its dotted path. The static keeps one holder for all
// calls, and constinit makes the compiler reject it if it would need initialising at run time.
nb::object coerce_status(nb::handle value) {
  static constinit rt::py::Once coerce{
      [] { return rt::py::lookup("ravu_inference.utils.openai.coerce_openai_status_code"); }};
  return coerce(value);
}

bool matches_transient_throttle_prose(nb::handle self, nb::handle error) {
  // The message is fetched through self, so a subclass that overrides _extract_message changes
  // this check too.
  Subject message(self.attr("_extract_message")(error));
  return !first_match(*throttle_patterns, message).is_none();
}

// The error's code, unless it is numeric (a status, read by the status reader) or it is
// "insufficient_quota" with throttle prose: that code means exhausted billing on OpenAI
// but a transient throttle on Azure OpenAI, and the message then decides.
nb::object extract_response_detail(nb::handle self, nb::handle error) {
  nb::object code = read_attr(error, "code");
  // Python equality lets a code of any type be compared: None or a number is simply unequal. A
  // negative result means the comparison raised.
  int quota = PyObject_RichCompareBool(code.ptr(), nb::str("insufficient_quota").ptr(), Py_EQ);
  if (quota < 0) throw nb::python_error();
  // With code "insufficient_quota" and the message "You have exceeded token rate limit", this
  // returns None; the message table then has a rate limit row for that text, where the code itself
  // would have meant ProviderBilling.
  if (quota && nb::cast<bool>(self.attr("_matches_transient_throttle_prose")(error)))
    return nb::none();
  // Leaves the value to extract_status_code, which converts the same `code`, so a number is not
  // looked up as a detail.
  if (!coerce_status(code).is_none()) return nb::none();
  return code;
}

nb::object extract_status_code(nb::handle, nb::handle error) {
  nb::object status = coerce_status(read_attr(error, "status_code"));
  // A falsy status such as 0 counts as absent, and `code` is tried instead.
  if (!status.is_none() && PyObject_IsTrue(status.ptr()) == 1) return status;
  return coerce_status(read_attr(error, "code"));
}

}  // namespace

// Holds the class only once init_openai_strategy has run; the OpenRouter setup derives from it.
nb::handle openai_strategy() { return *openai_class; }

void init_openai_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the OpenAI interface.");
  // In the OpenAI library APITimeoutError derives from APIConnectionError, so it needs its own row
  // to be told apart as a time-out.
  nb::dict exceptions = text_table(
      {{"openai.AuthenticationError", Kind::ProviderAuth, Factory::Class, true},
       {"openai.BadRequestError", Kind::ProviderInvalidArgs, Factory::Class, true},
       {"openai.ConflictError", Kind::ProviderOverloaded, Factory::Class, true},
       {"openai.ContentFilterFinishReasonError", Kind::ProviderInvalidArgs},
       {"openai.InternalServerError", Kind::ProviderInternal, Factory::Class, true},
       {"openai.NotFoundError", Kind::ModelNotFound, Factory::Class, true},
       {"openai.PermissionDeniedError", Kind::ProviderAuth, Factory::Class, true},
       {"openai.RateLimitError", Kind::ProviderRateLimit, Factory::Class, true},
       {"openai.UnprocessableEntityError", Kind::ProviderInvalidArgs, Factory::Class, true},
       {"openai.APITimeoutError", Kind::APITimeout},
       {"openai.APIConnectionError", Kind::APIConnection}},
      "openai");
  nb::dict details = text_table({{"context_length_exceeded", Kind::ContextOverflow},
                                 {"insufficient_quota", Kind::ProviderBilling},
                                 {"model_not_found", Kind::ModelNotFound},
                                 {"no_organization", Kind::ProviderAuth, Factory::NoOrganization},
                                 {"rate_limit_exceeded", Kind::ProviderRateLimit}});
  // Row order matters, as first_match returns the first key that matches. "You exceeded your
  // current quota, please check your plan and billing details" meets the billing row before the
  // general quota row, which would make it a rate limit. Likewise "Input tokens per minute limit
  // exceeded" meets the per-minute row before the broad context row. Put narrow patterns above the
  // wide ones they overlap.
  nb::dict patterns = text_table({
      {R"re((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)re", Kind::ProviderAuth},
      {R"re((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)re",
       Kind::ProviderAuth},
      {R"re((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)re", Kind::ProviderAuth},
      {R"re((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)re", Kind::ContextOverflow},
      {R"re((?i).*maximum\s+context\s+length.*requested.*tokens.*)re", Kind::ContextOverflow},
      {R"re((?i).*billing hard limit has been reached.*)re", Kind::ProviderBilling},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", Kind::ProviderBilling},
      {R"re((?i).*\benforced spend limit\b.*)re", Kind::ProviderBilling},
      {R"re((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)re", Kind::ProviderBilling},
      {R"re((?i).*\binsufficient balance\b.*)re", Kind::ProviderBilling},
      {R"re((?i).*\binsufficient credits\b.*)re", Kind::ProviderBilling},
      {R"re((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)re", Kind::ProviderRateLimit},
      {R"re((?i).*rate\s*limit.*not\s*set.*)re", Kind::ProviderInvalidArgs},
      {R"re((?i).*exceeded.*(current )?quota.*)re", Kind::ProviderRateLimit},
      {R"re((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)re",
       Kind::ProviderRateLimit},
      {R"re((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)re", Kind::ProviderRateLimit},
      {R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re", Kind::ProviderRateLimit},
      {R"re((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)re",
       Kind::ContextOverflow},
      {R"re((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)re",
       Kind::ContextOverflow},
      {R"re((?i).*no\s+healthy\s+upstream.*)re", Kind::ProviderInternal},
  });
  // The second pattern repeats the per-minute row of the table above. Keep them in step: a text
  // matched here loses its quota code and needs a message row to be classed as a rate limit.
  nb::tuple throttle = nb::make_tuple(R"re((?i).*exceeded token rate limit.*)re",
                                      R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re");
  m.attr("OPENAI_EXCEPTION_MAPPING") = exceptions;
  m.attr("OPENAI_RESPONSE_DETAIL_MAPPING") = details;
  m.attr("OPENAI_MESSAGE_PATTERN_MAPPING") = patterns;
  m.attr("OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS") = throttle;
  rt::py::module_types(m, {{"OPENAI_EXCEPTION_MAPPING", kTextTable},
                           {"OPENAI_RESPONSE_DETAIL_MAPPING", kTextTable},
                           {"OPENAI_MESSAGE_PATTERN_MAPPING", kTextTable},
                           {"OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS", "tuple[str, ...]"}});
  // The throttle check reads this reference, so rebinding the module constant from Python does not
  // change it.
  throttle_patterns = throttle;

  rt::py::ClassBuilder b("OpenAIExtractionStrategy", kModule);
  b.doc("Classifies errors of the OpenAI interface by error code, message, status and class name.");
  b.base(base_strategy());
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("response_detail_mapping", copy_table(details));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  b.method("_matches_transient_throttle_prose", &matches_transient_throttle_prose, nb::arg("self"),
           nb::arg("error").none(), "Whether the error's message speaks of a transient token throttle.");
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  // Must be assigned before the next line reads it back.
  openai_class = b.build();
  m.attr("OpenAIExtractionStrategy") = *openai_class;
}

}  // namespace inference::exceptions::strategy
