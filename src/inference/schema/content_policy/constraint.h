// What the modality constraints share with the constraint base.
#pragma once

#include <string>

#include "rt/py/object.h"

namespace inference::schema::content_policy {

void init_constraint();
void init_text_constraint();
void init_image_constraint();
void init_audio_constraint();
void init_content_policy();

// The constraint base record and the violation rule.
nb::handle base_constraint();
nb::handle on_violation();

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

// The string value of `self.unit`.
std::string unit_text(nb::handle self);

// The companion's optional-package check for a media engine module; returns the module.
nb::object media_engine(const char* module, const char* error_message, const char* extra);

}  // namespace inference::schema::content_policy
