// ravu_inference.schema.content_policy.text_constraint: the length limit on text, in
// Unicode code points, cut from either side.
#include <optional>
#include <utility>

#include "inference/schema/content_policy/constraint.h"
#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

// Measures text and cuts what is longer than the maximum from one side. The two Python hooks,
// measure and default_transform, are thin wrappers around length and truncate, which are also
// registered as the native measure and transform, so either route gives the same result.
// build_text_constraint sets left_side, which truncate compares against, and must therefore run
// before a text is cut.
constexpr const char* kModule = "ravu_inference.schema.content_policy.text_constraint";

rt::py::Immortal left_side;

// For a str this counts code points and not bytes, so a single accented letter counts as 1. A
// failure throws, so the optional always holds a value and measure can dereference it.
std::optional<long long> length(nb::handle, nb::handle item) {
  Py_ssize_t n = PyObject_Length(item.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

nb::object measure(nb::handle self, nb::handle item, nb::handle) {
  return nb::int_(*length(self, item));
}

nb::object truncate(nb::handle self, nb::object item) {
  nb::object max_size = self.attr(names().max_size);
  if (max_size.is_none()) return item;
  Py_ssize_t limit = nb::cast<Py_ssize_t>(max_size);
  Py_ssize_t n = PyObject_Length(item.ptr());
  if (n < 0) throw nb::python_error();
  // A text that fits, including one of exactly the limit, comes back as the same object.
  if (n <= limit) return item;
  // The side may also be None, and then the end is cut, as for RIGHT.
  bool left = self.attr(names().truncate_side).equal(*left_side);
  // The side names where text is removed: with a limit of 4, "abcdefgh" becomes "efgh" for LEFT
  // and "abcd" otherwise.
  PyObject* cut = left ? PySequence_GetSlice(item.ptr(), n - limit, n)
                       : PySequence_GetSlice(item.ptr(), 0, limit);
  if (!cut) throw nb::python_error();
  return nb::steal(cut);
}

nb::object default_transform(nb::handle self, nb::object item, nb::handle) {
  return truncate(self, std::move(item));
}

void build_text_constraint(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object truncate_side = rt::py::lookup("ravu_inference.schema.enums.TruncateSide");
  left_side = truncate_side.attr("LEFT");
  nb::object unit = rt::enums::make_str_enum(
      "TextUnit", kModule, "Enumeration for text constraint units.", {{"CHARS", "chars"}});
  m.attr("TextUnit") = unit;

  rt::records::RecordBuilder b("TextConstraint", kModule);
  b.doc("Limits the length of a text, in characters; cuts it from one side to fit.");
  b.base(base_constraint());
  b.field("unit", unit, unit.attr("CHARS"))
      .field("truncate_side", ty::optional(truncate_side), truncate_side.attr("RIGHT"));
  b.method("_measure", &measure, nb::arg("self"), nb::arg("item").none(), nb::arg("loaded").none());
  b.method("_default_transform", &default_transform, nb::arg("self"), nb::arg("item").none(),
           nb::arg("loaded").none());
  nb::object cls = b.build();
  register_native_measure(cls, &length);
  register_native_transform(cls, &truncate);
  m.attr("TextConstraint") = cls;
  rt::py::set_all(m, {"TextConstraint", "TextUnit"});
}

}  // namespace

void init_text_constraint() {
  nb::module_ m = rt::py::define_module(kModule, "Text content constraint schema.");
  rt::py::defer_module(m, &build_text_constraint);
}

}  // namespace inference::schema::content_policy
