/*
 * Assembles pydantic model classes from C++ and, for suitable classes, creates instances without
 * running validation. The builder's methods collect annotations, namespace entries and config;
 * build() merges them and hands over to ClassBuilder, so everything has to be registered before
 * it. Classes defer their schema by default, and a shared descriptor supplies their signature
 * until then. Unvalidated decides once, in its constructor, whether a class allows the shortcut
 * and prepares a slot for each field; make() fills records from those slots.
 */
#include "rt/records/record_builder.h"

#include <string>
#include <utility>

#include "rt/py/annotate.h"
#include "rt/py/typing.h"

namespace rt::records {
namespace {

nb::handle pydantic() {
  static constinit rt::py::Once m{[] { return py::import("pydantic"); }};
  return *m;
}

// The signature of calling the record class `cls`, as pydantic gives it once the class
// is complete: the parameters of its own __init__ if it has one, then each field as a
// keyword parameter (by its alias when that is a name) with its default and annotation.
nb::object record_signature(nb::handle cls) {
  static constinit py::Once inspect{[] { return py::import("inspect"); }};
  static constinit py::Once factory_default{[] { return py::default_text("<factory>"); }};
  nb::object parameter = inspect.attr("Parameter");
  nb::object empty = parameter.attr("empty");
  nb::list params;
  nb::object names = nb::steal(PySet_New(nullptr));
  nb::object init = nb::getattr(cls, "__init__");
  // BaseModel's own `__init__` takes only **data, which tells a reader nothing, so it is
  // recognised by identity and skipped.
  if (!init.is(pydantic().attr("BaseModel").attr("__init__"))) {
    nb::object own = inspect.attr("signature")(init);
    bool first = true;
    for (nb::handle p : nb::iter(own.attr("parameters").attr("values")())) {
      // Drops the first parameter, which is self because the function is read from the class, and
      // **kwargs, which the fields below spell out.
      if (std::exchange(first, false) || p.attr("kind").is(parameter.attr("VAR_KEYWORD"))) continue;
      params.append(p);
      PySet_Add(names.ptr(), p.attr("name").ptr());
    }
  }
  nb::object fields = nb::getattr(cls, "__pydantic_fields__", nb::dict());
  for (auto [name, info] : nb::borrow<nb::dict>(fields)) {
    nb::object alias = info.attr("alias");
    nb::object shown = nb::borrow(name);
    // An alias "userId" is shown as it is; "user-id" is no identifier and cannot name a parameter,
    // so the field's own name stays.
    if (PyUnicode_Check(alias.ptr()) && PyUnicode_IsIdentifier(alias.ptr()) == 1) shown = alias;
    // Signature rejects two parameters of one name, so a parameter declared by `__init__` wins
    // over the field.
    if (PySet_Contains(names.ptr(), shown.ptr()) == 1) continue;
    nb::object default_ = empty;
    // A default factory is not called for the signature; a placeholder stands for its result.
    if (!nb::cast<bool>(info.attr("is_required")()))
      default_ = info.attr("default_factory").is_none() ? info.attr("default")
                                                        : nb::borrow(*factory_default);
    params.append(parameter(shown, parameter.attr("KEYWORD_ONLY"), nb::arg("default") = default_,
                            nb::arg("annotation") = info.attr("annotation")));
  }
  nb::object config = nb::getattr(cls, "model_config", nb::dict());
  if (nb::cast<bool>(config.attr("get")("extra").equal(nb::str("allow"))))
    params.append(parameter("extra_data", parameter.attr("VAR_KEYWORD"),
                            nb::arg("annotation") = py::lookup("typing.Any")));
  return inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::none());
}

// `__signature__` of a record class whose schema is not built yet (pydantic sets its
// own when it builds the class); instances have none, so a callable record is read
// through its __call__.
nb::handle signature_descriptor() {
  static constinit py::Once descriptor{[] {
    py::ClassBuilder b("_RecordSignature", "ravu_rt");
    b.doc("The signature of a record class: its fields as keyword parameters.");
    b.method("__get__", [](nb::handle, nb::handle instance, nb::handle owner) -> nb::object {
      // Raising AttributeError makes hasattr() answer False for an instance, so inspect moves on
      // to other ways of reading it.
      if (!instance.is_none()) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        throw nb::python_error();
      }
      return record_signature(owner);
    }, nb::arg("self"), nb::arg("instance").none(), nb::arg("owner").none() = nb::none());
    return b.build()();
  }};
  return *descriptor;
}

}  // namespace

RecordBuilder::RecordBuilder(std::string_view name, std::string_view module)
    : ClassBuilder(name, module) {}

// With an annotation and no namespace entry, pydantic treats the field as required.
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

// No annotation is recorded, as this is not a field; pydantic insists that the name of a private
// attribute starts with an underscore.
RecordBuilder& RecordBuilder::private_attr(const char* name, nb::handle default_value) {
  ns_[name] = pydantic().attr("PrivateAttr")(nb::arg("default") = default_value);
  return *this;
}

RecordBuilder& RecordBuilder::private_factory(const char* name, nb::handle factory) {
  ns_[name] = pydantic().attr("PrivateAttr")(nb::arg("default_factory") = factory);
  return *this;
}

RecordBuilder& RecordBuilder::str_as_repr() {
  method("__str__", [](nb::handle self) { return nb::repr(self); }, nb::arg("self"));
  return *this;
}

RecordBuilder& RecordBuilder::config(const char* key, nb::handle value) {
  config_[key] = value;
  return *this;
}

RecordBuilder& RecordBuilder::field_validator(const char* field, const char* mode,
                                              nb::object impl) {
  // The counter keeps names apart, so a second validator for the same field and mode does not
  // overwrite the first: with the counter at 0, field "name" and mode "before" give
  // "_validate_name_before_0".
  std::string attr = "_validate_" + std::string(field) + "_" + mode + "_" +
                     std::to_string(validators_++);
  std::string qn = qualname(attr.c_str());
  // pydantic inspects the parameters of a validator to decide what to pass, so the C++ callable is
  // given an explicit signature.
  nb::object sig = py::make_signature({"cls", "value"});
  nb::object fn = py::make_function(std::move(impl), {attr, qn, module_, nullptr, sig});
  // classmethod is applied first and pydantic's decorator wraps the result, the order stacked
  // decorators have in Python source.
  nb::object cm = nb::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
  ns_[attr.c_str()] = pydantic().attr("field_validator")(field, nb::arg("mode") = mode)(cm);
  return *this;
}

RecordBuilder& RecordBuilder::model_validator(const char* mode, nb::object impl,
                                              const char* name) {
  // A name given by the caller leaves the counter alone and replaces any earlier namespace entry
  // of that name.
  std::string attr = name ? std::string(name)
                          : "_validate_model_" + std::string(mode) + "_" +
                                std::to_string(validators_++);
  std::string qn = qualname(attr.c_str());
  // A "before" validator runs on the raw input, when no instance exists yet, so it is a
  // classmethod over the data; the other modes get a signature with self alone.
  bool before = std::string_view(mode) == "before";
  nb::object sig = before ? py::make_signature({"cls", "data"}) : py::make_signature({"self"});
  nb::object fn = py::make_function(std::move(impl), {attr, qn, module_, nullptr, sig});
  if (before) fn = nb::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
  ns_[attr.c_str()] = pydantic().attr("model_validator")(nb::arg("mode") = mode)(fn);
  return *this;
}

nb::object RecordBuilder::build() {
  // Bases added earlier are kept as they are; BaseModel is only the fallback.
  if (nb::len(bases_) == 0) bases_.append(pydantic().attr("BaseModel"));
  ns_["__annotations__"] = annotations_;
  // C++ methods are not fields.
  if (!config_.contains("defer_build")) config_["defer_build"] = true;
  // pydantic raises an error for an unannotated namespace value of a type it does not ignore. A
  // caller's own `ignored_types` replaces this default, so it has to list the function type too.
  if (!config_.contains("ignored_types"))
    config_["ignored_types"] = nb::make_tuple(py::function_type_object());
  nb::kwargs kw = nb::borrow<nb::kwargs>(config_);
  ns_["model_config"] = pydantic().attr("ConfigDict")(**kw);
  // An explicit `__signature__` in the namespace wins over the shared descriptor.
  if (!ns_.contains("__signature__")) ns_["__signature__"] = signature_descriptor();
  return ClassBuilder::build();
}

nb::object field_info(nb::kwargs kwargs) { return pydantic().attr("Field")(**kwargs); }

// Produces Annotated[union, Field(discriminator=tag)], so pydantic picks the member by the value
// of the `tag` field instead of trying them in turn.
nb::object discriminated(nb::handle union_type, const char* tag) {
  nb::object info = pydantic().attr("Field")(nb::arg("discriminator") = tag);
  return py::typing::annotated(union_type, {info});
}

namespace {
// Returns a new reference that the caller has to release. The attribute is None for a record
// without private attributes, which ends in the TypeError; the reference is dropped first because
// that call throws.
PyObject* private_dict(nb::handle record) {
  static constinit rt::py::Once key{
      [] { return nb::steal(PyUnicode_InternFromString("__pydantic_private__")); }};
  PyObject* d = PyObject_GetAttr(record.ptr(), key.ptr());
  if (!d) throw nb::python_error();
  if (!PyDict_Check(d)) {
    Py_DECREF(d);
    py::raise_type_error("record has no private state");
  }
  return d;
}
}  // namespace

// A missing name gives an invalid object, not an exception, so callers test is_valid() to tell it
// from a stored None.
nb::object private_get(nb::handle record, const char* name) {
  nb::object d = nb::steal(private_dict(record));
  PyObject* v = PyDict_GetItemString(d.ptr(), name);
  return v ? nb::borrow(v) : nb::object();
}

// Writes straight into the dictionary, so the name is not checked against the declared private
// attributes.
void private_set(nb::handle record, const char* name, nb::handle value) {
  nb::object d = nb::steal(private_dict(record));
  if (PyDict_SetItemString(d.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

// `usable_` is set only at the very end, so each early return marks a class whose records need
// real validation: one with validators, a post-init hook, private attributes, extra fields kept or
// forbidden, or defaults that cannot be shared.
Unvalidated::Unvalidated(nb::handle cls, std::initializer_list<const char*> given)
    : cls_(nb::borrow(cls)) {
  nb::object decorators = cls_.attr("__pydantic_decorators__");
  for (const char* kind : {"validators", "field_validators", "root_validators",
                           "model_validators"})
    if (nb::len(nb::object(decorators.attr(kind))) != 0) return;
  if (!cls_.attr("__pydantic_post_init__").is_none() || nb::len(nb::object(cls_.attr("__private_attributes__"))))
    return;
  nb::object extra = nb::dict(cls_.attr("model_config")).attr("get")("extra");
  if (!extra.is_none() && !nb::str("ignore").equal(extra)) return;
  nb::object undefined = pydantic().attr("fields").attr("PydanticUndefined");
  std::vector<std::string> names(given.begin(), given.end());
  nb::set set_names;
  for (auto [name, info] : nb::cast<nb::dict>(cls_.attr("model_fields"))) {
    Slot slot{nb::borrow(name)};
    std::string text = nb::cast<std::string>(name);
    // Remembers the position of the field in `given`, which is also the index of its value in
    // make(): for given {"b", "a"}, field "a" gets 1.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) slot.given = static_cast<int>(i);
    if (slot.given < 0) {
      nb::object factory = info.attr("default_factory");
      if (!factory.is_none()) {
        // Such a factory expects the values of the fields validated before it, which make() does
        // not supply.
        if (nb::cast<bool>(nb::getattr(info, "default_factory_takes_data", nb::bool_(false)))) return;
        slot.value = factory;
        slot.factory = true;
      } else {
        slot.value = info.attr("default");
        // Hashing serves as the test for immutability: a list default fails it, while 0 or "x"
        // passes and can be shared by all records. The hash error is cleared because it is an
        // answer here.
        if (slot.value.is(undefined) || PyObject_Hash(slot.value.ptr()) == -1) {
          PyErr_Clear();
          return;  // required, or mutable: validation copies it
        }
      }
    } else {
      set_names.add(name);
    }
    slots_.push_back(std::move(slot));
  }
  // Catches names that are not fields, and repeated ones: {"a", "a"} has two names but leaves one
  // entry in the set.
  if (nb::len(set_names) != names.size()) return;
  fields_set_ = nb::frozenset(set_names);
  usable_ = true;
}

// `values` holds one handle for each name in `given`, in that order; neither their number nor
// `usable_` is checked here, and the values are stored without conversion.
nb::object Unvalidated::make(std::initializer_list<nb::handle> values) const {
  static constinit rt::py::Once fields_set{[] { return nb::str("__pydantic_fields_set__"); }};
  static constinit rt::py::Once extra{[] { return nb::str("__pydantic_extra__"); }};
  static constinit rt::py::Once priv{[] { return nb::str("__pydantic_private__"); }};
  auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
  static constinit rt::py::Once no_args{[] { return nb::tuple(); }};
  // Calls object's tp_new directly, so neither the class's `__new__` nor its `__init__` runs and
  // the record starts empty.
  nb::object record = nb::steal(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr));
  if (!record.is_valid()) throw nb::python_error();
  nb::object dict = nb::steal(PyDict_New());
  if (!dict.is_valid()) throw nb::python_error();
  const nb::handle* given = values.begin();
  for (const Slot& s : slots_) {
    // A given value comes first, then a factory, called anew for each record so that results are
    // not shared, then the stored default. A null from a failed factory call is caught by the
    // check below.
    nb::object value = s.given >= 0 ? nb::borrow(given[s.given])
                       : s.factory  ? nb::steal(PyObject_CallNoArgs(s.value.ptr()))
                                    : s.value;
    if (!value.is_valid() || PyDict_SetItem(dict.ptr(), s.name.ptr(), value.ptr()) < 0)
      throw nb::python_error();
  }
  // Each record gets its own mutable copy, since pydantic adds to this set when a field is
  // assigned later.
  nb::object set = nb::steal(PySet_New(fields_set_.ptr()));
  // The generic setters go past the model's own `__setattr__`, which would treat these as field
  // assignments and refuse them on a frozen class. All four slots are filled because pydantic's
  // methods expect to find them.
  if (!set.is_valid() || PyObject_GenericSetDict(record.ptr(), dict.ptr(), nullptr) < 0 ||
      PyObject_GenericSetAttr(record.ptr(), fields_set.ptr(), set.ptr()) < 0 ||
      PyObject_GenericSetAttr(record.ptr(), extra.ptr(), Py_None) < 0 ||
      PyObject_GenericSetAttr(record.ptr(), priv.ptr(), Py_None) < 0)
    throw nb::python_error();
  return record;
}

}  // namespace rt::records
