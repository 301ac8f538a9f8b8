// ravu_inference.exceptions.extractor_strategy.twelvelabs_strategy: errors of the
// TwelveLabs client.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.twelvelabs_strategy";

}  // namespace

// Publishes two module-level tables and a class made of data alone: it adds no extraction methods,
// so the base class does that work with the mappings set here.
void init_twelvelabs_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the TwelveLabs client.");
  constexpr Factory cls = Factory::Class;
  // The connection, generic API and timeout rows match the client's own class only. The rows
  // ending in `true` also get a second key with the same value, for example
  // "ravu_inference._providers.twelvelabs.NotFoundError" beside "twelvelabs.NotFoundError".
  nb::dict exceptions = text_table(
      {{"twelvelabs.APIConnectionError", Kind::APIConnection},
       {"twelvelabs.APIError", Kind::ProviderInternal},
       {"twelvelabs.APITimeoutError", Kind::APITimeout},
       {"twelvelabs.AuthenticationError", Kind::ProviderAuth, cls, true},
       {"twelvelabs.BadRequestError", Kind::ProviderInvalidArgs, cls, true},
       {"twelvelabs.ConflictError", Kind::ProviderInvalidArgs, cls, true},
       {"twelvelabs.InternalServerError", Kind::ProviderInternal, cls, true},
       {"twelvelabs.NotFoundError", Kind::ModelNotFound, cls, true},
       {"twelvelabs.PermissionDeniedError", Kind::ProviderAuth, cls, true},
       {"twelvelabs.RateLimitError", Kind::ProviderRateLimit, cls, true},
       {"twelvelabs.UnprocessableEntityError", Kind::ProviderInvalidArgs, cls, true}},
      "twelvelabs");
  // Both patterns lead to the context overflow error. "text exceeds the length" fits the first
  // through "exceeds", a blank, "the " and "length". The second needs its parts in order, as in
  // "text token length must be less than 77"; with "less than" before "token length" it would not
  // match.
  nb::dict patterns = text_table(
      {{R"re(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)re", Kind::ContextOverflow},
       {R"re(.*(text|input).*(token\s+length).*(less\s+than).*)re", Kind::ContextOverflow}});
  m.attr("TWELVELABS_EXCEPTION_MAPPING") = exceptions;
  m.attr("TWELVELABS_MESSAGE_PATTERN_MAPPING") = patterns;
  rt::py::module_types(m, {{"TWELVELABS_EXCEPTION_MAPPING", kTextTable},
                           {"TWELVELABS_MESSAGE_PATTERN_MAPPING", kTextTable}});
  rt::py::ClassBuilder b("TwelveLabsExtractionStrategy", kModule);
  b.doc("Classifies TwelveLabs errors by message and class name.");
  b.base(base_strategy());
  // The class gets its own dict, so adding or replacing an entry in the module's table later does
  // not change what the class holds, and the reverse.
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  // Comes after the mappings are set, because it annotates the members that the class being built
  // defines.
  annotate_members(b);
  m.attr("TwelveLabsExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
