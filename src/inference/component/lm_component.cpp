// ravu_inference.component.lm_component: the base of components that call language models
// through named invoker slots, each with a prompt contract and ordered fallback invokers.
#include <string>
#include <vector>

#include "inference/client_management/support.h"
#include "inference/component/invoker_component.h"
#include "inference/component/modules.h"
#include "inference/request_processor/cascade.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::component {
namespace {

using client_management::raise_instance;
using client_management::truthy;
using request_processor::model_label;
using rt::coro::Task;

// Builds the Python class LMComponent and its slot record out of C++ functions. Construction turns
// the slot declarations into contracts, files primary and fallback invokers under slot names,
// checks each invoker against its slot's prompt variables, and then builds default prompts into
// those that have none. A call to `_invoke_lm` reads the same per-slot tables and tries the
// primary invoker and then its fallbacks in order. The resolving steps are looked up on `self`, so
// a Python subclass can replace them, and they depend on `_valid_slots` having been set first.
constexpr const char* kModule = "ravu_inference.component.lm_component";
constexpr const char* kDefaultSlot = "default";

// Filled by build_lm_component. resolve_slot_specs calls it to make the contract of the default
// slot, so it must be set before a component is constructed.
rt::py::Immortal slot_class;
rt::py::Logger module_logger;

// The handle is borrowed: the object keeps its type alive, so the result must not be used after
// the object is gone.
nb::handle type_of(nb::handle obj) {
  return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// A set of names as a sorted list display: ['a', 'b'].
std::string name_list(nb::handle names) {
  // Sorting keeps the messages stable, because the iteration order of a set of strings can differ
  // from one Python process to the next.
  static constinit rt::py::Once sorted{[] {
    return rt::py::lookup("builtins.sorted");
  }};
  return rt::py::repr(sorted(names));
}

// PySet_New iterates its argument, and iterating a dict yields its keys. The result is a new set
// that does not follow later changes to the mapping.
nb::set key_set(nb::handle mapping) { return nb::steal<nb::set>(PySet_New(mapping.ptr())); }

// Python's `a - b` on sets. The callers use it in both directions: given minus valid finds unknown
// names, valid minus given finds missing ones. With a = {'x', 'y'} and b = {'y'} the result is
// {'x'}.
nb::object difference(nb::handle a, nb::handle b) {
  nb::object d = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
  // A null result means that Python has already set an exception, for instance because the
  // operands do not support subtraction. python_error picks that exception up and carries it on.
  if (!d.is_valid()) throw nb::python_error();
  return d;
}

// The callers test the result for truth, so None counts as an invoker without a prompt.
nb::object prompt_builder_of(nb::handle invoker) {
  return invoker.attr("prompt").attr("prompt_builder");
}

// ---- construction ----

nb::object resolve_slot_specs(nb::handle self) {
  nb::object slots = self.attr("lm_slots");
  // The single-slot form is turned into a one-entry table here, so the later steps handle both
  // ways of declaring slots alike. The three class-level attributes become the contract of the
  // slot 'default'.
  if (slots.is_none()) {
    nb::dict specs;
    specs[kDefaultSlot] =
        slot_class(nb::arg("prompt_vars") = self.attr("prompt_vars"),
                   nb::arg("default_system_template") = self.attr("default_system_template"),
                   nb::arg("default_user_template") = self.attr("default_user_template"));
    return specs;
  }
  // None was dealt with above, so a falsy value here is an empty mapping, which would leave the
  // component without any slot to invoke.
  if (!truthy(slots)) rt::py::raise_value_error("'lm_slots' must not be empty.");
  return slots;
}

// Brings the argument into the form slot name to invoker and requires its keys to match the valid
// slots exactly. For slots {'a', 'b'}, the mapping {'a': x, 'c': y} is refused because of 'c', and
// {'a': x} is refused because 'b' is missing.
nb::object resolve_lm_invokers(nb::handle self, nb::object lm_invoker) {
  nb::object mapping = lm_invoker;
  // A dict is read as slot mapping and anything else as one invoker for 'default'. A component
  // whose `lm_slots` does not declare that name therefore refuses a bare invoker below as an
  // unknown slot.
  if (!PyDict_Check(lm_invoker.ptr())) {
    nb::dict single;
    single[kDefaultSlot] = lm_invoker;
    mapping = single;
  }
  // Set by init just before this step runs; an override of `_resolve_slot_specs` changes what is
  // accepted here.
  nb::object valid = self.attr("_valid_slots");
  nb::object unknown = difference(key_set(mapping), valid);
  if (truthy(unknown))
    rt::py::raise_value_error("LM invoker contains unknown slots: " + name_list(unknown) + ".");
  nb::object missing = difference(valid, key_set(mapping));
  if (truthy(missing))
    rt::py::raise_value_error("Missing LM invoker for required slots: " + name_list(missing) + ".");
  // One promptless object in two slots would carry the first slot's default prompt into
  // the second.
  std::vector<PyObject*> promptless;
  for (nb::handle invoker : mapping.attr("values")()) {
    // An invoker that brings its own prompt may serve several slots, since no default prompt will
    // be built into it. It still has to satisfy each slot's contract later.
    if (truthy(prompt_builder_of(invoker))) continue;
    // This compares identity, not equality, so two separate invokers that compare equal are both
    // accepted. The raw pointers stay valid because `mapping` holds the invokers during the loop.
    for (PyObject* seen : promptless)
      if (seen == invoker.ptr())
        rt::py::raise_value_error(
            "The same invoker object cannot be shared across slots that require default "
            "prompt building. Please pass a separate invoker instance per slot.");
    promptless.push_back(invoker.ptr());
  }
  return mapping;
}

// Slots may be left out here, unlike with the primary invokers. The result has an entry for each
// valid slot, which lets invoke_lm index it without a check.
nb::object resolve_fallback_lms(nb::handle self, nb::object fallback_lms) {
  nb::object valid = self.attr("_valid_slots");
  if (fallback_lms.is_none()) {
    nb::dict fresh;
    // Each slot gets a list of its own, so appending a fallback to one slot does not add it to the
    // others.
    for (nb::handle slot : rt::py::lookup("builtins.sorted")(valid)) fresh[slot] = nb::list();
    return fresh;
  }
  nb::object mapping = fallback_lms;
  // A plain list is the fallback list of the slot 'default', following the same convention as a
  // bare primary invoker.
  if (!PyDict_Check(fallback_lms.ptr())) {
    nb::dict single;
    single[kDefaultSlot] = fallback_lms;
    mapping = single;
  }
  nb::object unknown = difference(key_set(mapping), valid);
  if (truthy(unknown))
    rt::py::raise_value_error("Fallback invoker contains unknown slots: " + name_list(unknown) +
                              ".");
  // Slots that were not mentioned get an empty list. With slots {'a', 'b'} and {'a': [x]} given,
  // 'b' becomes [] and simply has nothing to fall back to.
  for (nb::handle slot : rt::py::lookup("builtins.sorted")(valid))
    if (PyDict_Contains(mapping.ptr(), slot.ptr()) == 0) mapping[slot] = nb::list();
  return mapping;
}

// The argument is the slot's contract record, not its name, since the templates are read from it.
nb::object new_prompt_builder(nb::handle slot) {
  // `constinit` rules out a Python lookup during static initialisation, so the class is looked up
  // only once this function runs.
  static constinit rt::py::Once builder{
      [] { return rt::py::lookup("ravu_inference.prompt_builder.PromptBuilder"); }};
  return builder(nb::arg("system_template") = slot.attr("default_system_template"),
                 nb::arg("user_template") = slot.attr("default_user_template"));
}

// The slot's check of one invoker's prompt builder, or of the builder the slot's default
// templates make for an invoker without one (returned, not stored).
nb::object check_invoker(nb::handle self, nb::handle invoker, nb::handle slot,
                         nb::object prompt_builder) {
  nb::object contract = self.attr("_slot_specs")[slot];
  std::string label = model_label(invoker);
  // Stays invalid unless a default builder is made below. That is how the return value tells the
  // caller whether there is something to store in the invoker.
  nb::object made;
  if (!truthy(prompt_builder)) {
    // One non-empty template is enough to build a prompt. Only when both are empty is there
    // nothing to build from, and the invoker is refused.
    if (!truthy(contract.attr("default_system_template")) &&
        !truthy(contract.attr("default_user_template")))
      rt::py::raise_value_error(label + " requires a prompt builder.");
    // The new builder also takes the place of the missing one in the check that follows, so a
    // slot's default templates are held to the slot's own prompt variables.
    made = prompt_builder = new_prompt_builder(contract);
  }
  // Only missing variables are refused; keys beyond the contract are accepted. With prompt_vars
  // {'query'}, a builder with the keys {'query', 'context'} passes because the difference is
  // empty.
  nb::object missing = difference(nb::set(contract.attr("prompt_vars")),
                                  nb::set(prompt_builder.attr("prompt_key_set")));
  if (truthy(missing))
    rt::py::raise_value_error(label + " prompt builder missing prompt vars: " + name_list(missing) +
                              ".");
  // None tells the caller that the invoker already had a builder and needs no change.
  return made.is_valid() ? made : nb::none();
}

// Checks and builds in one step, whereas init separates the two over all slots. A failed check
// raises before `build` is called, and an invoker that already has a prompt is left untouched.
void validate_invoker(nb::handle self, nb::handle invoker, nb::handle slot) {
  nb::object made = check_invoker(self, invoker, slot, prompt_builder_of(invoker));
  if (!made.is_none()) invoker.attr("prompt").attr("build")(nb::arg("prompt_builder") = made);
}

void init(nb::handle self, nb::object lm_invoker, nb::object fallback_lms) {
  static constinit rt::py::Once component{[] {
    return rt::py::lookup("ravu_core.Component");
  }};
  component.attr("__init__")(self);
  // The order matters from here on: the contracts supply the slot names, and both resolvers read
  // them back from `_valid_slots` on self. Moving a resolver further up would make it fail on the
  // missing attribute.
  nb::object specs = self.attr("_resolve_slot_specs")();
  self.attr("_slot_specs") = specs;
  self.attr("_valid_slots") = key_set(specs);
  nb::object invokers = self.attr("_resolve_lm_invokers")(lm_invoker);
  self.attr("_lm_invokers_slot") = invokers;
  nb::object fallbacks = self.attr("_resolve_fallback_lms")(fallback_lms);
  self.attr("_fallback_lms_slot") = fallbacks;

  // Every slot is checked before any default prompt is built into an invoker, so a refused
  // construction leaves the caller's invokers as they were. An invoker met again (in
  // another slot, or as a fallback) is checked with the prompt it is about to get.
  nb::dict pending;  // id(invoker) -> (invoker, prompt builder to store)
  // Checks one invoker without changing it and notes in `pending` any builder it will need. Both
  // the primary and the fallback loops go through it, so they share what has been noted.
  auto check = [&](nb::handle invoker, nb::handle slot) {
    // The address serves as key, so the invokers need not be hashable. The tuple stored in
    // `pending` keeps the invoker alive, and the address cannot be reused while the table exists.
    nb::object id = nb::int_(reinterpret_cast<uintptr_t>(invoker.ptr()));
    // Suppose an invoker without a prompt is the primary of 'a' and a fallback of 'b'. The first
    // check makes a builder from the templates of 'a'; the second finds that builder here and
    // checks it against the prompt variables of 'b', instead of making another one from the
    // templates of 'b'.
    nb::object builder =
        pending.contains(id) ? nb::object(pending[id][1]) : prompt_builder_of(invoker);
    nb::object made = check_invoker(self, invoker, slot, builder);
    if (!made.is_none()) pending[id] = nb::make_tuple(invoker, made);
  };
  // Primaries go first, so an invoker that is also a fallback elsewhere takes its default prompt
  // from the slot where it is primary. The loops borrow both tables as dicts without converting
  // them, so an override of a resolver has to return a real dict.
  for (auto [slot, invoker] : nb::borrow<nb::dict>(invokers)) check(invoker, slot);
  for (auto [slot, list] : nb::borrow<nb::dict>(fallbacks))
    for (nb::handle invoker : list) check(invoker, slot);
  // Invokers that came with a prompt have no entry here, so only those that lacked one are
  // changed.
  for (auto [id, entry] : pending)
    entry[0].attr("prompt").attr("build")(nb::arg("prompt_builder") = entry[1]);
}

// The choice depends on whether `lm_slots` is declared, not on the number of slots: a component
// that declares a single slot still gives back the mapping.
nb::object lm_invoker_property(nb::handle self) {
  nb::object slots = self.attr("_lm_invokers_slot");
  return self.attr("lm_slots").is_none() ? nb::object(slots[kDefaultSlot]) : slots;
}

// Gives out the stored list or mapping itself, not a copy. invoke_lm reads the same table on each
// call, so a fallback appended through this property takes part in the next call.
nb::object fallback_lms_property(nb::handle self) {
  nb::object slots = self.attr("_fallback_lms_slot");
  return self.attr("lm_slots").is_none() ? nb::object(slots[kDefaultSlot]) : slots;
}

// Makes one invoker and passes it to the class as a bare object, so it lands in the slot
// 'default'. When no template is given and the invoker has no prompt, the constructor adds the
// class's default prompt.
nb::object from_config(nb::handle cls, nb::object model_id, nb::object credentials,
                       nb::object config, nb::object system_template, nb::object user_template,
                       nb::object prompt_builder_kwargs, nb::object fallback_lms,
                       nb::kwargs kwargs) {
  static constinit rt::py::Once build_lm_invoker{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker"); }};
  nb::object invoker =
      build_lm_invoker(nb::arg("model_id") = model_id, nb::arg("credentials") = credentials,
                       nb::arg("config") = config);
  // One template is enough; the other is taken from the class. With only system_template='S', the
  // user template is `cls.default_user_template`. The test is against None, so an empty string
  // counts as a given template and is not replaced.
  if (!system_template.is_none() || !user_template.is_none()) {
    nb::object options = truthy(prompt_builder_kwargs) ? prompt_builder_kwargs : nb::dict();
    // The value returned by `build` is what gets passed to the constructor from here on.
    invoker = invoker.attr("prompt").attr("build")(
        nb::arg("system_template") =
            system_template.is_none() ? cls.attr("default_system_template") : system_template,
        nb::arg("user_template") =
            user_template.is_none() ? cls.attr("default_user_template") : user_template,
        nb::arg("prompt_builder_kwargs") = options);
  } else if (truthy(prompt_builder_kwargs)) {
    // Builder options mean nothing without a template to build from, so they raise an error
    // instead of being dropped silently. An empty mapping counts as not given.
    rt::py::raise_value_error(model_label(invoker) +
                              ": Either system_template or user_template must be provided when "
                              "prompt_builder_kwargs is provided.");
  }
  // `cls` is the class the method was called on, so a subclass gets an instance of itself, and
  // `kwargs` reaches that subclass's own constructor.
  return cls(nb::arg("lm_invoker") = invoker, nb::arg("fallback_lms") = fallback_lms, **kwargs);
}

// Common path of the two deprecated constructors. The request processor joins the parts, and its
// cascade supplies the primary invoker and the fallbacks in the form that the constructor takes.
nb::object from_cascade(nb::handle cls, nb::object prompt_builder, nb::object lm_invoker,
                        nb::object fallback_lmrp, nb::kwargs kwargs) {
  static constinit rt::py::Once fallback_processor{[] {
    return rt::py::lookup(
        "ravu_inference.request_processor.lm_request_processor.FallbackLMRequestProcessor");
  }};
  nb::object cascade =
      fallback_processor(prompt_builder, lm_invoker, fallback_lmrp).attr("to_lm_invoker_cascade")();
  return cls(nb::arg("lm_invoker") = cascade.attr("lm_invoker"),
             nb::arg("fallback_lms") = cascade.attr("fallback_lms"), **kwargs);
}

nb::object from_lm_components(nb::handle cls, nb::object prompt_builder, nb::object lm_invoker,
                              nb::object fallback_lmrp, nb::kwargs kwargs) {
  module_logger.warning("from_lm_components is deprecated and will be removed in v0.8.");
  return from_cascade(cls, prompt_builder, lm_invoker, fallback_lmrp, kwargs);
}

// Takes the processor apart and goes straight to from_cascade rather than through
// from_lm_components, so the caller sees one deprecation warning and not two.
nb::object from_lm_request_processor(nb::handle cls, nb::object lm_request_processor,
                                     nb::object fallback_lmrp, nb::kwargs kwargs) {
  module_logger.warning("from_lm_request_processor is deprecated and will be removed in v0.8.");
  nb::object prompt_builder = lm_request_processor.attr("prompt_builder");
  nb::object lm_invoker = lm_request_processor.attr("lm_invoker");
  return from_cascade(cls, prompt_builder, lm_invoker, fallback_lmrp, kwargs);
}

// ---- invocation ----

Task<nb::object> invoke_lm(nb::object self, nb::object history, nb::object extra_contents,
                           nb::object hyperparameters, nb::object event_emitter,
                           nb::object max_calls, nb::object slot, nb::object trace_attributes,
                           nb::kwargs prompt_kwargs) {
  nb::object valid = self.attr("_valid_slots");
  // The result is 1 for present, 0 for absent and -1 for an error. The last happens when the slot
  // cannot be hashed, such as a list, and the Python error is then passed on unchanged.
  int known = PySequence_Contains(valid.ptr(), slot.ptr());
  if (known < 0) throw nb::python_error();
  if (!known)
    rt::py::raise_value_error("Unknown slot " + rt::py::repr(slot) +
                              ". Known slots are: " + name_list(valid) + ".");
  // One set of arguments serves all attempts, so a fallback invoker receives the same objects as
  // the primary did.
  nb::dict call;
  call["history"] = history;
  call["extra_contents"] = extra_contents;
  call["hyperparameters"] = hyperparameters;
  call["event_emitter"] = event_emitter;
  call["max_calls"] = max_calls;
  call["trace_attributes"] =
      request_processor::stamped(trace_attributes, self.attr("_get_trace_component_name")());
  // These keys cannot clash with the six set above, because Python binds those names to the
  // parameters of `_invoke_lm` before the rest are collected here. For the same reason a prompt
  // variable passed this way cannot be called 'slot'.
  for (auto [key, value] : prompt_kwargs) call[key] = value;

  // The order of attempts is fixed in a new list before the first await, so changing the slot
  // tables while a call is suspended does not affect that call.
  nb::list chain;
  chain.append(self.attr("_lm_invokers_slot")[slot]);
  for (nb::handle fallback : self.attr("_fallback_lms_slot")[slot]) chain.append(fallback);
  nb::object last_error;
  for (nb::handle invoker : chain) {
    try {
      // Making the awaitable and awaiting it both sit inside the try, so an error that `invoke`
      // raises before it returns anything is treated like one from the running call.
      nb::object attempt = invoker.attr("prompt").attr("invoke")(**call);
      co_return co_await rt::coro::await_py(std::move(attempt));
    } catch (nb::python_error& e) {
      // `moves_on` decides whether an error lets the next invoker try. Any other error leaves here
      // at once, without a warning and without using the remaining fallbacks.
      if (!request_processor::moves_on(e)) throw;
      // Holds the exception object beyond the catch block, for the warning below and for the final
      // raise.
      last_error = nb::borrow(e.value());
    }
    rt::py::Logger(self.attr("_logger"))
        .warning("Invoker " + model_label(invoker) + " failed for slot " + rt::py::repr(slot) +
                 " with " + rt::py::str(type_of(last_error).attr("__name__")) +
                 ". Falling back to next invoker.");
  }
  // Reached only when the whole chain has failed. The chain contains at least the primary invoker,
  // so `last_error` is set. If the primary times out and the last fallback then fails in another
  // way, the caller sees the fallback's error.
  raise_instance(last_error);
}

// A dict answer is returned as it is; any other object is expected to offer `model_dump`, the
// Pydantic method that turns a model into a dict. An answer of None has no such method, so it ends
// in the warning and a None result.
nb::object parse_structured_output(nb::handle self, nb::object lm_output) {
  // Starts as None so that the warning has a value to show even when reading `structured_output`
  // is what failed.
  nb::object structured = nb::none();
  try {
    structured = lm_output.attr("structured_output");
    if (PyDict_Check(structured.ptr())) return structured;
    return structured.attr("model_dump")();
  } catch (nb::python_error& e) {
    // Exceptions outside Exception, such as KeyboardInterrupt or a task's cancellation, must not
    // be mistaken for a parsing failure and are passed on.
    if (!e.matches(PyExc_Exception)) throw;
  }
  rt::py::Logger(self.attr("_logger"))
      .warning("Failed to parse structured output: " + rt::py::repr(structured));
  return nb::none();
}

nb::object make_slot_class() {
  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("LMComponentSlot", kModule);
  b.doc(
      "The prompt contract of one LM slot: the prompt variables its invokers' prompt "
      "builders must have, and the default templates of an invoker without one.");
  // Fields other than the three below are refused, so a misspelt field name fails where the slot
  // is declared and not later during a call.
  b.config("extra", nb::str("forbid"));
  nb::object str = ty::builtin("str");
  // A factory gives each slot a new empty set. The two templates can share their default because
  // strings are immutable.
  b.field_factory("prompt_vars", ty::set_of(str), ty::builtin("set"));
  b.field("default_system_template", str, nb::str(""));
  b.field("default_user_template", str, nb::str(""));
  return b.build();
}

void build_lm_component(nb::module_& m) {
  module_logger = rt::py::Logger(request_processor::named_logger(nb::str(kModule)));
  m.attr("DEFAULT_SLOT") = kDefaultSlot;
  m.attr("_LOGGER") = module_logger.object();
  // Comes before the component class so that slot contracts can be made as soon as LMComponent can
  // be constructed.
  slot_class = make_slot_class();
  m.attr("LMComponentSlot") = *slot_class;

  // Describes a parameter that may be omitted or given as None, with the same meaning in both
  // cases.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("LMComponent", kModule);
  b.doc(
      "Base of components that call language models. A subclass declares its LM slots, each "
      "with a prompt contract, in `lm_slots`, or leaves it unset and declares the one default "
      "slot through `prompt_vars`, `default_system_template` and `default_user_template`. "
      "Every slot holds a primary invoker and ordered fallback invokers, each carrying its "
      "own prompt builder.");
  b.base(rt::py::lookup("ravu_core.Component"));
  // These four attributes are the defaults of the single-slot form: no required variables, empty
  // templates and no declared slots. With them unchanged, an invoker that has no prompt is
  // refused, since there is no template to build one from.
  b.attr("prompt_vars", nb::set());
  b.attr("default_system_template", nb::str(""));
  b.attr("default_user_template", nb::str(""));
  b.attr("lm_slots", nb::none());
  b.method("__init__", &init, nb::arg("self"), nb::arg("lm_invoker"), none("fallback_lms"),
           "Files the invokers under their slots and checks each against its slot's prompt "
           "contract, building the slot's default prompt into an invoker without one.");
  b.property("lm_invoker", &lm_invoker_property,
             "The invoker of the default slot, or the slot mapping when `lm_slots` is declared.");
  b.property("fallback_lms", &fallback_lms_property,
             "The fallback invokers of the default slot, or the slot mapping when `lm_slots` "
             "is declared.");
  b.classmethod("from_config", &from_config, nb::arg("cls"), nb::arg("model_id"),
                none("credentials"), none("config"), none("system_template"), none("user_template"),
                none("prompt_builder_kwargs"), none("fallback_lms"), nb::arg("kwargs"),
                "Builds the component on one invoker made by `build_lm_invoker`, with the given "
                "templates or the class's default prompt.");
  b.classmethod("from_lm_components", &from_lm_components, nb::arg("cls"),
                nb::arg("prompt_builder").none(), nb::arg("lm_invoker"), none("fallback_lmrp"),
                nb::arg("kwargs"), "Deprecated: builds the component from a processor's parts.");
  b.classmethod("from_lm_request_processor", &from_lm_request_processor, nb::arg("cls"),
                nb::arg("lm_request_processor"), none("fallback_lmrp"), nb::arg("kwargs"),
                "Deprecated: builds the component from a request processor.");
  // The underscored steps are registered as methods because init looks them up on self. Removing
  // one from the class would break construction, not only the subclasses that override it.
  b.method("_resolve_slot_specs", &resolve_slot_specs, nb::arg("self"),
           "The active slot contracts.");
  b.method("_resolve_lm_invokers", &resolve_lm_invokers, nb::arg("self"), nb::arg("lm_invoker"),
           "The primary invokers by slot.");
  b.method("_resolve_fallback_lms", &resolve_fallback_lms, nb::arg("self"), none("fallback_lms"),
           "The fallback invokers by slot, every slot present.");
  b.method("_validate_invoker", &validate_invoker, nb::arg("self"), nb::arg("invoker"),
           nb::arg("slot") = kDefaultSlot,
           "Checks an invoker against the slot's contract, building the slot's default prompt "
           "into it when it has none.");
  // A caller that names no slot uses 'default'. A component that declares other slots in
  // `lm_slots` has to pass one of them, or the call is refused as an unknown slot.
  b.method("_invoke_lm", rt::coro::async_fn(b.qualname("_invoke_lm"), &invoke_lm), nb::arg("self"),
           none("history"), none("extra_contents"), none("hyperparameters"), none("event_emitter"),
           nb::arg("max_calls").none() = 1, nb::arg("slot").none() = kDefaultSlot,
           none("trace_attributes"), nb::arg("prompt_kwargs"),
           "Runs the slot's prompt through its invoker, then through its fallback invokers "
           "while they fail with invoker errors or time-outs.");
  add_trace_name(b);
  b.method("_parse_structured_output", &parse_structured_output, nb::arg("self"),
           nb::arg("lm_output"),
           "The output's structured answer as a mapping, or None with a warning.");
  constexpr const char* kInvokers = "BaseLMInvoker | Mapping[str, BaseLMInvoker]";
  constexpr const char* kFallbacks =
      "list[BaseLMInvoker] | Mapping[str, list[BaseLMInvoker]] | None";
  rt::py::attribute_types(b, {{"prompt_vars", "ClassVar[set[str]]"},
                              {"default_system_template", "ClassVar[str]"},
                              {"default_user_template", "ClassVar[str]"},
                              {"lm_slots", "ClassVar[Mapping[str, LMComponentSlot] | None]"}});
  rt::py::method_types(b, "__init__", {{"lm_invoker", kInvokers}, {"fallback_lms", kFallbacks}});
  rt::py::property_types(
      b, {{"lm_invoker", "BaseLMInvoker | dict[str, BaseLMInvoker]"},
          {"fallback_lms", "list[BaseLMInvoker] | dict[str, list[BaseLMInvoker]]"}});
  rt::py::method_types(b, "from_config",
                       {{"model_id", "str | ModelId"},
                        {"credentials", "str | Mapping[str, Any] | None"},
                        {"config", "Mapping[str, Any] | None"},
                        {"system_template", "str | None"},
                        {"user_template", "str | None"},
                        {"prompt_builder_kwargs", "Mapping[str, Any] | None"},
                        {"fallback_lms", "list[BaseLMInvoker] | None"},
                        {"kwargs", "Any"},
                        {"return", "Self"}});
  request_processor::processor_constructor_types(b);
  rt::py::method_types(b, "_resolve_slot_specs", {{"return", "dict[str, LMComponentSlot]"}});
  rt::py::method_types(b, "_resolve_lm_invokers",
                       {{"lm_invoker", kInvokers}, {"return", "dict[str, BaseLMInvoker]"}});
  rt::py::method_types(
      b, "_resolve_fallback_lms",
      {{"fallback_lms", kFallbacks}, {"return", "dict[str, list[BaseLMInvoker]]"}});
  rt::py::method_types(b, "_validate_invoker",
                       {{"invoker", "BaseLMInvoker"}, {"slot", "str"}, {"return", "None"}});
  lm_call_types(b, "_invoke_lm", {{"slot", "str"}});
  rt::py::method_types(b, "_parse_structured_output",
                       {{"lm_output", "LMOutput"}, {"return", "dict[str, Any] | None"}});
  // The class is built only after its members and annotations have been handed to the builder, and
  // then published in the module.
  m.attr("LMComponent") = b.build();
  rt::py::set_all(m, {"DEFAULT_SLOT", "LMComponent", "LMComponentSlot"});
}

}  // namespace

// Creates the module and hands build_lm_component over to be run by the module tree, so neither
// class is built in this function itself.
void init_lm_component() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the LM component base.");
  rt::py::defer_module(m, &build_lm_component);
}

}  // namespace inference::component
