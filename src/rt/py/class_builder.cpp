#include "rt/py/class_builder.h"

namespace rt::py {

ClassBuilder::ClassBuilder(std::string_view name, std::string_view module)
    : name_(name), module_(module) {
  ns_["__module__"] = nb::str(module_.c_str());
  ns_["__qualname__"] = nb::str(name_.c_str());
}

ClassBuilder& ClassBuilder::doc(std::string_view text) {
  ns_["__doc__"] = nb::str(text.data(), text.size());
  return *this;
}

ClassBuilder& ClassBuilder::base(nb::handle cls) {
  bases_.append(cls);
  return *this;
}

ClassBuilder& ClassBuilder::metaclass(nb::handle meta) {
  metaclass_ = nb::borrow(meta);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
  ns_[name] = value;
  return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* name, nb::handle value) {
  keywords_[name] = value;
  return *this;
}

std::string ClassBuilder::qualname(const char* member) const { return name_ + "." + member; }

ClassBuilder& ClassBuilder::add(const char* name, Kind kind, nb::object impl, bool coroutine,
                                const char* doc) {
  std::string qn = qualname(name);
  nb::object fn = make_function(std::move(impl), {name, qn, module_, doc});
  if (coroutine) mark_coroutine_function(fn);
  return function(name, kind == Kind::Method        ? fn
                        : kind == Kind::ClassMethod ? nb::handle(reinterpret_cast<PyObject*>(
                                                          &PyClassMethod_Type))(fn)
                                                    : nb::handle(reinterpret_cast<PyObject*>(
                                                          &PyStaticMethod_Type))(fn));
}

ClassBuilder& ClassBuilder::function(const char* name, nb::object fn) {
  ns_[name] = fn;
  return *this;
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, const char* doc) {
  std::string qn = qualname(name);
  nb::object impl = nb::cpp_function(
      [](nb::args, nb::kwargs) -> nb::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
      },
      nb::name(name));
  nb::object fn = make_function(impl, {name, qn, module_, doc});
  fn.attr("__isabstractmethod__") = true;
  has_abstract_ = true;
  return function(name, fn);
}

ClassBuilder& ClassBuilder::mark_abstract(const char* name) {
  nb::object member = ns_[name];
  // classmethod and staticmethod objects report the flag of the function they wrap.
  nb::object fn = nb::hasattr(member, "__func__") ? member.attr("__func__") : member;
  fn.attr("__isabstractmethod__") = true;
  has_abstract_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, nb::object getter, nb::object setter,
                                         const char* doc) {
  // As Functions, the accessors have signatures `inspect` reads.
  std::string qn = qualname(name);
  getter = make_function(std::move(getter), {name, qn, module_, doc});
  if (!setter.is_none()) setter = make_function(std::move(setter), {name, qn, module_, nullptr});
  nb::object prop = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
  ns_[name] = prop;
  return *this;
}

nb::object ClassBuilder::default_metaclass() {
  if (!has_abstract_) return nb::none();
  // A base whose metaclass derives from ABCMeta (pydantic's, for records) already
  // collects the abstract methods; calling ABCMeta on top of it would inspect the
  // finished class again, touching every attribute (and so building a deferred
  // record's schema).
  nb::object abc_meta = import("abc").attr("ABCMeta");
  for (nb::handle base : bases_)
    if (nb::isinstance(base, abc_meta)) return nb::none();
  return abc_meta;
}

nb::object ClassBuilder::build() {
  nb::object meta = metaclass_;
  if (!meta.is_valid() || meta.is_none()) meta = default_metaclass();
  // type.__new__ hands over to the most derived metaclass of the bases, as a class
  // statement would.
  if (meta.is_none()) meta = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  return meta(nb::str(name_.c_str()), nb::tuple(bases_), ns_, **keywords_);
}

}  // namespace rt::py
