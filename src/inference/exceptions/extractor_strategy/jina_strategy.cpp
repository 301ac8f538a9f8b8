// ravu_inference.exceptions.extractor_strategy.jina_strategy: errors of the Jina
// embedding service, by HTTP status.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Sorts Jina errors by HTTP status alone. The status reader looks on the error and then on its
// response, and the class built in init_jina_strategy pairs it with a table covering 500 to 599 as
// well as the default statuses. That table is written in three layers, each overriding the one
// before, so their order decides the result.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.jina_strategy";
constexpr int kServerErrorMin = 500;
constexpr int kServerErrorMax = 600;

// The status the error carries itself, else the status of its response.
nb::object extract_status_code(nb::handle, nb::handle error) {
  nb::object status = read_attr(error, "status");
  // The test is for None, not for truth, so any other value ends the search without a look at the
  // response.
  if (!status.is_none()) return status;
  nb::object response = read_attr(error, "response");
  if (response.is_none()) return nb::none();
  int truth = PyObject_IsTrue(response.ptr());
  // A negative result means the truth test itself raised; throwing passes that Python error on.
  if (truth < 0) throw nb::python_error();
  return truth ? read_attr(response, "status_code") : nb::none();
}

}  // namespace

void init_jina_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies Jina errors by their HTTP status.");
  m.attr("HTTP_SERVER_ERROR_MIN") = kServerErrorMin;
  m.attr("HTTP_SERVER_ERROR_MAX") = kServerErrorMax;
  nb::tuple overloaded = nb::make_tuple(502, 503, 504);
  m.attr("HTTP_OVERLOADED_STATUSES") = overloaded;
  nb::dict statuses;
  // The upper bound is exclusive: 599 is the last status filled in.
  for (int s = kServerErrorMin; s < kServerErrorMax; ++s)
    statuses[nb::int_(s)] = exceptions::error_class(Kind::ProviderInternal);
  // The final 1 lets the default map replace rows already present. 503 starts as ProviderInternal,
  // may be changed here, and ends as ProviderOverloaded through the loop below, which must stay
  // last.
  PyDict_Merge(statuses.ptr(), default_status_map().ptr(), 1);
  for (nb::handle s : overloaded) statuses[s] = exceptions::error_class(Kind::ProviderOverloaded);
  m.attr("JINA_STATUS_CODE_MAPPING") = statuses;
  rt::py::module_types(m, {{"HTTP_OVERLOADED_STATUSES", "tuple[int, ...]"},
                           {"JINA_STATUS_CODE_MAPPING", kStatusTable}});
  rt::py::ClassBuilder b("JinaExtractionStrategy", kModule);
  b.doc("Classifies Jina errors by HTTP status: every 5xx status is a server-side error.");
  b.base(base_strategy());
  b.attr("status_code_mapping", copy_table(statuses));
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  m.attr("JinaExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
