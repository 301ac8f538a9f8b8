// ravu_inference.request_processor.lm_request_processor: a prompt builder paired with an
// LM invoker, the variant with ordered fallback processors, and the invoker cascade
// through which processors hand their invokers to components.
#include <string>

#include "inference/client_management/support.h"
#include "inference/request_processor/cascade.h"
#include "inference/request_processor/modules.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::request_processor {
namespace {

using client_management::raise_instance;
using client_management::truthy;
using rt::coro::Task;

// Runs a request by formatting messages with a prompt builder and passing them to an LM invoker,
// and adds a variant that repeats the request on other processors when an attempt fails. Calls
// between methods go through Python attributes, so subclass overrides take part. Processors can
// also hand out copies of their invokers, with the prompt builder stored inside, as an
// LMInvokerCascade tuple. The two class handles below are filled by the module initialiser and
// must be set before a method uses them.
constexpr const char* kModule = "ravu_inference.request_processor.lm_request_processor";
// The invoker's operation namespaces, kept by functools.cached_property in its __dict__.
constexpr const char* kNamespaces[] = {"batch", "data_store", "file", "prompt", "skill"};

// Held so that the fallback class can call the base `__init__` and `process` directly, past its
// own overrides.
rt::py::Immortal processor_class;
rt::py::Immortal cascade_class;

// Returns a borrowed handle to the type, valid while something else, such as the object itself,
// keeps the type alive.
nb::handle type_of(nb::handle obj) {
  return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// {tool.name: tool} of the function tools, later ones winning.
nb::dict tool_map(nb::handle tools) {
  // None gives an empty map. Two tools both named 'search' give one entry, holding the second.
  nb::dict map;
  if (!tools.is_none())
    for (nb::handle tool : tools) map[tool.attr("name")] = tool;
  return map;
}

// ---- LMRequestProcessor ----

void init(nb::handle self, nb::object prompt_builder, nb::object lm_invoker) {
  self.attr("prompt_builder") = prompt_builder;
  self.attr("lm_invoker") = lm_invoker;
  // Tools the invoker already has are picked up here. Afterwards the map is replaced by
  // `set_tools` and `clear_tools` alone, so tools should be changed through the processor to keep
  // both in step.
  self.attr("tool_dict") = tool_map(lm_invoker.attr("tools"));
  // The run-time class names the logger, so a subclass logs under its own name.
  self.attr("_logger") = named_logger(type_of(self).attr("__name__"));
  self.attr("_trace_component_name") = nb::none();
}

void set_tools(nb::handle self, nb::object tools) {
  // The invoker refuses bad tools first, so the mapping keeps its content then.
  self.attr("lm_invoker").attr("set_tools")(tools);
  self.attr("tool_dict") = tool_map(tools);
}

void clear_tools(nb::handle self) {
  // The invoker goes first here as well: if it raises, `tool_dict` still describes the tools it
  // had.
  self.attr("lm_invoker").attr("clear_tools")();
  self.attr("tool_dict") = nb::dict();
}

void set_response_schema(nb::handle self, nb::object response_schema) {
  self.attr("lm_invoker").attr("set_response_schema")(response_schema);
}

void clear_response_schema(nb::handle self) {
  self.attr("lm_invoker").attr("clear_response_schema")();
}

nb::object with_trace_component_name(nb::handle self, nb::object component_name) {
  // The copy shares the prompt builder, the invoker and the tool map with the source; only the
  // name differs. A tool or schema change made through either one therefore reaches the same
  // invoker.
  nb::object copy = shallow_copy(self);
  copy.attr("_trace_component_name") = component_name;
  return copy;
}

nb::object add_trace_component_name(nb::handle self, nb::object trace_attributes) {
  nb::object name = self.attr("_trace_component_name");
  // Without a name the argument itself is returned, not a copy, and it may be None.
  if (!truthy(name)) return trace_attributes;
  return stamped(trace_attributes, name);
}

Task<nb::object> process(nb::object self, nb::object history, nb::object extra_contents,
                         nb::object hyperparameters, nb::object event_emitter,
                         nb::object auto_execute_tools, nb::object max_lm_calls,
                         nb::object trace_attributes, nb::object trace_config,
                         nb::kwargs variables) {
  // Called through the instance so that an override in a subclass decides the attributes.
  trace_attributes = self.attr("_add_trace_component_name")(trace_attributes);
  // Switching tool execution off overrides the caller's limit: auto_execute_tools=False with
  // max_lm_calls=5 calls the invoker with 1.
  if (!truthy(auto_execute_tools)) max_lm_calls = nb::int_(1);
  // Formatting happens before the invoker is called, so a prompt error costs no model call.
  // `variables` holds just the keywords that match no declared parameter: a keyword named
  // `history` fills that parameter and never becomes a prompt variable.
  nb::object messages =
      self.attr("prompt_builder").attr("format")(history, extra_contents, **variables);
  nb::object call = self.attr("lm_invoker")
                        .attr("invoke")(messages, hyperparameters, event_emitter, max_lm_calls,
                                        trace_attributes, trace_config);
  nb::object output = co_await rt::coro::await_py(std::move(call));
  rt::py::Logger logger(self.attr("_logger"));
  // The level is tested first because the repr of a whole output can be long and would be wasted
  // when INFO is off.
  if (logger.enabled(rt::py::Logger::INFO))
    logger.info("LM invocation result:\n" + rt::py::repr(output));
  co_return output;
}

nb::object to_lm_invoker(nb::handle self) {
  // A shallow copy carries over the attribute values of the source, including namespace objects
  // already cached there, which still belong to the source. That is why they are removed below.
  nb::object copy = shallow_copy(self.attr("lm_invoker"));
  // The copy makes its own namespaces, bound to it: a prompt builder stored on the copy
  // never reaches the source invoker or other copies.
  nb::object own = copy.attr("__dict__");
  // A namespace that was never used is not in the dict, so the deletion sets a KeyError. That is
  // the ordinary case, and the error is cleared so that it does not surface in a later call.
  for (const char* name : kNamespaces)
    if (PyDict_DelItemString(own.ptr(), name) < 0) PyErr_Clear();
  // This must follow the deletions: reading `prompt` now creates a fresh namespace for the copy,
  // while a leftover one would store the builder on the source invoker.
  copy.attr("prompt").attr("build")(nb::arg("prompt_builder") = self.attr("prompt_builder"));
  return copy;
}

nb::object to_lm_invoker_cascade(nb::handle self) {
  // The fallback part is an empty list, not None, so callers can unpack and loop over it without a
  // test.
  return cascade_class(self.attr("_to_lm_invoker")(), nb::list());
}

// ---- FallbackLMRequestProcessor ----

void fallback_init(nb::handle self, nb::object prompt_builder, nb::object lm_invoker,
                   nb::object fallback_lmrp) {
  // The base constructor fills the fields that the inherited methods read, the logger and the
  // empty trace name among them.
  processor_class.attr("__init__")(self, prompt_builder, lm_invoker);
  // None or an empty list is replaced by a new list. A non-empty list is kept by reference, so
  // later changes by the caller affect later requests.
  self.attr("_fallback_lmrp") = truthy(fallback_lmrp) ? fallback_lmrp : nb::list();
}

Task<nb::object> fallback_process(nb::object self, nb::args args, nb::kwargs kwargs) {
  // The name is put into the shared keywords once, before any attempt, because the fallbacks run
  // without a name of their own and must report this one. The primary stamps the same name again
  // in the base `process`, which changes nothing. Without a name the keywords stay as given.
  if (truthy(self.attr("_trace_component_name"))) {
    nb::object given =
        kwargs.contains("trace_attributes") ? nb::object(kwargs["trace_attributes"]) : nb::none();
    kwargs["trace_attributes"] = self.attr("_add_trace_component_name")(given);
  }
  // The chain is a snapshot, so changes to the fallback list while an attempt is awaited do not
  // affect this request. With fallbacks [a, b] it is [self, a, b], at most three attempts.
  nb::list chain;
  chain.append(self);
  for (nb::handle fallback : self.attr("_fallback_lmrp")) chain.append(fallback);

  nb::object last_error;
  for (nb::handle entry : chain) {
    try {
      nb::object call;
      // For this object the base `process` is called directly; calling `process` on it would enter
      // this function again without end.
      if (entry.is(self)) {
        call = processor_class.attr("process")(self, *args, **kwargs);
      } else {
        // A copy without a name: the trace attributes are the cascade's.
        nb::object attempt = shallow_copy(entry);
        // The name is cleared on the copy, so the fallback processor keeps its own name for other
        // uses. If the fallback has fallbacks itself, its own chain runs to the end inside this
        // one attempt.
        attempt.attr("_trace_component_name") = nb::none();
        call = attempt.attr("process")(*args, **kwargs);
      }
      // The await stays inside the try block, so failures during the model call are caught as well
      // as those raised while the call is made. The first success ends the chain.
      co_return co_await rt::coro::await_py(std::move(call));
    } catch (nb::python_error& e) {
      // Anything else leaves at once and the remaining fallbacks are not tried.
      if (!moves_on(e)) throw;
      // The error value is kept with its own reference because `e` ends with this block, while the
      // log line and the final raise come later.
      last_error = nb::borrow(e.value());
    }
    rt::py::Logger logger(self.attr("_logger"));
    logger.warning("Processor " + model_label(entry.attr("lm_invoker")) + " failed with " +
                   rt::py::str(type_of(last_error).attr("__name__")) +
                   ". Falling back to next processor.");
  }
  // Reached after every attempt has failed. The chain has at least this processor, so `last_error`
  // is set by now.
  raise_instance(last_error);
}

nb::object fallback_to_lm_invoker_cascade(nb::handle self) {
  // The inherited method copies this processor's own invoker, without its fallbacks.
  nb::object primary = self.attr("_to_lm_invoker")();
  nb::list fallbacks;
  // The order of the fallback processors is kept. Each adds one invoker, so a fallback that has
  // fallbacks itself contributes just its primary one.
  for (nb::handle fallback : self.attr("_fallback_lmrp"))
    fallbacks.append(fallback.attr("_to_lm_invoker")());
  return cascade_class(primary, fallbacks);
}

nb::object make_cascade_class() {
  nb::object base = rt::py::lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  nb::list fields;
  // The field order is the unpacking order and matches the positional calls of `cascade_class`
  // above.
  fields.append(nb::make_tuple("lm_invoker", base));
  fields.append(
      nb::make_tuple("fallback_lms", nb::handle(reinterpret_cast<PyObject*>(&PyList_Type))[base]));
  nb::object cls = rt::py::lookup("typing.NamedTuple")("LMInvokerCascade", fields);
  // NamedTuple otherwise takes the module name from the calling Python frame, which is not this
  // module. Pickle finds a class by its module and name, so both must lead here.
  cls.attr("__module__") = kModule;
  cls.attr("__doc__") =
      "A primary LM invoker and its ordered fallback invokers, each carrying its prompt "
      "builder; unpacks as (lm_invoker, fallback_lms).";
  return cls;
}

}  // namespace

void init_lm_request_processor() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the LM request processors.");
  // Looks up BaseLMInvoker for the field types, so that class must be importable when this module
  // is initialised.
  cascade_class = make_cascade_class();
  m.attr("LMInvokerCascade") = *cascade_class;

  // Declares an optional argument that accepts None and defaults to it.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("LMRequestProcessor", kModule);
  b.doc(
      "Pairs a prompt builder with an LM invoker: formats the prompt from prompt variables, "
      "history and extra contents, and invokes the model with it.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("prompt_builder").none(),
           nb::arg("lm_invoker"),
           nb::sig("def __init__(self, prompt_builder: PromptBuilder | None, lm_invoker: "
                   "BaseLMInvoker) -> None"),
           "Keeps the prompt builder and the invoker, not copies.");
  b.method("set_tools", &set_tools, nb::arg("self"), nb::arg("tools").none(),
           "Gives the invoker these tools and keeps them by name in `tool_dict`.");
  b.method("clear_tools", &clear_tools, nb::arg("self"), "Removes the invoker's tools.");
  b.method("set_response_schema", &set_response_schema, nb::arg("self"),
           nb::arg("response_schema").none(), "Sets the invoker's response schema.");
  b.method("clear_response_schema", &clear_response_schema, nb::arg("self"),
           "Removes the invoker's response schema.");
  b.method("with_trace_component_name", &with_trace_component_name, nb::arg("self"),
           nb::arg("component_name").none(),
           "A shallow copy that reports `component_name` on its invocation traces.");
  // `async_fn` turns the Task-returning function into one that Python can await. The argument list
  // must follow the parameter order of `process`, with the last entry naming the catch-all for
  // prompt variables.
  b.method("process", rt::coro::async_fn(b.qualname("process"), &process), nb::arg("self"),
           none("history"), none("extra_contents"), none("hyperparameters"), none("event_emitter"),
           nb::arg("auto_execute_tools").none() = true, nb::arg("max_lm_calls").none() = 5,
           none("trace_attributes"), none("trace_config"), nb::arg("kwargs"),
           nb::sig("def process(self, history: list[Message] | None = None, extra_contents: "
                   "Sequence[str | Attachment] | None = None, hyperparameters: Mapping[str, Any] "
                   "| None = None, event_emitter: EventEmitter | None = None, auto_execute_tools: "
                   "bool = True, max_lm_calls: int = 5, trace_attributes: Mapping[str, Any] | "
                   "None = None, trace_config: Mapping[str, Any] | None = None, **kwargs: Any) "
                   "-> LMOutput"),
           "Formats the prompt with the keyword arguments as prompt variables and invokes the "
           "model: with tools executed up to `max_lm_calls` model calls, or once when "
           "`auto_execute_tools` is off.");
  b.method("_add_trace_component_name", &add_trace_component_name, nb::arg("self"),
           nb::arg("trace_attributes").none(),
           "The trace attributes of one invocation, with the bound component name.");
  b.method("to_lm_invoker_cascade", &to_lm_invoker_cascade, nb::arg("self"),
           "The processor's invoker, carrying its prompt builder, without fallbacks.");
  b.method("_to_lm_invoker", &to_lm_invoker, nb::arg("self"),
           "A shallow copy of the invoker whose prompt namespace holds this prompt builder.");
  rt::py::method_types(b, "set_tools", {{"tools", "list[Tool]"}, {"return", "None"}});
  rt::py::method_types(b, "set_response_schema",
                       {{"response_schema", "ResponseSchema | None"}, {"return", "None"}});
  rt::py::method_types(b, "with_trace_component_name",
                       {{"component_name", "str"}, {"return", "Self"}});
  rt::py::method_types(
      b, "_add_trace_component_name",
      {{"trace_attributes", "Mapping[str, Any] | None"}, {"return", "dict[str, Any] | None"}});
  rt::py::method_types(b, "to_lm_invoker_cascade", {{"return", "LMInvokerCascade"}});
  rt::py::method_types(b, "_to_lm_invoker", {{"return", "BaseLMInvoker"}});
  // Built before the fallback class, which takes it as its base and whose methods call through
  // this handle.
  processor_class = b.build();
  m.attr("LMRequestProcessor") = *processor_class;

  rt::py::ClassBuilder f("FallbackLMRequestProcessor", kModule);
  f.doc(
      "An LM request processor that, when its own processing fails with an invoker error or "
      "a time-out, tries its fallback processors in order.");
  f.base(*processor_class);
  f.method("__init__", &fallback_init, nb::arg("self"), nb::arg("prompt_builder").none(),
           nb::arg("lm_invoker"), none("fallback_lmrp"),
           nb::sig("def __init__(self, prompt_builder: PromptBuilder | None, lm_invoker: "
                   "BaseLMInvoker, fallback_lmrp: list[LMRequestProcessor] | None = None) -> None"),
           "Keeps the primary parts and the fallback processors (the caller's list).");
  // Takes any arguments and forwards them unchanged apart from the trace attributes, so defaults
  // such as max_lm_calls=5 are applied by the base method on each attempt.
  f.method("process", rt::coro::async_fn(f.qualname("process"), &fallback_process), nb::arg("self"),
           nb::arg("args"), nb::arg("kwargs"),
           nb::sig("def process(self, *args: Any, **kwargs: Any) -> LMOutput"),
           "Processes the request with this processor, then with each fallback in turn while "
           "they fail with invoker errors or time-outs; the last error is raised.");
  // Overrides the base version that returns no fallbacks; `_to_lm_invoker` is inherited as it is.
  f.method("to_lm_invoker_cascade", &fallback_to_lm_invoker_cascade, nb::arg("self"),
           "The primary invoker and one invoker per fallback processor, each carrying its "
           "processor's prompt builder.");
  rt::py::method_types(f, "to_lm_invoker_cascade", {{"return", "LMInvokerCascade"}});
  m.attr("FallbackLMRequestProcessor") = f.build();
  rt::py::set_all(m, {"LMInvokerCascade", "LMRequestProcessor", "FallbackLMRequestProcessor"});
}

}  // namespace inference::request_processor
