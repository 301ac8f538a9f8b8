// ravu_inference.exceptions.extractor_strategy.typesafe_strategy: errors of the TypeSafe
// decision service, directly or through OpenRouter.
#include "inference/exceptions/extractor_strategy/provider_strategies.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.typesafe_strategy";

// An error without a `body` gives None to the OpenRouter reader instead of raising, while an
// exception other than AttributeError from the attribute passes through.
nb::object extract_response_detail(nb::handle, nb::handle error) {
  return openrouter_limit_source(read_attr(error, "body"));
}

nb::object extract_status_code(nb::handle, nb::handle error) {
  nb::object status = read_attr(error, "status");
  // A status counts only when it is a Python int or a subclass of it, such as an HTTPStatus
  // member. The text "429" gives None, as does a missing attribute, so neither is looked up as a
  // status.
  return PyLong_Check(status.ptr()) ? status : nb::none();
}

}  // namespace

void init_typesafe_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the TypeSafe decision service.");
  // OpenRouter's table goes second so that its value wins where both tables name a status. The
  // default rows keep their places, and statuses known only to OpenRouter follow them.
  nb::dict statuses = merged(default_status_map(), openrouter_status_table());
  // Only the last two rows get a key for our own client. It drops the SDK's inner path, so the
  // third row also appears as "ravu_inference._providers.typesafe.TypeSafeInternalServerError".
  nb::dict exceptions = text_table(
      {{"typesafe_sdk._core.errors.TypeSafeAPIConnectionError", Kind::APIConnection},
       {"typesafe_sdk._core.errors.TypeSafeAPITimeoutError", Kind::APITimeout},
       {"typesafe_sdk._core.errors.TypeSafeInternalServerError", Kind::ProviderInternal,
        Factory::Class, true},
       {"typesafe_sdk._core.errors.TypeSafeAPIResponseValidationError", Kind::ProviderInternal,
        Factory::Class, true}},
      "typesafe");
  m.attr("TYPESAFE_STATUS_CODE_MAPPING") = statuses;
  m.attr("TYPESAFE_EXCEPTION_MAPPING") = exceptions;
  rt::py::module_types(m, {{"TYPESAFE_STATUS_CODE_MAPPING", kStatusTable},
                           {"TYPESAFE_EXCEPTION_MAPPING", kTextTable}});

  rt::py::ClassBuilder b("TypeSafeExtractionStrategy", kModule);
  b.doc("Classifies TypeSafe errors by OpenRouter's limit source, the integer `status` and the "
        "class name.");
  b.base(base_strategy());
  // Copied because the table belongs to the OpenRouter strategy; a change made through this class
  // must not reach that one.
  b.attr("response_detail_mapping", copy_table(openrouter_detail_table()));
  b.attr("status_code_mapping", copy_table(statuses));
  b.attr("exception_mapping", copy_table(exceptions));
  // `none()` lets the binding accept None as the error. read_attr then finds no `body` or `status`
  // on it and falls back to None.
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  // Must follow the mappings and both methods, since only members already defined on the class can
  // be annotated.
  annotate_members(b);
  m.attr("TypeSafeExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
