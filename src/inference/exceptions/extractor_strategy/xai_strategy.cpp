// ravu_inference.exceptions.extractor_strategy.xai_strategy: gRPC failures of the xAI
// client.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.xai_strategy";

// The text form of the call's gRPC status ("StatusCode.UNAVAILABLE"), or None.
nb::object extract_response_detail(nb::handle, nb::handle error) {
  // An error without `code`, or one whose `code` cannot be called or raises, is treated as having
  // no status, so reading the detail does not replace the original failure with a new one.
  try {
    // When `code()` returns None the result is the text "None", which has no row in the status
    // table.
    return as_text(error.attr("code")());
  } catch (nb::python_error& e) {
    // KeyboardInterrupt, SystemExit and asyncio's CancelledError do not derive from Exception, so
    // they go on to the caller instead of being swallowed as a missing status.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

}  // namespace

void init_xai_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies gRPC errors of the xAI client.");
  // Keys are the text that str() gives for a gRPC status member, so the table needs no import of
  // grpc. They must equal the output of extract_response_detail exactly. ALREADY_EXISTS, ABORTED
  // and FAILED_PRECONDITION all count as conflicts. CANCELLED and UNKNOWN have no row here.
  nb::dict statuses = text_table({{"StatusCode.UNAVAILABLE", Kind::APIConnection},
                                  {"StatusCode.INTERNAL", Kind::ProviderInternal},
                                  {"StatusCode.DEADLINE_EXCEEDED", Kind::APITimeout},
                                  {"StatusCode.INVALID_ARGUMENT", Kind::ProviderInvalidArgs},
                                  {"StatusCode.NOT_FOUND", Kind::ModelNotFound},
                                  {"StatusCode.PERMISSION_DENIED", Kind::ProviderAuth},
                                  {"StatusCode.UNAUTHENTICATED", Kind::ProviderAuth},
                                  {"StatusCode.RESOURCE_EXHAUSTED", Kind::ProviderRateLimit},
                                  {"StatusCode.OUT_OF_RANGE", Kind::ProviderInvalidArgs},
                                  {"StatusCode.ALREADY_EXISTS", Kind::ProviderConflict},
                                  {"StatusCode.ABORTED", Kind::ProviderConflict},
                                  {"StatusCode.FAILED_PRECONDITION", Kind::ProviderConflict},
                                  {"StatusCode.UNIMPLEMENTED", Kind::ProviderInvalidArgs},
                                  {"StatusCode.DATA_LOSS", Kind::ProviderInternal}});
  m.attr("GRPC_STATUS_CODE_MAPPING") = statuses;
  rt::py::module_types(m, {{"GRPC_STATUS_CODE_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("XAIExtractionStrategy", kModule);
  b.doc("Classifies xAI errors by the text form of their gRPC status.");
  b.base(base_strategy());
  // The status goes into the detail mapping rather than the status code mapping because it is
  // text, not an HTTP number. The method bound below supplies the matching key.
  b.attr("response_detail_mapping", copy_table(statuses));
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  // Placed after the mapping and the method so that both are there to be annotated.
  annotate_members(b);
  m.attr("XAIExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
