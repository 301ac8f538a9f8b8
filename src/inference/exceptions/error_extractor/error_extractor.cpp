// ravu_inference.exceptions.error_extractor.error_extractor: the one entry point that
// turns any exception raised around a provider call into an invoker error.
#include <string>

#include "inference/exceptions/error_extractor/extractor.h"
#include "inference/_providers/provider_errors.h"
#include "inference/exceptions/exceptions.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/modules.h"
#include "inference/exceptions/retry_delay.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {
namespace {

// Turns an exception into an invoker error by offering it to a chain of strategies, and builds
// extractor classes for such chains. `resolve` walks the instances in `_extractors` and takes the
// first result that is true, so the order of the chain sets the priority.
// `make_provider_extractor` checks the strategy classes and stores them on a new subclass, whose
// constructor instantiates them. Both stored objects below are filled by `init_error_extractor`,
// which has to run before any of this is used.
constexpr const char* kModule = "ravu_inference.exceptions.error_extractor.error_extractor";

rt::py::Immortal base_class;
// One function object used as `__init__` by all the classes that make_provider_extractor creates.
rt::py::Immortal provider_init;

// PyObject_IsSubclass gives -1 on an error, which must not be taken for a yes.
bool is_subclass(nb::handle cls, nb::handle base) {
  int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void extractor_init(nb::handle self, nb::handle provider_strategy) {
  nb::setattr(self, "_extractors", provider_strategy);
}

// The provider's retry delay goes with the error it is classified as, where the retry
// loop reads it.
nb::object with_retry_delay(nb::object resolved, nb::handle raw) {
  // The delay is read from the raw error, but stored on the resolved one under "retry_after".
  // Without a delay, or when `debug_info` is not a dict, the result is returned unchanged.
  std::optional<double> delay = retry_delay(raw);
  if (!delay || !is_invoker_error(resolved)) return resolved;
  nb::object info = nb::getattr(resolved, "debug_info", nb::none());
  if (PyDict_Check(info.ptr())) info["retry_after"] = nb::float_(*delay);
  return resolved;
}

nb::object resolve(nb::handle self, nb::handle error, nb::handle class_name) {
  // Returned as the same object, so resolving an error twice does not wrap it again.
  if (is_invoker_error(error)) return nb::borrow(error);
  // What our own clients found is what it is, whatever the provider's patterns say.
  if (nb::object own = providers::own_failure(error, class_name); own.is_valid()) return own;
  for (nb::handle strategy : self.attr("_extractors")) {
    nb::object result = strategy.attr("parse")(error, class_name);
    // A strategy declines by returning something false, such as None, and the next one is asked.
    // An error in the truth test itself is raised.
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth) return with_retry_delay(std::move(result), error);
  }
  // The fallback also gets the retry delay, so an error that no strategy knows can still tell how
  // long to wait.
  return with_retry_delay(error_class(Kind::InvokerRuntime)(nb::arg("class_name") = class_name,
                                                            nb::arg("error") = error),
                          error);
}

// The constructor of every class made by make_provider_extractor: a fresh instance of
// each strategy class of the chain, in order.
void provider_extractor_init(nb::handle self) {
  nb::list strategies;
  // Instances are made for each extractor, so two extractors of one class do not share strategy
  // objects.
  for (nb::handle cls : self.attr("_strategy_classes")) strategies.append(cls());
  base_class.attr("__init__")(self, strategies);
}

}  // namespace

nb::handle base_extractor() { return *base_class; }

// Accepts one class or a list of them. The checks all run before the new class is created, so a
// bad entry leaves nothing behind.
nb::object make_provider_extractor(nb::handle strategy_classes) {
  nb::list classes;
  if (PyList_Check(strategy_classes.ptr())) {
    classes = nb::borrow<nb::list>(strategy_classes);
  } else {
    classes.append(strategy_classes);
  }
  if (nb::len(classes) == 0) rt::py::raise_value_error("strategy_classes cannot be empty.");
  nb::handle base_strategy = strategy::base_strategy();
  for (nb::handle cls : classes) {
    // Comes before the subclass test, which needs a class and would otherwise fail with a less
    // telling message.
    if (!PyType_Check(cls.ptr()))
      rt::py::raise_type_error(rt::py::str(cls) + " must be a class, got " +
                               rt::py::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(cls.ptr()))).attr("__name__")) +
                               ".");
    std::string name = rt::py::str(cls.attr("__name__"));
    if (!is_subclass(cls, base_strategy))
      rt::py::raise_type_error(name + " must inherit from BaseExtractionStrategy.");
    nb::object cause;
    try {
      // A trial instance, thrown away at once. It brings a constructor that needs arguments to
      // light now, not when the first extractor is built.
      cls();
    } catch (nb::python_error& e) {
      // Only a TypeError is reworded and chained as the cause; other exceptions from the
      // constructor pass through as they are.
      if (!e.matches(PyExc_TypeError)) throw;
      cause = rt::py::error_value(e);
    }
    if (cause.is_valid())
      rt::py::raise_from(PyExc_TypeError, name + " must be instantiable with no arguments.", cause);
  }
  nb::handle primary = classes[0];
  nb::object primary_name = primary.attr("__name__");
  // The suffix is required because the new class name is made by replacing it below.
  if (!nb::cast<bool>(primary_name.attr("endswith")("ExtractionStrategy")))
    rt::py::raise_value_error(rt::py::str(primary_name) +
                              " must end with 'ExtractionStrategy' for proper naming convention.");

  nb::list chain;
  bool has_common = false;
  // Copies into a new list, so adding the common strategy does not alter the caller's. A subclass
  // of the common strategy counts as having it.
  for (nb::handle cls : classes) {
    chain.append(cls);
    has_common = has_common || is_subclass(cls, strategy::common_strategy());
  }
  // Placed last so that the given strategies get to judge an error before the general one does.
  if (!has_common) chain.append(strategy::common_strategy());

  // For example, FooExtractionStrategy gives FooErrorExtractor. Only the first class of the list
  // decides the name.
  nb::object name = primary_name.attr("replace")("ExtractionStrategy", "ErrorExtractor");
  nb::dict ns;
  ns["__module__"] = kModule;
  ns["__qualname__"] = name;
  ns["__doc__"] = nb::str("Resolves errors through the strategies of `_strategy_classes`, in order.");
  ns["_strategy_classes"] = nb::tuple(chain);
  ns["__init__"] = *provider_init;
  // Calls Python's `type(name, bases, namespace)`, so the result is an ordinary subclass that
  // inherits `resolve`.
  return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(name, nb::make_tuple(*base_class), ns);
}

void init_error_extractor() {
  nb::module_ m = rt::py::define_module(kModule, "The error extractor and the factory of provider extractors.");
  rt::py::ClassBuilder b("BaseErrorExtractor", kModule);
  b.doc("Turns any exception into an invoker error: an invoker error passes unchanged, "
        "anything else is offered to the strategies in order, and an error that none "
        "recognises becomes `InvokerRuntimeError`.");
  b.method("__init__", &extractor_init, nb::arg("self"), nb::arg("provider_strategy").none());
  b.method("resolve", &resolve, nb::arg("self"), nb::arg("error").none(), nb::arg("class_name").none(),
           "The invoker error for `error`, on behalf of the invoker class `class_name`.");
  rt::py::method_types(b, "__init__", {{"provider_strategy", "list[BaseExtractionStrategy]"}});
  rt::py::method_types(
      b, "resolve",
      {{"error", "BaseException"}, {"class_name", "str"}, {"return", "BaseInvokerError"}});
  // Set before the factory is exposed, since the classes it makes use this one as their base.
  base_class = b.build();
  m.attr("BaseErrorExtractor") = *base_class;
  provider_init = rt::py::make_function(
      nb::cpp_function(&provider_extractor_init, nb::arg("self")),
      {"__init__", "ProviderErrorExtractor.__init__", kModule, "Builds a fresh strategy chain."});
  m.def("make_provider_extractor", &make_provider_extractor, nb::arg("strategy_classes").none(),
        nb::sig("def make_provider_extractor(strategy_classes: type[BaseExtractionStrategy] | "
                "list[type[BaseExtractionStrategy]]) -> type[BaseErrorExtractor]"),
        "An extractor class over the given strategy classes, with the transport strategy "
        "last unless listed already, named after the first class.");
}

}  // namespace inference::exceptions::extractor
