// ravu_inference.exceptions.error_translator: the translator that the retry loop
// applies to every failure of an attempt.
#include "inference/exceptions/exceptions.h"
#include "inference/exceptions/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions {
namespace {

// Defines a callable that binds a provider's extractor and an invoker class name once, then
// converts the exceptions passed to it. Construction stores both on the instance, and a call reads
// them back.
constexpr const char* kModule = "ravu_inference.exceptions.error_translator";

void translator_init(nb::handle self, nb::handle provider, nb::handle class_name) {
  // The lookup waits for the first construction, so the registry need not be ready when this
  // module is initialised.
  static constinit rt::py::Once get_error_extractor{[] {
    return rt::py::lookup(
        "ravu_inference.exceptions.error_extractor.error_extractor_registry.get_error_extractor");
  }};
  // The registry function returns a class, and the second call makes the instance that this
  // translator keeps.
  nb::setattr(self, "_extractor", get_error_extractor(provider)());
  nb::setattr(self, "_class_name", class_name);
}

nb::object translate(nb::handle self, nb::handle error) {
  // An error that is already an invoker error comes back as the same object, so its class, message
  // and debug record survive a second translation.
  if (is_invoker_error(error)) return nb::borrow(error);
  return self.attr("_extractor").attr("resolve")(error, nb::arg("class_name") = self.attr("_class_name"));
}

}  // namespace

void init_error_translator() {
  nb::module_ m = rt::py::define_module(kModule, "Translates provider errors into invoker errors.");
  rt::py::ClassBuilder b("InvokerErrorTranslator", kModule);
  b.doc("Turns any exception of a provider call into an invoker error for the invoker class "
        "`class_name`, through `provider`'s extractor; returns the error, never raises it.");
  b.method("__init__", &translator_init, nb::arg("self"), nb::arg("provider").none(),
           nb::arg("class_name").none());
  b.method("__call__", &translate, nb::arg("self"), nb::arg("error").none(),
           "The invoker error for `error`.");
  rt::py::method_types(b, "__init__", {{"provider", "ModelProvider | str"}, {"class_name", "str"}});
  rt::py::method_types(b, "__call__", {{"error", "BaseException"}, {"return", "BaseInvokerError"}});
  m.attr("InvokerErrorTranslator") = b.build();
}

}  // namespace inference::exceptions
