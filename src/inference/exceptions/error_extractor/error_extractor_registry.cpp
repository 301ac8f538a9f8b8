// ravu_inference.exceptions.error_extractor.error_extractor_registry: each provider's
// chain of strategies, with the transport strategy last.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "inference/exceptions/error_extractor/extractor.h"
#include "inference/exceptions/modules.h"
#include "inference/providers.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {
namespace {

// Turns a compile-time list of providers into a dictionary from provider member to extractor
// class, and answers lookups from it. One table gives a provider's own strategy path, and the
// other names the providers whose strategies its chain tries. The init function resolves both into
// Python classes and keeps the finished dictionary, with the fallback class, in two process-wide
// slots. Both lookup functions read those slots, so init has to run before either is called.
constexpr const char* kModule = "ravu_inference.exceptions.error_extractor.error_extractor_registry";

rt::py::Immortal extractor_map;
rt::py::Immortal common_extractor;

// Each provider's strategy, as "module.Class".
struct Strategy {
  std::string_view provider;  // ModelProvider member
  std::string_view path;
};
// Adjacent literals join into one path: module `openai_strategy` and class
// `OpenAIExtractionStrategy` give "openai_strategy.OpenAIExtractionStrategy".
constexpr Strategy kStrategies[] = {
#define STRATEGY(M, module, Class, exported) {#M, #module "." #Class},
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, ...) \
  RAVU_FACET(STRATEGY, strategy, M)
#include "inference/providers.def"
#undef PROVIDER
#undef STRATEGY
};

struct Registration {
  std::string_view provider;  // ModelProvider member
  std::string_view chain;     // the members whose strategies are tried, ", " between
};
// Stringizing keeps white space between arguments as one space, so the list must be written with a
// space after each comma. "A,B" would be read as a single name and fail the static assertion.
constexpr Registration kRegistry[] = {
#define EXTRACTORS(M, ...) {#M, #__VA_ARGS__},
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, ...) \
  RAVU_FACET(EXTRACTORS, extractors, M)
#include "inference/providers.def"
#undef PROVIDER
#undef EXTRACTORS
};

// Returns an empty view for an unknown provider, which is the signal `chains_resolve` tests for.
constexpr std::string_view strategy_of(std::string_view provider) {
  for (const Strategy& s : kStrategies)
    if (s.provider == provider) return s.path;
  return {};
}

// Every provider a chain names has a strategy of its own.
constexpr bool chains_resolve() {
  for (const Registration& row : kRegistry)
    for (std::string_view chain = row.chain; !chain.empty();) {
      // For "A, B" the comma is at 1, so "A" is checked and the chain becomes `substr(3)`, "B".
      // The next search finds no comma, `substr(0, npos)` takes all of "B", and the emptied chain
      // ends the loop.
      size_t comma = chain.find(", ");
      if (strategy_of(chain.substr(0, comma)).empty()) return false;
      chain = comma == std::string_view::npos ? std::string_view() : chain.substr(comma + 2);
    }
  return true;
}
static_assert(chains_resolve(), "an `extractors` facet names a provider without a `strategy` facet");

nb::object get_error_extractor(nb::handle provider) {
  // The result is borrowed, and null means either a missing key or a failed lookup such as an
  // unhashable key. Only the missing key may fall through to the common class.
  PyObject* found = PyDict_GetItemWithError(extractor_map.ptr(), provider.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(*common_extractor);
}

nb::list get_all_provider_extractors() {
  nb::list out;
  for (nb::handle cls : nb::borrow<nb::dict>(*extractor_map).values()) out.append(cls());
  return out;
}

}  // namespace


void init_error_extractor_registry() {
  nb::module_ m = rt::py::define_module(kModule, "The error extractor of every provider.");
  nb::object provider = rt::py::lookup("ravu_inference.schema.model_id.ModelProvider");
  common_extractor = rt::py::lookup(
      "ravu_inference.exceptions.error_extractor.common_extractor.CommonErrorExtractor");
  // Keyed in the order of the members' names.
  std::vector<const Registration*> rows;
  // The table is constexpr and cannot be reordered, so pointers to its rows are sorted instead.
  // Dictionaries keep insertion order, so this order also decides the one in
  // `get_all_provider_extractors`.
  for (const Registration& row : kRegistry) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(),
            [](const Registration* a, const Registration* b) { return a->provider < b->provider; });
  nb::dict registry;
  for (const Registration* row : rows) {
    nb::list classes;
    for (std::string_view chain = row->chain; !chain.empty();) {
      size_t comma = chain.find(", ");
      std::string_view member = chain.substr(0, comma);
      chain = comma == std::string_view::npos ? std::string_view() : chain.substr(comma + 2);
      classes.append(rt::py::lookup("ravu_inference.exceptions.extractor_strategy." +
                                    std::string(strategy_of(member))));
    }
    // A chain of one passes its class bare, and a longer one passes a list in chain order.
    registry[provider.attr(std::string(row->provider).c_str())] =
        make_provider_extractor(nb::len(classes) == 1 ? nb::object(classes[0]) : nb::object(classes));
  }
  m.attr("EXTRACTOR_MAP") = registry;
  rt::py::module_types(m, {{"EXTRACTOR_MAP", "dict[ModelProvider, type[BaseErrorExtractor]]"}});
  extractor_map = registry;
  m.def(
      "get_error_extractor", &get_error_extractor, nb::arg("provider").none(),
      nb::sig("def get_error_extractor(provider: ModelProvider | str) -> type[BaseErrorExtractor]"),
      "The extractor class of `provider`, or `CommonErrorExtractor` for a provider without "
      "strategies of its own.");
  m.def("get_all_provider_extractors", &get_all_provider_extractors,
        nb::sig("def get_all_provider_extractors() -> list[BaseErrorExtractor]"),
        "A new instance of every provider's extractor, in registry order.");
}

}  // namespace inference::exceptions::extractor
