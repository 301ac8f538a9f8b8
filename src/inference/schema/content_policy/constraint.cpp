// ravu_inference.schema.content_policy.constraint: the constraint base shared by the
// text, image and audio limits, its violation rule and its memoising lazy decoder.
#include "inference/schema/content_policy/constraint.h"

#include <string>

#include "inference/companion.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

constexpr const char* kModule = "ravu_inference.schema.content_policy.constraint";

struct State {
  rt::py::Logger logger;
  rt::py::Immortal on_violation;
  rt::py::Immortal raise_member;
  rt::py::Immortal lazy_load;
  rt::py::Immortal base;
  rt::py::Immortal partial;
  rt::py::Immortal check_optional_packages;
};

State& state() {
  static State s;
  return s;
}

// --- _LazyLoad ------------------------------------------------------------------------

void lazy_init(nb::handle self, nb::object loader) {
  nb::setattr(self, "_loader", loader);
  nb::setattr(self, "_value", nb::none());
  nb::setattr(self, "_is_loaded", nb::bool_(false));
}

nb::object lazy_get(nb::handle self) {
  if (!nb::cast<bool>(self.attr("_is_loaded"))) {
    nb::object value = self.attr("_loader")();
    nb::setattr(self, "_value", value);
    nb::setattr(self, "_is_loaded", nb::bool_(true));
  }
  return self.attr("_value");
}

nb::object build_lazy_load() {
  rt::py::ClassBuilder b("_LazyLoad", kModule);
  b.doc("Memoises a zero-argument loader: the first `get()` calls it, later ones reuse it.");
  b.attr("__slots__", nb::make_tuple("_loader", "_value", "_is_loaded"));
  b.method("__init__", &lazy_init, nb::arg("self"), nb::arg("loader").none());
  b.method("get", &lazy_get, nb::arg("self"), "The loaded value, loading it on first use.");
  return b.build();
}

// --- BaseConstraint -------------------------------------------------------------------

nb::object validate_bounds(nb::handle self) {
  require_a_bound(self);
  self.attr("_validate_axis_bounds")(self.attr("min_size"), self.attr("max_size"));
  return nb::borrow(self);
}

nb::object check_bounds(nb::handle self, nb::handle size) {
  nb::object max_size = self.attr("max_size");
  nb::object min_size = self.attr("min_size");
  bool violates_max = !max_size.is_none() && size > max_size;
  bool violates_min = !min_size.is_none() && size < min_size;
  return nb::make_tuple(violates_max, violates_min);
}

std::string bounds_text(nb::handle self) {
  return "[min_size=" + text(self.attr("min_size")) + ", max_size=" + text(self.attr("max_size")) +
         "]";
}

nb::object enforce(nb::handle self, nb::object item) {
  nb::object loaded = lazy_load(self, item);
  nb::object checked = self.attr("_initial_check")(item, loaded);
  nb::object violates_max = checked[0], violates_min = checked[1], size = checked[2];
  if (!nb::cast<bool>(violates_max) && !nb::cast<bool>(violates_min)) return item;
  if (self.attr("on_violation").equal(*state().raise_member)) {
    self.attr("_raise_violation")(size, violates_max);
    return item;
  }
  const rt::py::Logger& log = state().logger;
  if (log.enabled(rt::py::Logger::INFO))
    log.info("Content size " + text(size) + " violates " +
             text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__")) +
             " constraint (max_size=" + text(self.attr("max_size")) +
             ", min_size=" + text(self.attr("min_size")) + ", unit=" + unit_text(self) +
             "); transforming.");
  nb::object transform = self.attr("transform_func");
  nb::object transformed = transform.is_none() ? self.attr("_default_transform")(item, loaded)
                                               : transform(item);
  self.attr("_post_transformation_check")(transformed);
  return transformed;
}

nb::object load(nb::handle, nb::handle) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
}

}  // namespace

nb::handle base_constraint() { return *state().base; }
nb::handle on_violation() { return *state().on_violation; }

std::string text(nb::handle value) { return rt::py::str(value); }

std::string unit_text(nb::handle self) { return text(self.attr("unit")); }

nb::object lazy_load(nb::handle self, nb::handle item) {
  State& s = state();
  return s.lazy_load(s.partial(self.attr("_load"), item));
}

void require_a_bound(nb::handle self) {
  if (self.attr("max_size").is_none() && self.attr("min_size").is_none())
    rt::py::raise_value_error("At least one of `max_size` or `min_size` must be set.");
}

void validate_axis_bounds(nb::handle min_bound, nb::handle max_bound, nb::handle axis_name) {
  if (min_bound.is_none() || max_bound.is_none() || min_bound <= max_bound) return;
  std::string suffix;
  if (PyUnicode_Check(axis_name.ptr()) && PyUnicode_GetLength(axis_name.ptr()) > 0)
    suffix = " " + text(axis_name);
  rt::py::raise_value_error("min_size" + suffix + " (" + text(min_bound) +
                            ") cannot be greater than max_size" + suffix + " (" +
                            text(max_bound) + ").");
}

nb::object base_initial_check(nb::handle self, nb::handle item, nb::handle loaded) {
  nb::object size = self.attr("_measure")(item, loaded);
  nb::object bounds = self.attr("_check_bounds")(size);
  return nb::make_tuple(bounds[0], bounds[1], nb::str(size));
}

void base_raise_violation(nb::handle self, nb::handle size, nb::handle violates_max) {
  const char* bound = nb::cast<bool>(violates_max) ? "max_size" : "min_size";
  std::string name =
      text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
  rt::py::raise_value_error("Content violates " + name + " constraint: " + bound + "=" +
                            text(self.attr(bound)) + " (" + unit_text(self) +
                            "), actual size=" + text(size) + ".");
}

void base_post_transformation_check(nb::handle self, nb::handle transformed) {
  nb::object size = self.attr("_measure")(transformed, lazy_load(self, transformed));
  nb::object bounds = self.attr("_check_bounds")(size);
  if (nb::cast<bool>(bounds[0]) || nb::cast<bool>(bounds[1]))
    rt::py::raise_value_error("Size is now " + text(size) + " (" + unit_text(self) +
                              "), still outside " + bounds_text(self) + ".");
}

nb::object media_engine(const char* module, const char* error_message, const char* extra) {
  State& s = state();
  s.check_optional_packages(module, nb::arg("error_message") = error_message,
                            nb::arg("extras") = extra);
  return rt::py::import(module);
}

void init_constraint() {
  nb::module_ m =
      rt::py::define_module(kModule, "Base constraint schema shared across content modalities.");
  State& s = state();
  s.logger = companion_logger(kModule);
  s.partial = rt::py::lookup("functools.partial");
  s.check_optional_packages = companion("ravu_core.utils.check_optional_packages");
  s.on_violation = rt::enums::make_str_enum(
      "OnViolation", kModule, "Enumeration for behavior when a constraint is exceeded.",
      {{"TRANSFORM", "transform"}, {"RAISE", "raise"}});
  s.raise_member = s.on_violation.attr("RAISE");
  m.attr("OnViolation") = *s.on_violation;
  s.lazy_load = build_lazy_load();
  m.attr("_LazyLoad") = *s.lazy_load;

  namespace ty = rt::py::typing;
  auto bound = [] {
    nb::kwargs kw;
    kw["default"] = nb::none();
    kw["ge"] = 1;
    return rt::records::field_info(kw);
  };
  nb::list one_arg;
  one_arg.append(ty::any());
  nb::object callable = rt::py::lookup("typing.Callable")[nb::make_tuple(one_arg, ty::any())];
  nb::object skip_schema = rt::py::lookup("pydantic.json_schema.SkipJsonSchema");
  nb::kwargs excluded;
  excluded["default"] = nb::none();
  excluded["exclude"] = true;

  rt::records::RecordBuilder b("BaseConstraint", kModule);
  b.doc("Shared fields and enforcement policy for all per-modality, single-dimension "
        "constraints.");
  b.base(rt::py::lookup("pydantic.BaseModel"));
  b.base(rt::py::lookup("abc.ABC"));
  b.config("defer_build", nb::bool_(true));
  b.field_info("max_size", ty::optional(ty::builtin("int")), bound())
      .field_info("min_size", ty::optional(ty::builtin("int")), bound())
      .field("on_violation", *s.on_violation, s.on_violation.attr("TRANSFORM"))
      .field_info("transform_func", skip_schema[ty::optional(callable)],
                  rt::records::field_info(excluded));
  b.model_after(&validate_bounds, "_validate_bounds");
  b.staticmethod("_validate_axis_bounds", &validate_axis_bounds, nb::arg("min_bound").none(),
                 nb::arg("max_bound").none(), nb::arg("axis_name").none() = nb::none());
  b.method("enforce", &enforce, nb::arg("self"), nb::arg("item").none(),
           "Applies this constraint to a single content item, transforming or raising as "
           "configured.");
  b.method("_initial_check", &base_initial_check, nb::arg("self"), nb::arg("item").none(),
           nb::arg("loaded").none());
  b.method("_post_transformation_check", &base_post_transformation_check, nb::arg("self"),
           nb::arg("transformed").none());
  b.method("_check_bounds", &check_bounds, nb::arg("self"), nb::arg("size").none());
  b.method("_raise_violation", &base_raise_violation, nb::arg("self"), nb::arg("size").none(),
           nb::arg("violates_max").none());
  b.method("_load", &load, nb::arg("self"), nb::arg("item").none());
  b.abstract_method("_measure");
  b.abstract_method("_default_transform");
  s.base = b.build();
  m.attr("BaseConstraint") = *s.base;
  rt::py::set_all(m, {"BaseConstraint", "OnViolation"});
}

}  // namespace inference::schema::content_policy
