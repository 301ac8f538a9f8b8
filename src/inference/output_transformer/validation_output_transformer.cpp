// ravu_inference.output_transformer.validation_output_transformer: fails an output that
// lacks required item types.
#include <string>

#include "inference/exceptions/exceptions.h"
#include "inference/output_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Checks a finished output against a set of required item types and returns it unchanged or
// raises. The constructor validates the settings and stores them on the instance; transform reads
// them back on each call, collects the types present and compares the two sets according to the
// mode.
constexpr const char* kModule = "ravu_inference.output_transformer.validation_output_transformer";
constexpr const char* kName = "ValidationOutputTransformer";

nb::object mode_type() {
  static constinit rt::py::Once t{
      [] { return rt::py::lookup("ravu_inference.schema.enums.ValidationOutputMode"); }};
  return nb::borrow(t.get());
}

// Accepts a set or a subclass of it, but not a frozenset, list or None; the members themselves are
// not checked. The mode is converted before either attribute is assigned, so a failed conversion
// leaves both unset. The caller's own set is handed over, not a copy.
void init(nb::handle self, nb::handle output_types, nb::handle mode) {
  init_base(self, "validation_output_transformer", kName);
  if (output_types.is_none() || !PySet_Check(output_types.ptr()) ||
      PySet_GET_SIZE(output_types.ptr()) == 0)
    rt::py::raise_value_error("output_types must be a non-empty set of strings.");
  nb::object converted = mode_type()(mode);
  nb::setattr(self, "output_types", output_types);
  nb::setattr(self, "mode", converted);
}

// The members in ascending code-point order, joined by ", ".
std::string sorted_text(nb::handle types) {
  static constinit rt::py::Once sorted{[] { return rt::py::lookup("builtins.sorted"); }};
  return nb::cast<std::string>(nb::str(", ").attr("join")(sorted(types)));
}

// Never returns, so transform reaches its return statement only when no check failed.
[[noreturn]] void fail(const std::string& message) {
  nb::object error = exceptions::error_class(exceptions::Kind::MissingOutputItem)(
      nb::arg("message") = nb::str(message.c_str(), message.size()));
  exceptions::raise_instance(error);
}

// With "text" and "thinking" required and two text items in the output, the present set is just
// "text": ALL fails naming "thinking", while ANY passes. An output without items fails in both
// modes.
nb::object transform(nb::handle self, nb::object output) {
  nb::set present;
  nb::object items = get_attr(output, names().outputs);
  for (nb::handle item : items) present.add(item.attr("type"));
  nb::object required = self.attr("output_types");
  nb::object mode = self.attr("mode");
  static constinit rt::py::Once all{[] { return nb::object(mode_type().attr("ALL")); }};
  static constinit rt::py::Once any{[] { return nb::object(mode_type().attr("ANY")); }};
  if (mode.equal(all.get())) {
    // Set difference leaves only the absent types, so the message omits those already found.
    nb::object missing = required - present;
    if (nb::len(missing) > 0)
      fail("Missing required LM output item types: " + sorted_text(missing) + ".");
  } else if (mode.equal(any.get())) {
    // Nothing matched, so the message lists the whole required set.
    nb::object matched = present & required;
    if (nb::len(matched) == 0)
      fail("At least one of these LM output item types must be present: " +
           sorted_text(required) + ".");
  }
  return output;
}

}  // namespace

void init_validation_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the validation output transformer.");
  rt::py::ClassBuilder b(kName, kModule);
  b.doc("Checks that a final output holds the required item types: all of them in mode "
        "\"all\", at least one in mode \"any\"; fails with MissingOutputItemError otherwise. "
        "Streamed events pass unchanged.");
  // Only the constructor and transform are defined here; other behaviour is inherited from the
  // identity transformer.
  b.base(package_class("identity_output_transformer", "IdentityOutputTransformer"));
  b.method("__init__", &init, nb::arg("self"), nb::arg("output_types").none(),
           nb::arg("mode").none() = mode_type().attr("ALL"));
  b.method("transform", &transform, nb::arg("self"), nb::arg("output").none(),
           "The same output when it holds the required item types.");
  rt::py::method_types(b, "__init__",
                          {{"output_types", "set[str]"}, {"mode", "ValidationOutputMode | str"}});
  rt::py::method_types(b, "transform", {{"output", "LMOutput"}, {"return", "LMOutput"}});
  m.attr(kName) = b.build();
  rt::py::set_all(m, {kName});
}

}  // namespace inference::output_transformer
