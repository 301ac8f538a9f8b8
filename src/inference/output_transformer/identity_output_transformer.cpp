// ravu_inference.output_transformer.identity_output_transformer: changes nothing.
#include "inference/output_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Returns its argument alone in a new list, and this one function serves as both hooks of the
// class, since an item and an event are treated alike. The object itself is passed on, not a copy.
// The first parameter is the transformer, which is not needed.
nb::list one(nb::handle, nb::handle value) { return single(value); }

}  // namespace

void init_identity_output_transformer() {
  constexpr const char* kModule = "ravu_inference.output_transformer.identity_output_transformer";
  nb::module_ m = rt::py::define_module(kModule, "Defines the identity output transformer.");
  rt::py::ClassBuilder b("IdentityOutputTransformer", kModule);
  b.doc("Passes every output item and every event on unchanged.");
  // Looked up by module path, so the module of the base class must have been initialised before.
  b.base(package_class("output_transformer", "BaseOutputTransformer"));
  // Having both hooks here lets a subclass override just one: the JSON transformer replaces the
  // item hook, the event filter the event hook.
  b.method("_transform_output_item", &one, nb::arg("self"), nb::arg("output_item").none(),
           "A list holding the given item itself.");
  b.method("_transform_event", &one, nb::arg("self"), nb::arg("event").none(),
           "A list holding the given event itself.");
  rt::py::method_types(b, "_transform_output_item",
                          {{"output_item", "LMOutputItem"}, {"return", "list[LMOutputItem]"}});
  rt::py::method_types(b, "_transform_event", {{"event", "Event"}, {"return", "list[Event]"}});
  m.attr("IdentityOutputTransformer") = b.build();
  rt::py::set_all(m, {"IdentityOutputTransformer"});
}

}  // namespace inference::output_transformer
