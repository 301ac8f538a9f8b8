// Validated records: pydantic v2 models declared from C++.
//
// Fields keep their declaration order; validators are C++ callables handed to
// pydantic's own decorators, so validation errors, model_dump, model_copy and JSON
// schema are pydantic's.
#pragma once

#include <initializer_list>
#include <vector>

#include "rt/py/class_builder.h"

namespace rt::records {

namespace nb = nanobind;

class RecordBuilder : public py::ClassBuilder {
 public:
  // The base is pydantic.BaseModel unless `base()` names others.
  RecordBuilder(std::string_view name, std::string_view module);

  // A required field.
  RecordBuilder& field(const char* name, nb::handle type);
  // A field with a default value (shared: use `field_factory` for mutable ones).
  RecordBuilder& field(const char* name, nb::handle type, nb::handle default_value);
  // A field whose default is made by calling `factory` for each instance.
  RecordBuilder& field_factory(const char* name, nb::handle type, nb::handle factory);
  // A field with a ready pydantic FieldInfo (bounds, aliases, ...).
  RecordBuilder& field_info(const char* name, nb::handle type, nb::handle info);

  // A private attribute (a name with a leading underscore): per-instance state that is
  // no field, never validated, printed or dumped. `private_factory` makes its initial
  // value by calling `factory` for each instance.
  RecordBuilder& private_attr(const char* name, nb::handle default_value);
  RecordBuilder& private_factory(const char* name, nb::handle factory);

  // `str(record)` gives what the record's own `__repr__` gives (through the instance).
  RecordBuilder& str_as_repr();

  // A model_config entry: extra="forbid", strict=True, frozen=True, ...
  RecordBuilder& config(const char* key, nb::handle value);

  // Field validators: f(cls, value) -> value, before or after pydantic's own checks.
  // The value may be None.
  template <typename F>
  RecordBuilder& before(const char* field, F&& f) {
    return field_validator(field, "before", nb::cpp_function(std::forward<F>(f), nb::arg("cls"),
                                                             nb::arg("value").none()));
  }
  template <typename F>
  RecordBuilder& after(const char* field, F&& f) {
    return field_validator(field, "after", nb::cpp_function(std::forward<F>(f), nb::arg("cls"),
                                                            nb::arg("value").none()));
  }
  // Model validators: before gets (cls, data) and returns data; after gets (self) and
  // returns self. `name` makes the validator a class attribute of that name, so that
  // subclasses can reach or replace it.
  template <typename F>
  RecordBuilder& model_before(F&& f, const char* name = nullptr) {
    return model_validator("before", nb::cpp_function(std::forward<F>(f)), name);
  }
  template <typename F>
  RecordBuilder& model_after(F&& f, const char* name = nullptr) {
    return model_validator("after", nb::cpp_function(std::forward<F>(f)), name);
  }

  nb::object build();

 private:
  RecordBuilder& field_validator(const char* field, const char* mode, nb::object impl);
  RecordBuilder& model_validator(const char* mode, nb::object impl, const char* name);

  nb::dict annotations_;
  nb::dict config_;
  int validators_ = 0;
};

// pydantic.Field(**kwargs)
nb::object field_info(nb::kwargs kwargs);

// Annotated[union, Field(discriminator=tag)]: a tagged union told apart by the field
// `tag` of its record members.
nb::object discriminated(nb::handle union_type, const char* tag);

// Makes records of `cls` from field values that are valid already (our own, of the
// field's exact type), as pydantic's model_construct does but at a fraction of its cost:
// the `given` fields set in order, every other field its default (a factory called),
// the same instance state as validation leaves. Only records with no validators, no
// extra or private state and immutable defaults qualify; for any other `usable()` is
// false and the caller validates.
class Unvalidated {
 public:
  Unvalidated(nb::handle cls, std::initializer_list<const char*> given);
  bool usable() const { return usable_; }
  // `values` in the order of `given`.
  nb::object make(std::initializer_list<nb::handle> values) const;

 private:
  struct Slot {
    nb::object name;
    int given = -1;       // index into `values`, or -1
    nb::object value;     // the default
    bool factory = false; // `value` is called for each record
  };
  nb::object cls_;
  std::vector<Slot> slots_;
  nb::object fields_set_;  // frozen set of the given names, copied per record
  bool usable_ = false;
};

// The value of the private attribute `name` of `record` (a new reference, or an
// invalid object when it is unset), and its assignment: straight on the record's
// private state, without pydantic's attribute hooks.
nb::object private_get(nb::handle record, const char* name);
void private_set(nb::handle record, const char* name, nb::handle value);

}  // namespace rt::records
