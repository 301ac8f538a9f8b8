// ravu_inference.schema.lm_input: what an LM invoker accepts as input.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::schema {

// Defines LMInput, a type alias for a list of messages, a list of message contents, or one plain
// string.
constexpr const char* kModule = "ravu_inference.schema.lm_input";

namespace {

void build_lm_input(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object message = rt::py::lookup("ravu_inference.schema.message.Message");
  nb::object content = rt::py::lookup("ravu_inference.schema.type_alias.MessageContent");
  m.attr("LMInput") =
      ty::union_of({ty::list_of(message), ty::list_of(content), ty::builtin("str")});
  rt::py::set_all(m, {"LMInput"});
}

}  // namespace

void init_lm_input() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the LM input type alias.");
  // The alias needs Message and MessageContent, so their lookup stays in the build function and
  // does not happen during this call.
  rt::py::defer_module(m, &build_lm_input);
}

}  // namespace inference::schema
