// ravu_inference.exceptions.extractor_strategy.voyage_strategy: errors of the Voyage AI
// client.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.voyage_strategy";

}  // namespace

// Sets up the module's tables first and then a class that differs from its base only in the two
// mappings, with no extraction methods of its own.
void init_voyage_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the Voyage AI client.");
  constexpr Factory cls = Factory::Class;
  // Several client classes share one kind: TryAgain is treated like RateLimitError, and
  // MalformedRequestError like InvalidRequestError. Those two, APIConnectionError and Timeout have
  // no `ours` mark, so they get no key under "ravu_inference._providers.voyage"; the other six
  // rows do.
  nb::dict exceptions = text_table(
      {{"voyageai.error.APIConnectionError", Kind::APIConnection},
       {"voyageai.error.APIError", Kind::ProviderInternal, cls, true},
       {"voyageai.error.AuthenticationError", Kind::ProviderAuth, cls, true},
       {"voyageai.error.InvalidRequestError", Kind::ProviderInvalidArgs, cls, true},
       {"voyageai.error.MalformedRequestError", Kind::ProviderInvalidArgs},
       {"voyageai.error.RateLimitError", Kind::ProviderRateLimit, cls, true},
       {"voyageai.error.ServerError", Kind::ProviderInternal, cls, true},
       {"voyageai.error.ServiceUnavailableError", Kind::ProviderOverloaded, cls, true},
       {"voyageai.error.Timeout", Kind::APITimeout},
       {"voyageai.error.TryAgain", Kind::ProviderRateLimit}},
      "voyage");
  // "exceeds the token limit" matches through the second alternative and "maximum allowed tokens"
  // through the third. The closing `.*` takes up whatever follows "token", so the plural needs no
  // form of its own.
  nb::dict patterns = text_table(
      {{R"re(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)re", Kind::ContextOverflow}});
  m.attr("VOYAGE_EXCEPTION_MAPPING") = exceptions;
  m.attr("VOYAGE_MESSAGE_PATTERN_MAPPING") = patterns;
  rt::py::module_types(m, {{"VOYAGE_EXCEPTION_MAPPING", kTextTable},
                           {"VOYAGE_MESSAGE_PATTERN_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("VoyageExtractionStrategy", kModule);
  b.doc("Classifies Voyage AI errors by message and class name.");
  b.base(base_strategy());
  // Separate copies keep the public module tables and the class attributes independent; the
  // callables in them are shared.
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  // Runs once both mappings are in place, as it covers the members this class defines.
  annotate_members(b);
  m.attr("VoyageExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
