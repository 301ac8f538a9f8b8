// ravu_inference.exceptions.extractor_strategy.google_strategy: errors of the Google
// Gen AI client.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Builds the Python class that sorts Google Gen AI errors, with its tables from status, exception
// name and message pattern to an error kind. init_google_strategy fills three dicts first,
// publishes them as module constants, then passes them through copy_table into a class derived
// from base_strategy(). The one method the class defines itself reads the status from the error's
// `code`.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.google_strategy";

nb::object extract_status_code(nb::handle, nb::handle error) {
  try {
    return read_attr(error, "code");
  } catch (nb::python_error& e) {
    // A failed read counts as no status, so classification can go on by other means.
    // KeyboardInterrupt and SystemExit do not derive from Exception and pass through.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

// Relies on the joining of adjacent literals: GENAI("Aborted") becomes
// "google.genai.errors.Aborted". The argument must therefore be a string literal.
#define GENAI(name) "google.genai.errors." name

}  // namespace

void init_google_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the Google Gen AI client.");
  // 504 is HTTP's gateway time-out, so it gets the same kind as the GatewayTimeout and
  // DeadlineExceeded names below.
  nb::dict statuses = status_table({{504, Kind::APITimeout}}, default_status_map());
  nb::dict exceptions = text_table(
      {{GENAI("Aborted"), Kind::ProviderInvalidArgs, Factory::Class, true},
       {GENAI("AlreadyExists"), Kind::ProviderInvalidArgs, Factory::Class, true},
       {GENAI("BadGateway"), Kind::ProviderInternal, Factory::Class, true},
       {GENAI("DataLoss"), Kind::ProviderInternal, Factory::Class, true},
       {GENAI("DeadlineExceeded"), Kind::APITimeout, Factory::Class, true},
       {GENAI("FailedPrecondition"), Kind::ProviderInvalidArgs, Factory::Class, true},
       {GENAI("Forbidden"), Kind::ProviderAuth, Factory::Class, true},
       {GENAI("GatewayTimeout"), Kind::APITimeout, Factory::Class, true},
       {GENAI("InternalServerError"), Kind::ProviderInternal, Factory::Class, true},
       {GENAI("InvalidArgument"), Kind::ProviderInvalidArgs, Factory::Class, true},
       {GENAI("NotFound"), Kind::ModelNotFound, Factory::Class, true},
       {GENAI("OutOfRange"), Kind::ProviderInvalidArgs, Factory::Class, true},
       {GENAI("PermissionDenied"), Kind::ProviderAuth, Factory::Class, true},
       {GENAI("ResourceExhausted"), Kind::ProviderRateLimit, Factory::Class, true},
       {GENAI("TooManyRequests"), Kind::ProviderRateLimit, Factory::Class, true},
       {GENAI("Unauthenticated"), Kind::ProviderAuth, Factory::Class, true},
       {"google.auth.exceptions.RefreshError", Kind::ProviderAuth, Factory::Class, false}},
      "google");
  // first_match anchors a pattern at the start of the message and compiles it with IGNORECASE, so
  // rows without (?i) ignore case too. "The input token count (1200000) exceeds the maximum number
  // of tokens" meets the second row and becomes ContextOverflow.
  nb::dict patterns = text_table(
      {{R"re(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)re", Kind::ContextOverflow},
       {R"re(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)re", Kind::ContextOverflow},
       {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", Kind::ProviderBilling}});
  m.attr("GOOGLE_STATUS_CODE_MAPPING") = statuses;
  m.attr("GOOGLE_EXCEPTION_MAPPING") = exceptions;
  m.attr("GOOGLE_MESSAGE_PATTERN_MAPPING") = patterns;
  rt::py::module_types(m, {{"GOOGLE_STATUS_CODE_MAPPING", kStatusTable},
                           {"GOOGLE_EXCEPTION_MAPPING", kTextTable},
                           {"GOOGLE_MESSAGE_PATTERN_MAPPING", kTextTable}});

  rt::py::ClassBuilder b("GoogleExtractionStrategy", kModule);
  b.doc("Classifies Google Gen AI errors by message, the integer `code` and class name.");
  b.base(base_strategy());
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.attr("status_code_mapping", copy_table(statuses));
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  m.attr("GoogleExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
