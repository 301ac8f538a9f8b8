// Builds ordinary Python classes whose methods are C++ functions.
//
// The result is created by calling the metaclass with (name, bases, namespace), exactly
// as a `class` statement does, so it subclasses, mixes in and pickles like any class.
// Every callable is called with its receiver as the first argument: `self` for methods,
// `cls` for class methods, nothing for static methods.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "rt/py/function.h"

namespace rt::py {

// Callables whose calls return coroutine objects declare `coroutine_function_tag`.
template <class F>
inline constexpr bool is_coroutine_function_v =
    requires { typename std::remove_cvref_t<F>::coroutine_function_tag; };

class ClassBuilder {
 public:
  ClassBuilder(std::string_view name, std::string_view module);
  virtual ~ClassBuilder() = default;

  ClassBuilder& doc(std::string_view text);
  ClassBuilder& base(nb::handle cls);
  ClassBuilder& metaclass(nb::handle meta);
  ClassBuilder& attr(const char* name, nb::handle value);
  // A class keyword, as in `class X(Base, abstract=True)`, for the bases'
  // __init_subclass__.
  ClassBuilder& keyword(const char* name, nb::handle value);

  template <typename F, typename... Extra>
  ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
    return add(name, Kind::Method, wrap(name, std::forward<F>(f), extra...),
               is_coroutine_function_v<F>, doc_of(extra...));
  }
  template <typename F, typename... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    return add(name, Kind::ClassMethod, wrap(name, std::forward<F>(f), extra...),
               is_coroutine_function_v<F>, doc_of(extra...));
  }
  template <typename F, typename... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    return add(name, Kind::StaticMethod, wrap(name, std::forward<F>(f), extra...),
               is_coroutine_function_v<F>, doc_of(extra...));
  }
  // A method that subclasses must override; the class gets abc.ABCMeta as metaclass
  // unless one was given or a base's metaclass derives from it, so instantiating it
  // raises Python's own error.
  ClassBuilder& abstract_method(const char* name, const char* doc = nullptr);
  // Marks the member `name`, added already with its own body (reached through super()),
  // as abstract, with the same effect on the metaclass.
  ClassBuilder& mark_abstract(const char* name);

  template <typename G>
  ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
    return add_property(name, nb::cpp_function(std::forward<G>(getter)), nb::none(), doc);
  }
  template <typename G, typename S>
  ClassBuilder& property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    return add_property(name, nb::cpp_function(std::forward<G>(getter)),
                        nb::cpp_function(std::forward<S>(setter)), doc);
  }

  // Adds an already made callable (for example one with an explicit signature).
  ClassBuilder& function(const char* name, nb::object fn);

  std::string qualname(const char* member) const;
  const std::string& name() const { return name_; }
  const std::string& module() const { return module_; }
  nb::dict& ns() { return ns_; }

  nb::object build();

 protected:
  enum class Kind { Method, ClassMethod, StaticMethod };

  template <typename F, typename... Extra>
  nb::object wrap(const char* name, F&& f, const Extra&... extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
  }
  ClassBuilder& add(const char* name, Kind kind, nb::object impl, bool coroutine = false,
                    const char* doc = nullptr);

  // The docstring among a method's nanobind extras: the first plain string, if any.
  template <typename... Extra>
  static const char* doc_of(const Extra&... extra) {
    const char* doc = nullptr;
    ((doc = doc ? doc : text_of(extra)), ...);
    return doc;
  }
  static const char* text_of(const char* text) { return text; }
  template <typename T>
  static const char* text_of(const T&) {
    return nullptr;
  }
  ClassBuilder& add_property(const char* name, nb::object getter, nb::object setter,
                             const char* doc);
  virtual nb::object default_metaclass();

  std::string name_;
  std::string module_;
  nb::dict ns_;
  nb::list bases_;
  nb::dict keywords_;
  nb::object metaclass_;
  bool has_abstract_ = false;
};

}  // namespace rt::py
