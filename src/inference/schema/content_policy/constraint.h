// What the modality constraints share with the constraint base.
#pragma once

#include <optional>
#include <string>

#include "rt/py/object.h"

namespace inference::schema::content_policy {

void init_constraint();
void init_text_constraint();
void init_image_constraint();
void init_audio_constraint();
void init_content_policy();

// Interned attribute names: look-ups by them hit the interpreter's attribute caches.
struct Names {
  nb::handle apply_modality, as_pair, audio, check_bounds, check_dimension_bounds, data,
      default_transform, enforce, image, initial_check, load, max_size, measure, mime_type,
      min_size, on_violation, post_check, raise_violation, text, transform_func, truncate_side,
      unit;
};
const Names& names();

// The constraint base record and the violation rule.
nb::handle base_constraint();
nb::handle on_violation();

// A `_measure` hook of ours that needs no decoded item: the size of `item`, or nullopt
// when this record's settings need the general road (a unit that decodes, say).
using NativeMeasure = std::optional<long long> (*)(nb::handle self, nb::handle item);
// Lets `enforce` call `measure` directly while a class keeps `hook` as its `_measure`.
void register_native_measure(nb::handle cls, NativeMeasure measure);

// A `_default_transform` hook of ours that reads no loader: `enforce` calls it directly
// while a class keeps it.
using NativeTransform = nb::object (*)(nb::handle self, nb::object item);
void register_native_transform(nb::handle cls, NativeTransform transform);

// `constraint.enforce(item)`, called directly when the class keeps the base's own.
nb::object enforce_constraint(nb::handle constraint, nb::object item);

// The class of `self` still has `own` as its attribute `name`.
bool uses_own(nb::handle self, nb::handle name, nb::handle own);

// A new `_LazyLoad` whose loader is `self._load(item)`.
nb::object lazy_load(nb::handle self, nb::handle item);

// The base's hooks, for subclasses that hand a unit back to them.
nb::object base_initial_check(nb::handle self, nb::handle item, nb::handle loaded);
void base_raise_violation(nb::handle self, nb::handle size, nb::handle violates_max);
void base_post_transformation_check(nb::handle self, nb::handle transformed);
void validate_axis_bounds(nb::handle min_bound, nb::handle max_bound, nb::handle axis_name);

// "At least one of ..." when neither bound is set.
void require_a_bound(nb::handle self);

// The value's default text form (str).
std::string text(nb::handle value);

// The name of the object's class.
std::string class_name(nb::handle obj);

// The length of an attachment's `data`.
long long data_length(nb::handle item);

// A copy of the attachment `item` in which only `data` differs.
nb::object with_data(nb::handle item, nb::handle data);

// The string value of `self.unit`.
std::string unit_text(nb::handle self);

// The companion's optional-package check for a media engine module; returns the module.
nb::object media_engine(const char* module, const char* error_message, const char* extra);

}  // namespace inference::schema::content_policy
