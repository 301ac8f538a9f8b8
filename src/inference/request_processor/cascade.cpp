// Shared pieces of the fallback cascades.
#include "inference/request_processor/cascade.h"

#include "inference/observability/vocabulary.h"
#include "rt/py/annotate.h"

namespace inference::request_processor {

// Gives cascades their common steps: deciding whether a Python error lets the next attempt run,
// labelling a model for the log, and preparing trace attributes, copies and loggers. The Python
// objects these need are looked up on first use and then kept.
bool moves_on(nb::python_error& e) {
  static constinit rt::py::Once invoker_error{
      [] { return rt::py::lookup("ravu_inference.exceptions.BaseInvokerError"); }};
  // Subclasses match too, so any error derived from either class moves on. Task cancellation is
  // neither and ends the cascade.
  return e.matches(invoker_error.get()) || e.matches(PyExc_TimeoutError);
}

std::string model_label(nb::handle invoker) {
  return rt::py::repr(invoker.attr("_model_id").attr("to_log_string")());
}

nb::object stamped(nb::handle trace_attributes, nb::handle component_name) {
  // The truth test can itself raise, shown by -1; that error is passed on instead of being read as
  // true.
  int given = trace_attributes.is_none() ? 0 : PyObject_IsTrue(trace_attributes.ptr());
  if (given < 0) throw nb::python_error();
  nb::object copy = given ? trace_attributes.attr("copy")() : nb::dict();
  // A component name already in the copied attributes is overwritten by this one.
  copy[observability::span_attribute::kComponentName] = component_name;
  return copy;
}

nb::object shallow_copy(nb::handle obj) {
  static constinit rt::py::Once copy{[] { return rt::py::lookup("copy.copy"); }};
  return copy(obj);
}

nb::object named_logger(nb::handle name) {
  // The lookup is kept, but the manager is called again for each logger.
  static constinit rt::py::Once manager{[] { return rt::py::lookup("ravu_core.LoggerManager"); }};
  return manager().attr("get_logger")(name);
}

void processor_constructor_types(rt::py::ClassBuilder& b) {
  rt::py::method_types(b, "from_lm_components",
                       {{"prompt_builder", "PromptBuilder"},
                        {"lm_invoker", "BaseLMInvoker"},
                        {"fallback_lmrp", "list[LMRequestProcessor] | None"},
                        {"kwargs", "Any"},
                        {"return", "Self"}});
  rt::py::method_types(b, "from_lm_request_processor",
                       {{"lm_request_processor", "LMRequestProcessor"},
                        {"fallback_lmrp", "list[LMRequestProcessor] | None"},
                        {"kwargs", "Any"},
                        {"return", "Self"}});
}

}  // namespace inference::request_processor
