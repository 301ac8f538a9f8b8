// ravu_inference.schema.content_policy.constraint: the constraint base shared by the
// text, image and audio limits, its violation rule and its memoising lazy decoder.
#include "inference/schema/content_policy/constraint.h"

#include <optional>
#include <string>
#include <vector>

#include "inference/companion.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

// Provides the base record that checks one size against optional bounds and then transforms the
// item or raises, as configured. enforce takes a native check when the class still has the hooks
// it knows, and otherwise goes through the Python hooks with a lazy loader; a transformed item is
// measured again before it is returned. The choice of road rests on shared state: the base's own
// hooks, recorded once its class is built, and the native hooks that modality classes register.
// The module's build must therefore run before any constraint is enforced.
constexpr const char* kModule = "ravu_inference.schema.content_policy.constraint";

// Filled by build_constraint, apart from the two vectors, which grow as modality classes register
// their hooks.
struct State {
  rt::py::Logger logger;
  rt::py::Immortal on_violation;
  rt::py::Immortal raise_member;
  rt::py::Immortal lazy_load;
  rt::py::Immortal base;
  rt::py::Immortal partial;
  rt::py::Immortal check_optional_packages;
  // Hook names and the base's own hooks, to tell when a class keeps them.
  rt::py::Immortal own_initial_check, own_check_bounds, own_post_check, own_enforce;
  struct Native {
    // A borrowed pointer compared by identity; no reference is taken, so it identifies the hook
    // just as long as the class holding it keeps it alive.
    PyObject* hook;
    NativeMeasure measure;
  };
  std::vector<Native> natives;
  struct Transform {
    PyObject* hook;
    NativeTransform transform;
  };
  std::vector<Transform> transforms;
};

State& state() {
  static State s;
  return s;
}

// --- _LazyLoad ------------------------------------------------------------------------

void lazy_init(nb::handle self, nb::object loader) {
  nb::setattr(self, "_loader", loader);
  nb::setattr(self, "_value", nb::none());
  // A separate flag, and not a test of `_value` for none, lets a loader that returns none count as
  // loaded.
  nb::setattr(self, "_is_loaded", nb::bool_(false));
}

nb::object lazy_get(nb::handle self) {
  if (!nb::cast<bool>(self.attr("_is_loaded"))) {
    // If the loader raises, the flag is still false, so the next get() tries again.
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
  // Comes before the order check, which accepts missing bounds and would let a constraint with
  // neither one through.
  require_a_bound(self);
  self.attr("_validate_axis_bounds")(self.attr(names().min_size), self.attr(names().max_size));
  // An after-validator has to hand the model back to pydantic; borrow takes the new reference for
  // that.
  return nb::borrow(self);
}

// Both bounds are inclusive and a missing one can't be violated. The comparison uses Python
// operators, so fractional sizes work: with bounds 2 and 10, a size of 10 gives (False, False) and
// 10.5 gives (True, False).
nb::object check_bounds(nb::handle self, nb::handle size) {
  nb::object max_size = self.attr(names().max_size);
  nb::object min_size = self.attr(names().min_size);
  bool violates_max = !max_size.is_none() && size > max_size;
  bool violates_min = !min_size.is_none() && size < min_size;
  return nb::make_tuple(violates_max, violates_min);
}

std::string bounds_text(nb::handle self) {
  return "[min_size=" + text(self.attr(names().min_size)) +
         ", max_size=" + text(self.attr(names().max_size)) + "]";
}

// A bound as a C++ integer; false when it is neither none nor an int.
bool int_bound(nb::handle value, std::optional<long long>& out) {
  // Succeeds with `out` left empty, which native_check reads as no bound on that side.
  if (value.is_none()) return true;
  // Exact ints only; a subclass might define its own comparison, so it is left to the Python road.
  if (!PyLong_CheckExact(value.ptr())) return false;
  out = PyLong_AsLongLong(value.ptr());
  if (PyErr_Occurred()) {
    // An int too large for long long is no failure here: the error is cleared and check_bounds
    // compares the value as a Python int.
    PyErr_Clear();
    return false;
  }
  return true;
}

struct Check {
  bool violates_max = false;
  bool violates_min = false;
  long long size = 0;
};

// The initial check in C++ alone, when the class keeps the base's checks and a native
// measure: no Python call and no lazy loader for an item that fits.
std::optional<Check> native_check(nb::handle self, nb::handle item) {
  State& s = state();
  PyTypeObject* type = Py_TYPE(self.ptr());
  // An overridden `_check_bounds` must be honoured, so the native comparison is given up for such
  // a class.
  if (s.natives.empty() || !uses_own(self, names().check_bounds, *s.own_check_bounds)) return {};
  // The look-up walks the class and its bases, so a subclass that inherits a registered `_measure`
  // matches too, while one that overrides it does not.
  PyObject* hook = _PyType_Lookup(type, names().measure.ptr());
  NativeMeasure measure = nullptr;
  for (const auto& n : s.natives)
    if (n.hook == hook) measure = n.measure;
  if (!measure) return {};
  std::optional<long long> max_size, min_size;
  // The bounds are converted before measuring, so a bound that doesn't fit costs no measurement.
  if (!int_bound(self.attr(names().max_size), max_size) ||
      !int_bound(self.attr(names().min_size), min_size))
    return {};
  std::optional<long long> size = measure(self, item);
  if (!size) return {};
  // Follows the same inclusive rule as check_bounds: with a maximum of 100, a size of 100 passes
  // and 101 sets violates_max. An absent bound short-circuits to false.
  return Check{max_size && *size > *max_size, min_size && *size < *min_size, *size};
}

// Finds the direct function for the class's current `_default_transform`; null means the hook was
// overridden or not registered and has to be called through Python.
NativeTransform native_transform(nb::handle self) {
  State& s = state();
  PyObject* hook = _PyType_Lookup(Py_TYPE(self.ptr()), names().default_transform.ptr());
  for (const auto& t : s.transforms)
    if (t.hook == hook) return t.transform;
  return nullptr;
}

nb::object enforce(nb::handle self, nb::object item) {
  State& s = state();
  nb::object loaded, violates_max, size;
  std::optional<Check> fast;
  // A class with its own `_initial_check` leaves `fast` empty and takes the general road below.
  if (uses_own(self, names().initial_check, *s.own_initial_check)) fast = native_check(self, item);
  if (fast) {
    // An item within bounds is returned as the same object, with no copy.
    if (!fast->violates_max && !fast->violates_min) return item;
    violates_max = nb::bool_(fast->violates_max);
    // Turned into a string to match what base_initial_check puts third in its tuple, so the
    // violation hook gets the same kind of value on both roads.
    size = nb::str(std::to_string(fast->size).c_str());
  } else {
    // The same loader serves the check and the default transform, so an item decoded for measuring
    // is not decoded again for transforming.
    loaded = lazy_load(self, item);
    nb::object checked = self.attr(names().initial_check)(item, loaded);
    nb::object violates_min = checked[1];
    violates_max = checked[0];
    size = checked[2];
    if (!nb::cast<bool>(violates_max) && !nb::cast<bool>(violates_min)) return item;
  }
  if (self.attr(names().on_violation).equal(*s.raise_member)) {
    self.attr(names().raise_violation)(size, violates_max);
    // Reached when an overriding `_raise_violation` returns normally; the base's own one throws.
    return item;
  }
  const rt::py::Logger& log = s.logger;
  // The test spares building the message, with its several attribute reads, when INFO is off.
  if (log.enabled(rt::py::Logger::INFO))
    log.info("Content size " + text(size) + " violates " + class_name(self) +
             " constraint (max_size=" + text(self.attr(names().max_size)) + ", min_size=" +
             text(self.attr(names().min_size)) + ", unit=" + unit_text(self) + "); transforming.");
  nb::object transform = self.attr(names().transform_func);
  nb::object transformed;
  if (!transform.is_none()) {
    // A user's function takes precedence over the class's transform and receives the item alone,
    // without the loader.
    transformed = transform(item);
  } else if (NativeTransform native = native_transform(self)) {
    transformed = native(self, item);
  } else {
    // The native measure read nothing through a loader, so a fresh one is the same.
    if (!loaded.is_valid()) loaded = lazy_load(self, item);
    transformed = self.attr(names().default_transform)(item, loaded);
  }
  // User functions are held to the bounds as well, since this check follows all three kinds of
  // transform. The direct call is a shortcut for classes that keep the base's hook.
  if (uses_own(self, names().post_check, *s.own_post_check))
    base_post_transformation_check(self, transformed);
  else
    self.attr(names().post_check)(transformed);
  return transformed;
}

// Fails when the loader is first read and not when it is created, so a class whose hooks ignore
// `loaded` needs no `_load` of its own.
nb::object load(nb::handle, nb::handle) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
}

}  // namespace

const Names& names() {
  // The table is made once and shared by later calls. It is held by pointer and not freed, so the
  // returned reference stays valid.
  static constinit rt::py::OnceValue<Names> n{[] {
    auto* out = new Names;
    Names& n = *out;
    // Interning returns a new reference that the plain handle keeps without releasing, so the name
    // outlives each use. The strings must match the Python attribute names exactly, underscores
    // included.
    n.max_size = PyUnicode_InternFromString("max_size");
    n.min_size = PyUnicode_InternFromString("min_size");
    n.on_violation = PyUnicode_InternFromString("on_violation");
    n.transform_func = PyUnicode_InternFromString("transform_func");
    n.unit = PyUnicode_InternFromString("unit");
    n.truncate_side = PyUnicode_InternFromString("truncate_side");
    n.data = PyUnicode_InternFromString("data");
    n.mime_type = PyUnicode_InternFromString("mime_type");
    n.text = PyUnicode_InternFromString("text");
    n.image = PyUnicode_InternFromString("image");
    n.audio = PyUnicode_InternFromString("audio");
    n.initial_check = PyUnicode_InternFromString("_initial_check");
    n.check_bounds = PyUnicode_InternFromString("_check_bounds");
    n.measure = PyUnicode_InternFromString("_measure");
    n.post_check = PyUnicode_InternFromString("_post_transformation_check");
    n.enforce = PyUnicode_InternFromString("enforce");
    n.default_transform = PyUnicode_InternFromString("_default_transform");
    n.apply_modality = PyUnicode_InternFromString("_apply_modality");
    n.raise_violation = PyUnicode_InternFromString("_raise_violation");
    n.load = PyUnicode_InternFromString("_load");
    n.as_pair = PyUnicode_InternFromString("_as_pair");
    n.check_dimension_bounds = PyUnicode_InternFromString("_check_dimension_bounds");
    return out;
  }};
  return *n;
}

// The module's build makes both, on first use.
nb::handle base_constraint() {
  // An empty handle means the build hasn't run yet. Asking for the base from another module's
  // build thus settles the order between them.
  if (!state().base) rt::py::build_deferred(kModule);
  return *state().base;
}
nb::handle on_violation() {
  if (!state().on_violation) rt::py::build_deferred(kModule);
  return *state().on_violation;
}

std::string text(nb::handle value) { return rt::py::str(value); }

std::string class_name(nb::handle obj) {
  // Gives the bare class name without its module, as a new reference, hence steal; null means a
  // Python error is already set.
  nb::object name = nb::steal(PyType_GetName(Py_TYPE(obj.ptr())));
  if (!name.is_valid()) throw nb::python_error();
  return text(name);
}

long long data_length(nb::handle item) {
  Py_ssize_t n = PyObject_Length(item.attr(names().data).ptr());
  // A negative length signals that Python has set an error, for instance when `data` has no
  // length.
  if (n < 0) throw nb::python_error();
  return n;
}

nb::object with_data(nb::handle item, nb::handle data) {
  nb::dict update;
  update[names().data] = data;
  // pydantic's model_copy does not validate the update, so the caller must pass data of the right
  // type.
  return item.attr("model_copy")(nb::arg("update") = update);
}

std::string unit_text(nb::handle self) { return text(self.attr(names().unit)); }

nb::object lazy_load(nb::handle self, nb::handle item) {
  State& s = state();
  // `_load` is looked up now, which respects overrides, but runs at the first get().
  return s.lazy_load(s.partial(self.attr(names().load), item));
}

void require_a_bound(nb::handle self) {
  if (self.attr(names().max_size).is_none() && self.attr(names().min_size).is_none())
    rt::py::raise_value_error("At least one of `max_size` or `min_size` must be set.");
}

// Equal bounds are allowed, and a missing one ends the check. With 5, 3 and the axis "width" the
// error reads "min_size width (5) cannot be greater than max_size width (3)."; without an axis
// name the extra word and its space drop out.
void validate_axis_bounds(nb::handle min_bound, nb::handle max_bound, nb::handle axis_name) {
  if (min_bound.is_none() || max_bound.is_none() || min_bound <= max_bound) return;
  std::string suffix;
  if (PyUnicode_Check(axis_name.ptr()) && PyUnicode_GetLength(axis_name.ptr()) > 0) {
    suffix += ' ';
    suffix += text(axis_name);
  }
  rt::py::raise_value_error("min_size" + suffix + " (" + text(min_bound) +
                            ") cannot be greater than max_size" + suffix + " (" + text(max_bound) +
                            ").");
}

nb::object base_initial_check(nb::handle self, nb::handle item, nb::handle loaded) {
  nb::object size = self.attr(names().measure)(item, loaded);
  nb::object bounds = self.attr(names().check_bounds)(size);
  // The size becomes text here, after the bounds were compared on the real value; enforce uses it
  // just for messages.
  return nb::make_tuple(bounds[0], bounds[1], nb::str(size));
}

void base_raise_violation(nb::handle self, nb::handle size, nb::handle violates_max) {
  // The string serves as both the label in the message and the attribute to read. When both flags
  // are set, the maximum is the one reported.
  const char* bound = nb::cast<bool>(violates_max) ? "max_size" : "min_size";
  std::string name = class_name(self);
  rt::py::raise_value_error("Content violates " + name + " constraint: " + bound + "=" +
                            text(self.attr(bound)) + " (" + unit_text(self) +
                            "), actual size=" + text(size) + ".");
}

void base_post_transformation_check(nb::handle self, nb::handle transformed) {
  nb::object size;
  bool outside;
  // Measures the new item from scratch; the result of the first check says nothing about it.
  if (std::optional<Check> fast = native_check(self, transformed)) {
    size = nb::int_(fast->size);
    outside = fast->violates_max || fast->violates_min;
  } else {
    // A fresh loader is needed because the earlier one is bound to the item before transformation.
    size = self.attr(names().measure)(transformed, lazy_load(self, transformed));
    nb::object bounds = self.attr(names().check_bounds)(size);
    outside = nb::cast<bool>(bounds[0]) || nb::cast<bool>(bounds[1]);
  }
  // Either side counts, so a transform that cuts below the minimum fails just like one that leaves
  // too much.
  if (outside)
    rt::py::raise_value_error("Size is now " + text(size) + " (" + unit_text(self) +
                              "), still outside " + bounds_text(self) + ".");
}

bool uses_own(nb::handle self, nb::handle name, nb::handle own) {
  // Compares by identity on the class, so a hook inherited unchanged counts as the base's own and
  // an attribute set on the instance is not seen.
  return _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) == own.ptr();
}

// Call this once the class is built. The entry is keyed by the hook found on the class, not by the
// class itself, so subclasses that inherit the hook share it.
void register_native_measure(nb::handle cls, NativeMeasure measure) {
  PyObject* hook =
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), names().measure.ptr());
  state().natives.push_back({hook, measure});
}

// Keyed like the measures above. The function gets no loader, so a transform that needs the
// decoded item must not be registered.
void register_native_transform(nb::handle cls, NativeTransform transform) {
  PyObject* hook =
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), names().default_transform.ptr());
  state().transforms.push_back({hook, transform});
}

nb::object enforce_constraint(nb::handle constraint, nb::object item) {
  State& s = state();
  // A class that overrides `enforce` goes through the Python call below, so its version is the one
  // that runs.
  if (uses_own(constraint, names().enforce, *s.own_enforce)) return enforce(constraint, item);
  return constraint.attr(names().enforce)(item);
}

nb::object media_engine(const char* module, const char* error_message, const char* extra) {
  State& s = state();
  // Runs ahead of the import, so the check can report a missing package with the given message and
  // extra.
  s.check_optional_packages(module, nb::arg("error_message") = error_message,
                            nb::arg("extras") = extra);
  return rt::py::import(module);
}

namespace {

void build_constraint(nb::module_& m) {
  State& s = state();
  s.logger = companion_logger(kModule);
  s.partial = rt::py::lookup("functools.partial");
  s.check_optional_packages = optional_packages_check(kModule);
  // Made before the record, whose default for `on_violation` is one of the members.
  s.on_violation = rt::enums::make_str_enum(
      "OnViolation", kModule, "Enumeration for behavior when a constraint is exceeded.",
      {{"TRANSFORM", "transform"}, {"RAISE", "raise"}});
  s.raise_member = s.on_violation.attr("RAISE");
  m.attr("OnViolation") = *s.on_violation;
  s.lazy_load = build_lazy_load();
  m.attr("_LazyLoad") = *s.lazy_load;

  namespace ty = rt::py::typing;
  // Each call makes a new field description with default none and a lower limit of 1, so pydantic
  // rejects a bound of 0.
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
  // Leaves the transform function out of dumped models; the SkipJsonSchema wrapper below does the
  // same for the JSON schema.
  excluded["exclude"] = true;

  rt::records::RecordBuilder b("BaseConstraint", kModule);
  b.doc(
      "Shared fields and enforcement policy for all per-modality, single-dimension "
      "constraints.");
  b.base(rt::py::lookup("pydantic.BaseModel"));
  b.base(rt::py::lookup("abc.ABC"));
  // Lets pydantic put off building the validator until the model is first used.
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
  // Each concrete modality class must define this and the transform below before it can be
  // instantiated.
  b.abstract_method("_measure");
  b.abstract_method("_default_transform");
  rt::py::method_types(b, "_validate_axis_bounds",
                          {{"min_bound", "int | None"}, {"max_bound", "int | None"},
                           {"axis_name", "str | None"}});
  rt::py::method_types(b, "enforce",
                          {{"item", "str | Attachment"}, {"return", "str | Attachment"}});
  rt::py::method_types(b, "_raise_violation", {{"size", "int"}, {"violates_max", "bool"}});
  s.base = b.build();
  auto own = [&](nb::handle name) {
    return nb::handle(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(s.base.ptr()), name.ptr()));
  };
  // These can be read just after build, when the class holds its final hook objects; uses_own
  // compares other classes' hooks with them.
  s.own_initial_check = own(names().initial_check);
  s.own_check_bounds = own(names().check_bounds);
  s.own_post_check = own(names().post_check);
  s.own_enforce = own(names().enforce);
  m.attr("BaseConstraint") = *s.base;
  rt::py::set_all(m, {"BaseConstraint", "OnViolation"});
}

}  // namespace

void init_constraint() {
  nb::module_ m = rt::py::define_module(kModule, "Base constraint schema shared across content modalities.");
  // The build waits until the module is needed; base_constraint and on_violation force it when
  // they find nothing built.
  rt::py::defer_module(m, &build_constraint);
}

}  // namespace inference::schema::content_policy
