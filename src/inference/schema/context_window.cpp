// ravu_inference.schema.context_window: the token limits of a language model.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

// Registers a plain record with two optional token limits, built through a deferred module so that
// the class is made by build_context_window and not by the init function itself.
constexpr const char* kModule = "ravu_inference.schema.context_window";

namespace {

void build_context_window(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object limit = ty::optional(ty::builtin("int"));
  rt::records::RecordBuilder b("ContextWindow", kModule);
  b.doc("The token limits of a language model; None where the provider reports none.");
  for (const char* name : {"max_input_tokens", "max_output_tokens"}) {
    nb::kwargs kw;
    kw["default"] = nb::none();
    // Zero is a valid limit and negative numbers are refused, while None stays allowed through the
    // optional type and is the default.
    kw["ge"] = 0;
    b.field_info(name, limit, rt::records::field_info(kw));
  }
  b.str_as_repr();
  m.attr("ContextWindow") = b.build();
  rt::py::set_all(m, {"ContextWindow"});
}

}  // namespace

void init_context_window() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the context window schema.");
  rt::py::defer_module(m, &build_context_window);
}

}  // namespace inference::schema
