#include "rt/records/record_builder.h"

#include <string>

namespace rt::records {
namespace {

nb::handle pydantic() {
  static py::Immortal m = py::import("pydantic");
  return *m;
}

}  // namespace

RecordBuilder::RecordBuilder(std::string_view name, std::string_view module)
    : ClassBuilder(name, module) {}

RecordBuilder& RecordBuilder::field(const char* name, nb::handle type) {
  annotations_[name] = type;
  return *this;
}

RecordBuilder& RecordBuilder::field(const char* name, nb::handle type, nb::handle default_value) {
  annotations_[name] = type;
  ns_[name] = default_value;
  return *this;
}

RecordBuilder& RecordBuilder::field_factory(const char* name, nb::handle type,
                                            nb::handle factory) {
  annotations_[name] = type;
  ns_[name] = pydantic().attr("Field")(nb::arg("default_factory") = factory);
  return *this;
}

RecordBuilder& RecordBuilder::field_info(const char* name, nb::handle type, nb::handle info) {
  annotations_[name] = type;
  ns_[name] = info;
  return *this;
}

RecordBuilder& RecordBuilder::config(const char* key, nb::handle value) {
  config_[key] = value;
  return *this;
}

RecordBuilder& RecordBuilder::field_validator(const char* field, const char* mode,
                                              nb::object impl) {
  std::string attr = "_validate_" + std::string(field) + "_" + mode + "_" +
                     std::to_string(validators_++);
  std::string qn = qualname(attr.c_str());
  nb::object sig = py::make_signature({"cls", "value"});
  nb::object fn = py::make_function(std::move(impl), {attr, qn, module_, nullptr, sig});
  nb::object cm = nb::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
  ns_[attr.c_str()] = pydantic().attr("field_validator")(field, nb::arg("mode") = mode)(cm);
  return *this;
}

RecordBuilder& RecordBuilder::model_validator(const char* mode, nb::object impl,
                                              const char* name) {
  std::string attr = name ? std::string(name)
                          : "_validate_model_" + std::string(mode) + "_" +
                                std::to_string(validators_++);
  std::string qn = qualname(attr.c_str());
  bool before = std::string_view(mode) == "before";
  nb::object sig = before ? py::make_signature({"cls", "data"}) : py::make_signature({"self"});
  nb::object fn = py::make_function(std::move(impl), {attr, qn, module_, nullptr, sig});
  if (before) fn = nb::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
  ns_[attr.c_str()] = pydantic().attr("model_validator")(nb::arg("mode") = mode)(fn);
  return *this;
}

nb::object RecordBuilder::build() {
  if (nb::len(bases_) == 0) bases_.append(pydantic().attr("BaseModel"));
  ns_["__annotations__"] = annotations_;
  // C++ methods are not fields.
  if (!config_.contains("ignored_types"))
    config_["ignored_types"] = nb::make_tuple(py::function_type_object());
  nb::kwargs kw = nb::borrow<nb::kwargs>(config_);
  ns_["model_config"] = pydantic().attr("ConfigDict")(**kw);
  return ClassBuilder::build();
}

nb::object field_info(nb::kwargs kwargs) { return pydantic().attr("Field")(**kwargs); }

}  // namespace rt::records
