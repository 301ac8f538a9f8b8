// ravu_inference.exceptions.extractor_strategy.openrouter_strategy: OpenRouter's meanings
// on top of the OpenAI interface.
#include "inference/exceptions/extractor_strategy/provider_strategies.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Adds OpenRouter's limit source and two statuses to the OpenAI rules. The detail reader prefers
// the limit source found in the error's parsed body and otherwise defers to the OpenAI class.
// init_openrouter_strategy keeps its own small tables for C++ callers and merges them with
// OpenAI's for the class, so the OpenAI setup has to run first.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.openrouter_strategy";
constexpr const char* kInFlightBudget = "openrouter_in_flight_budget";

rt::py::Immortal strategy_class;
rt::py::Immortal detail_table;
rt::py::Immortal status_table_;

// The limit source lies under "metadata" of the body's "error" object, or of the body
// itself when it has no such object, depending on who parsed the reply.
nb::object limit_source(nb::handle body) {
  if (!is_mapping(body)) return nb::none();
  nb::object error = item(body, "error");
  // Both {"error": {"metadata": {"limit_source": "x"}}} and {"metadata": {"limit_source": "x"}}
  // give "x". An "error" that is not a mapping, such as a plain text, falls back to the body as
  // well.
  nb::object payload = is_mapping(error) ? error : nb::borrow(body);
  nb::object metadata = item(payload, "metadata");
  if (!is_mapping(metadata)) return nb::none();
  nb::object source = item(metadata, "limit_source");
  return PyUnicode_Check(source.ptr()) ? source : nb::none();
}

nb::object extract_response_detail(nb::handle self, nb::handle error) {
  nb::object source = limit_source(read_attr(error, "body"));
  // limit_source can return an empty text, which names no limit, so the OpenAI reading is used for
  // it too.
  if (!source.is_none() && PyUnicode_GetLength(source.ptr()) > 0) return source;
  // Names this class rather than the type of self: with a further subclass, the latter would lead
  // back to this method without end.
  return rt::py::super(*strategy_class, self).attr("_extract_response_detail")(error);
}

}  // namespace

nb::object openrouter_limit_source(nb::handle body) { return limit_source(body); }
nb::handle openrouter_detail_table() { return *detail_table; }
nb::handle openrouter_status_table() { return *status_table_; }

void init_openrouter_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies OpenRouter errors raised through the OpenAI interface.");
  m.attr("OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE") = kInFlightBudget;
  nb::dict statuses = status_table({{402, Kind::ProviderBilling}, {408, Kind::APITimeout}});
  nb::dict details = text_table({{kInFlightBudget, Kind::ProviderRateLimit}});
  m.attr("OPENROUTER_STATUS_CODE_MAPPING") = statuses;
  m.attr("OPENROUTER_RESPONSE_DETAIL_MAPPING") = details;
  rt::py::module_types(m, {{"OPENROUTER_STATUS_CODE_MAPPING", kStatusTable},
                           {"OPENROUTER_RESPONSE_DETAIL_MAPPING", kTextTable}});
  // The stored tables hold just OpenRouter's own rows, not the merged ones given to the class
  // below.
  status_table_ = statuses;
  detail_table = details;
  m.def("extract_openrouter_limit_source", &limit_source, nb::arg("body").none(),
        "The `limit_source` of the error metadata in a parsed error body, or None.");

  nb::handle openai = openai_strategy();
  nb::object openai_details =
      rt::py::import("ravu_inference.exceptions.extractor_strategy.openai_strategy")
          .attr("OPENAI_RESPONSE_DETAIL_MAPPING");
  rt::py::ClassBuilder b("OpenRouterOpenAIExtractionStrategy", kModule);
  b.doc("Classifies OpenRouter errors: the OpenAI rules, with the in-flight budget limit as a "
        "rate limit, 402 as billing and 408 as a time-out.");
  b.base(openai);
  b.attr("response_detail_mapping", merged(openai_details, details));
  // The OpenAI setup gives its class no status table of its own, so this reads the attribute
  // through the class, where inheritance supplies it.
  b.attr("status_code_mapping", merged(openai.attr("status_code_mapping"), statuses));
  b.method("_extract_response_detail", &extract_response_detail, nb::arg("self"), nb::arg("error").none());
  annotate_members(b);
  // extract_response_detail needs this reference for its super call, so it is set before the class
  // is published.
  strategy_class = b.build();
  m.attr("OpenRouterOpenAIExtractionStrategy") = *strategy_class;
}

}  // namespace inference::exceptions::strategy
