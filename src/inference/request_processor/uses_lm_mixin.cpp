// ravu_inference.request_processor.uses_lm_mixin: the mixin of components built around one
// LM request processor bound to the component's trace name.
#include <string>

#include "inference/request_processor/cascade.h"
#include "inference/request_processor/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::request_processor {
namespace {

// Gives a component its request processor and the means to read values from the model's answers.
// The class methods build a processor from parts and pass it to the component's constructor, which
// assigns it to the property; the setter then stores a copy carrying the component's trace name.
// The parsing methods accept a dict or an LMOutput and narrow it step by step, and a missing value
// ends in the caller's fallback with a logged warning. Most steps are called through Python
// attributes, so a component can override them.
constexpr const char* kModule = "ravu_inference.request_processor.uses_lm_mixin";

nb::handle type_of(nb::handle obj) {
  return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// The class is looked up on first use, so this module can be initialised without the processor
// module. The caller gets its own reference.
nb::object fallback_processor_class() {
  static constinit rt::py::Once cls{[] {
    return rt::py::lookup(
        "ravu_inference.request_processor.lm_request_processor.FallbackLMRequestProcessor");
  }};
  return nb::borrow(*cls);
}

// Raises AttributeError until a processor has been assigned.
nb::object get_processor(nb::handle self) { return self.attr("_lm_request_processor"); }

void set_processor(nb::handle self, nb::handle processor) {
  // Asked through the instance, so a component that overrides the method chooses its own trace
  // name.
  nb::object name = self.attr("_get_trace_component_name")();
  // The assigned processor is left unnamed or with the name it had, so several components can be
  // given the same one. Reading the property afterwards returns the copy, not the object that was
  // assigned.
  self.attr("_lm_request_processor") = processor.attr("with_trace_component_name")(name);
}

// Uses the run-time class: a subclass reports its own name, not that of the class it extends.
nb::object trace_component_name(nb::handle self) { return type_of(self).attr("__name__"); }

nb::object from_lm_components(nb::handle cls, nb::object prompt_builder, nb::object lm_invoker,
                              nb::object fallback_lmrp, nb::kwargs kwargs) {
  // The fallback class is used even when no fallbacks are given; its chain then has one entry and
  // behaves as a plain processor whose failures are raised after a warning.
  nb::object processor = fallback_processor_class()(prompt_builder, lm_invoker, fallback_lmrp);
  // The remaining keywords go to the component's constructor, which must take the processor as its
  // first positional argument.
  return cls(processor, **kwargs);
}

nb::object from_lm_request_processor(nb::handle cls, nb::object lm_request_processor,
                                     nb::object fallback_lmrp, nb::kwargs kwargs) {
  // Just these two parts are taken over. Fallbacks or a trace name held by the source processor
  // are not; fallbacks for the new component come from `fallback_lmrp`.
  nb::object prompt_builder = lm_request_processor.attr("prompt_builder");
  nb::object lm_invoker = lm_request_processor.attr("lm_invoker");
  // A direct C++ call, so an override of `from_lm_components` in a subclass is not used on this
  // path, unlike in `with_structured_output`.
  return from_lm_components(cls, prompt_builder, lm_invoker, fallback_lmrp, kwargs);
}

nb::object with_structured_output(nb::handle cls, nb::object model_id, nb::object response_schema,
                                  nb::object system_template, nb::object user_template,
                                  nb::kwargs kwargs) {
  static constinit rt::py::Once prompt_builder_class{
      [] { return rt::py::lookup("ravu_inference.prompt_builder.PromptBuilder"); }};
  static constinit rt::py::Once build_lm_invoker{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker"); }};
  nb::object prompt_builder = prompt_builder_class(system_template, user_template);
  // The schema is the one setting passed on, and no credentials are given, so `build_lm_invoker`
  // works from its own default for them.
  nb::dict config;
  config["response_schema"] = response_schema;
  nb::object invoker = build_lm_invoker(model_id, nb::arg("config") = config);
  // Called through the class so that an override applies. Since `from_lm_components` has a
  // `fallback_lmrp` parameter, that keyword may be given here too; the others reach the
  // constructor.
  return cls.attr("from_lm_components")(prompt_builder, invoker, **kwargs);
}

void warn(nb::handle self, const std::string& text) {
  rt::py::Logger(self.attr("_logger")).warning(text);
}

nb::object extract_from_dict(nb::handle self, nb::object data, nb::object target_key,
                             nb::object fallback_output) {
  // Works like Python's `in`, which tests the keys of a dict. The result is -1 when the test
  // itself raises, for example for an unhashable key, and that error is passed on.
  int has = PySequence_Contains(data.ptr(), target_key.ptr());
  if (has < 0) throw nb::python_error();
  // A key that is present with the value None returns None without a warning; the fallback is for
  // absent keys.
  if (has) return data[target_key];
  warn(self, "Missing key " + rt::py::repr(target_key) + " in LM output. Defaulting to " +
                 rt::py::repr(fallback_output) + ".");
  return fallback_output;
}

nb::object extract_from_lm_output(nb::handle self, nb::object lm_output, nb::object target_key,
                                  nb::object fallback_output) {
  nb::object structured = lm_output.attr("structured_output");
  bool is_dict = PyDict_Check(structured.ptr());
  // None and an empty dict both mean that the model gave no structured answer, and they get one
  // warning about that instead of one about the key. An empty object of another type goes on to
  // the attribute test.
  if (structured.is_none() || (is_dict && PyDict_Size(structured.ptr()) == 0)) {
    warn(self, "Missing structured output in LM output. Defaulting to " +
                   rt::py::repr(fallback_output) + ".");
    return fallback_output;
  }
  // A dict answer such as {'score': 3} with the key 'score' gives 3 through the dict path; other
  // answers, such as model instances, are read by attribute.
  if (is_dict) return self.attr("_extract_from_dict")(structured, target_key, fallback_output);
  // Attribute names must be strings, so the key is converted first. The warning still shows the
  // key as it was given.
  nb::str key = nb::str(target_key);
  if (!nb::hasattr(structured, key)) {
    warn(self, "Missing attribute " + rt::py::repr(target_key) +
                   " in structured output. Defaulting to " + rt::py::repr(fallback_output) + ".");
    return fallback_output;
  }
  // An attribute that exists is returned as it is, None included.
  return nb::getattr(structured, key);
}

nb::object parse_structured_output(nb::handle self, nb::object lm_output, nb::object target_key,
                                   nb::object fallback_output) {
  static constinit rt::py::Once lm_output_class{
      [] { return rt::py::lookup("ravu_inference.schema.LMOutput"); }};
  // Tested before the class check, so a plain dict is read directly and needs no LMOutput around
  // it. Subclasses of dict count as well.
  if (PyDict_Check(lm_output.ptr()))
    return self.attr("_extract_from_dict")(lm_output, target_key, fallback_output);
  // The check can raise and then returns -1, which must not be taken for a match.
  int is_output = PyObject_IsInstance(lm_output.ptr(), lm_output_class.ptr());
  if (is_output < 0) throw nb::python_error();
  if (is_output)
    return self.attr("_extract_from_lm_output")(lm_output, target_key, fallback_output);
  // Other types do not raise: None, for instance, gives a warning that names NoneType and then the
  // fallback. Callers that must tell this case apart need a fallback value that no real answer can
  // equal.
  warn(self, "Invalid LM output type: " + rt::py::str(type_of(lm_output)) + ". Defaulting to " +
                 rt::py::repr(fallback_output) + ".");
  return fallback_output;
}

}  // namespace

void init_uses_lm_mixin() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the mixin of components that use an LM.");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("UsesLM", kModule);
  b.doc(
      "Mixin of components built around one LM request processor, bound to the component's "
      "trace name. The class takes the processor as the first positional argument of its "
      "constructor and assigns it to `self.lm_request_processor`.");
  // A class attribute shared by the components, named after this module. A component that sets its
  // own `_logger` replaces it for the warnings above.
  b.attr("_logger", named_logger(nb::str(kModule)));
  // None is let through to the setter, which refuses it with an AttributeError.
  static constinit rt::py::Once property{[] {
    return rt::py::lookup("builtins.property");
  }};
  // Functions, so that inspect reads the accessors' signatures.
  auto accessor = [&](nb::object impl) {
    // Both accessors carry the property's name and this module's, in place of the names of the C++
    // functions.
    return rt::py::make_function(std::move(impl), {"lm_request_processor",
                                                   b.qualname("lm_request_processor"), kModule});
  };
  // The third argument is the deleter; with None there, `del` on the property raises
  // AttributeError.
  b.attr("lm_request_processor",
         property(accessor(nb::cpp_function(&get_processor, nb::arg("self"))),
                  accessor(nb::cpp_function(&set_processor, nb::arg("self"),
                                            nb::arg("processor").none())),
                  nb::none(),
                  "The bound request processor; assigning stores a copy named after the "
                  "component."));
  // The keywords not named here are collected and passed on to the component's constructor.
  b.classmethod("from_lm_components", &from_lm_components, nb::arg("cls"),
                nb::arg("prompt_builder").none(), nb::arg("lm_invoker"), none("fallback_lmrp"),
                nb::arg("kwargs"), "Builds the component on a fallback processor of these parts.");
  b.classmethod("from_lm_request_processor", &from_lm_request_processor, nb::arg("cls"),
                nb::arg("lm_request_processor"), none("fallback_lmrp"), nb::arg("kwargs"),
                "Builds the component on the prompt builder and invoker of a processor.");
  // The templates default to empty strings, while the model id and the schema must be given.
  b.classmethod("with_structured_output", &with_structured_output, nb::arg("cls"),
                nb::arg("model_id"), nb::arg("response_schema"), nb::arg("system_template") = "",
                nb::arg("user_template") = "", nb::arg("kwargs"),
                "Builds the component on an invoker of `model_id` that answers in "
                "`response_schema`.");
  b.method("_get_trace_component_name", &trace_component_name, nb::arg("self"),
           "The name the component reports on its traces: its class name.");
  // None is accepted for the output so that it reaches the type warning and the fallback instead
  // of being refused as an argument.
  b.method("_parse_structured_output", &parse_structured_output, nb::arg("self"),
           nb::arg("lm_output").none(), nb::arg("target_key"),
           nb::arg("fallback_output").none() = nb::none(),
           "The value under `target_key` of a mapping or of an output's structured answer, or "
           "`fallback_output` with a warning.");
  b.method("_extract_from_dict", &extract_from_dict, nb::arg("self"), nb::arg("data"),
           nb::arg("target_key"), nb::arg("fallback_output").none(),
           "The value under `target_key`, or `fallback_output` with a warning.");
  b.method("_extract_from_lm_output", &extract_from_lm_output, nb::arg("self"),
           nb::arg("lm_output"), nb::arg("target_key"), nb::arg("fallback_output").none(),
           "The value under `target_key` of the output's structured answer, or "
           "`fallback_output` with a warning.");
  rt::py::property_types(b, {{"lm_request_processor", "LMRequestProcessor"}});
  // Adds the types of the two class methods registered above, from the table that other components
  // with the same constructors can share.
  processor_constructor_types(b);
  rt::py::method_types(b, "with_structured_output",
                       {{"model_id", "str"},
                        {"response_schema", "type[pydantic.BaseModel]"},
                        {"system_template", "str"},
                        {"user_template", "str"},
                        {"kwargs", "Any"},
                        {"return", "Self"}});
  rt::py::method_types(b, "_get_trace_component_name", {{"return", "str"}});
  rt::py::method_types(b, "_parse_structured_output",
                       {{"lm_output", "LMOutput | Mapping[str, Any]"},
                        {"target_key", "str"},
                        {"fallback_output", "Any"}});
  rt::py::method_types(
      b, "_extract_from_dict",
      {{"data", "Mapping[str, Any]"}, {"target_key", "str"}, {"fallback_output", "Any"}});
  rt::py::method_types(
      b, "_extract_from_lm_output",
      {{"lm_output", "LMOutput"}, {"target_key", "str"}, {"fallback_output", "Any"}});
  // The class is built last, once its methods, property and annotations are all in place.
  m.attr("UsesLM") = b.build();
  rt::py::set_all(m, {"UsesLM"});
}

}  // namespace inference::request_processor
