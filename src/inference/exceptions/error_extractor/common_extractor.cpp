// ravu_inference.exceptions.error_extractor.common_extractor: the extractor of
// providers without strategies of their own.
#include "inference/exceptions/error_extractor/extractor.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {
namespace {

// Defines an extractor whose chain holds a single strategy, the common one, and which inherits
// `resolve` from the base extractor. The base class must already exist when
// `init_common_extractor` runs.
constexpr const char* kModule = "ravu_inference.exceptions.error_extractor.common_extractor";

void common_init(nb::handle self) {
  nb::list strategies;
  // The second pair of parentheses creates an instance, so each extractor has its own strategy
  // object.
  strategies.append(strategy::common_strategy()());
  // Called on the base class explicitly, since `self.__init__` would lead back here.
  base_extractor().attr("__init__")(self, strategies);
}

}  // namespace

void init_common_extractor() {
  nb::module_ m = rt::py::define_module(kModule, "The extractor of transport errors alone.");
  rt::py::ClassBuilder b("CommonErrorExtractor", kModule);
  b.doc("Resolves transport errors and HTTP statuses only, through `CommonExtractionStrategy`.");
  b.base(base_extractor());
  b.method("__init__", &common_init, nb::arg("self"));
  m.attr("CommonErrorExtractor") = b.build();
}

}  // namespace inference::exceptions::extractor
