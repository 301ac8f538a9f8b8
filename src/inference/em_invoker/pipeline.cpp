// BaseEMInvoker: the road of one embedding call. `invoke` prepares the contents once,
// `_invoke_with_span` runs the retried provider call inside one client span, and
// `_fuse_vectors` turns the vectors of each mixed-modality item back into one.
#include <string>
#include <utility>

#include "inference/attempts.h"
#include "inference/em_invoker/invoker.h"
#include "rt/coro/task.h"

namespace inference::em_invoker {
namespace {

using invoker::exc_type;
using invoker::exit_scope;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// Carries an embedding call from raw input to finished vectors. `invoke` wraps a single item in a
// list, passes the contents through validation, policy, fusion planning, truncation and
// formatting, awaits `_invoke_with_span`, then `_fuse_vectors`, and unwraps a single result at the
// end. The blueprint from `_prepare_vector_fusion` links the two halves: it tells which vectors
// belong to which input item. The steps are looked up by name on `self`, so a Python subclass can
// override them; the interned names and the looked-up types are shared by all calls.
struct Names {
  nb::handle logger = interned("_logger");
  nb::handle model_id = interned("_model_id");
  nb::handle default_hyperparameters = interned("default_hyperparameters");
  nb::handle format_hyperparameters = interned("_format_hyperparameters");
  nb::handle validate_content = interned("_validate_content");
  nb::handle enforce_content_policy = interned("_enforce_content_policy");
  nb::handle prepare_vector_fusion = interned("_prepare_vector_fusion");
  nb::handle truncate_input = interned("_truncate_input");
  nb::handle format_content = interned("_format_content");
  nb::handle invoke_with_span = interned("_invoke_with_span");
  nb::handle fuse_vectors = interned("_fuse_vectors");
  nb::handle build_invoke_span = interned("_build_invoke_span");
  nb::handle get_otel_provider_name = interned("_get_otel_provider_name");
  nb::handle invoke = interned("_invoke");
  nb::handle retry_config = interned("retry_config");
  nb::handle translator = interned("_translator");
  nb::handle vector_fuser = interned("vector_fuser");
  nb::handle fuse = interned("fuse");
  nb::handle enter = interned("__enter__");
  nb::handle set_attribute = interned("set_attribute");
};
const Names& names() {
  // Filled on the first call, because interning strings needs a running interpreter; until then
  // the static holds only the function that does it.
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

// Looked up together on the first `types()` call instead of at load time, when the Python modules
// that hold them may not be importable yet.
struct Types {
  Immortal validate_trace_attributes =
      rt::py::lookup("ravu_inference.utils.validate_trace_attributes");
  Immortal parallel_gather = rt::py::lookup("ravu_core.parallel_gather");
  Immortal invoker_error = rt::py::lookup("ravu_inference.exceptions.BaseInvokerError");
  Immortal internal_error = rt::py::lookup("ravu_inference.exceptions.ProviderInternalError");
  Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// Errors that leave the provider call as raised: the invoker's own, the time-out, the
// cancellation, a missing implementation, and whatever is not an ordinary error.
bool passes_untranslated(nb::handle error) {
  const Types& t = types();
  PyObject* e = error.ptr();
  // The first test covers what derives from `BaseException` alone, such as `KeyboardInterrupt`.
  // `NotImplementedError` is an ordinary exception and needs its own test, so that the one from
  // `abstract_invoke` arrives unchanged.
  return !PyErr_GivenExceptionMatches(e, PyExc_Exception) ||
         PyErr_GivenExceptionMatches(e, t.invoker_error.ptr()) ||
         PyErr_GivenExceptionMatches(e, PyExc_TimeoutError) ||
         PyErr_GivenExceptionMatches(e, t.cancelled.ptr()) ||
         PyErr_GivenExceptionMatches(e, PyExc_NotImplementedError);
}

// The provider answers one vector per item it was handed, or the call fails here rather
// than with a short list or an index error further on.
void check_count(nb::handle self, nb::handle content, nb::handle vectors) {
  Py_ssize_t expected = PyObject_Length(content.ptr());
  // A negative length means that Python has already set an exception, which is passed on as it is.
  if (expected < 0) throw nb::python_error();
  bool list = PyList_Check(vectors.ptr());
  // Only a list of exactly the expected size passes. Three items answered by two vectors give
  // "Expected 3 embedding vectors from the provider, got 2."; a tuple is refused even at the right
  // length, and the message then names its type.
  if (list && PyList_GET_SIZE(vectors.ptr()) == expected) return;
  std::string got = list ? std::to_string(PyList_GET_SIZE(vectors.ptr()))
                         : "a value of type " + rt::py::quoted(Py_TYPE(vectors.ptr())->tp_name);
  raise_instance(types().internal_error(
      nb::arg("class_name") = class_name(self),
      nb::arg("message") = "Expected " + std::to_string(expected) +
                           " embedding vectors from the provider, got " + got + "."));
}

Task<nb::object> invoke_with_span(nb::object self, nb::object content, nb::object hyperparameters,
                                  nb::object trace_attributes) {
  const Names& n = names();
  // Opened before the `try`, so a failure to build or enter the span leaves directly, without
  // translation and without a scope to close.
  nb::object scope = nb::getattr(self, n.build_invoke_span)(trace_attributes);
  nb::object span = nb::getattr(scope, n.enter)();
  nb::object failure;
  nb::object vectors;
  try {
    auto call = attempts::retry(nb::borrow(invoker::companion_retry()), nb::getattr(self, n.invoke),
                                nb::make_tuple(content, hyperparameters), nb::getattr(self, n.retry_config));
    vectors = co_await std::move(call);
    // Runs after the retries have finished, so a wrong number of vectors fails the call at once
    // and is not retried, yet still goes through the error path below.
    check_count(self, content, vectors);
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  if (!failure.is_valid()) {
    exit_scope(scope, nb::handle());
    co_return vectors;
  }
  if (!passes_untranslated(failure)) {
    nb::object translated = nb::getattr(self, n.translator)(failure);
    // The translator may hand back the same object, and an error must not become its own cause. A
    // cause that the translator has set itself is kept.
    if (translated.ptr() != failure.ptr()) {
      nb::object cause = nb::steal(PyException_GetCause(translated.ptr()));
      // `PyException_SetCause` takes over a reference, hence the extra count on `failure`, which
      // this frame still owns.
      if (!cause.is_valid()) PyException_SetCause(translated.ptr(), failure.inc_ref().ptr());
    }
    failure = translated;
  }
  // Names the error the caller will see, after any translation. It is set before the scope closes,
  // because a span that has ended ignores new attributes.
  nb::getattr(span, n.set_attribute)("error.type", exc_type(failure).attr("__name__"));
  exit_scope(scope, failure);
  raise_instance(failure);
}

nb::object build_invoke_span(nb::handle self, nb::object trace_attributes) {
  nb::dict attributes;
  if (!trace_attributes.is_none()) attributes.update(trace_attributes);
  // Written after the caller's attributes, so these two replace caller entries of the same name.
  attributes["gen_ai.operation.name"] = "embeddings";
  attributes["gen_ai.provider.name"] = nb::getattr(self, names().get_otel_provider_name)();
  return invoker::model_span(self, "embeddings", attributes);
}

Task<nb::object> fuse_vectors(nb::object self, nb::object vectors, nb::object blueprint) {
  const Names& n = names();
  nb::object fuser = nb::getattr(self, n.vector_fuser);
  // Without a fuser the vectors go back untouched and the blueprint is not read.
  if (fuser.is_none()) co_return vectors;
  nb::object fuse = nb::getattr(fuser, n.fuse);
  nb::list fusions;
  // An entry is either an index into `vectors` or a tuple of indexes to fuse. With the blueprint
  // [0, (1, 2), 3], this loop starts one fusion, of vectors 1 and 2, and the result below is
  // vector 0, the fused vector, vector 3.
  for (nb::handle entry : blueprint) {
    if (!PyTuple_Check(entry.ptr())) continue;
    nb::list members;
    for (nb::handle index : entry) members.append(vectors[index]);
    fusions.append(fuse(members));
  }
  nb::object gathering = types().parallel_gather(*fusions);
  nb::object fused = co_await await_py(std::move(gathering));
  nb::list result;
  Py_ssize_t next = 0;
  // Walks the blueprint in the same order as the first loop, so `next` counts the tuples and picks
  // the fusion started for each. Both loops must agree on what counts as a tuple entry.
  for (nb::handle entry : blueprint)
    result.append(PyTuple_Check(entry.ptr()) ? nb::object(fused[nb::int_(next++)])
                                             : nb::object(vectors[entry]));
  co_return result;
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters,
                        nb::object trace_attributes) {
  const Names& n = names();
  nb::object logger = nb::getattr(self, n.logger);
  invoker::log_invoking(logger, nb::getattr(self, n.model_id));
  // Recorded before a single item is wrapped, as it decides at the end whether the caller gets a
  // list or one vector. A tuple is not a list and so counts as one item.
  bool is_list = PyList_Check(content.ptr());
  nb::object attributes = types().validate_trace_attributes(trace_attributes, logger);
  // Given hyperparameters replace the defaults as a whole and are not merged with them; an empty
  // mapping therefore switches the defaults off. The defaults are copied so that changes made
  // while formatting do not reach the invoker's own.
  if (hyperparameters.is_none()) {
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                         nb::getattr(self, n.default_hyperparameters).ptr());
    if (!copy) throw nb::python_error();
    hyperparameters = nb::steal(copy);
  }
  hyperparameters = nb::getattr(self, n.format_hyperparameters)(hyperparameters, nb::bool_(is_list));
  if (!is_list) {
    nb::list single;
    single.append(content);
    content = std::move(single);
  }
  nb::getattr(self, n.validate_content)(content);
  content = nb::getattr(self, n.enforce_content_policy)(content);
  nb::object prepared = nb::getattr(self, n.prepare_vector_fusion)(content);
  // From here on `content` is the list the provider gets, and the blueprint's indexes refer to its
  // positions. Truncating and formatting must therefore keep the number and order of the items.
  content = prepared[0];
  nb::object blueprint = prepared[1];
  content = nb::getattr(self, n.truncate_input)(content);
  content = nb::getattr(self, n.format_content)(content);
  nb::object call = nb::getattr(self, n.invoke_with_span)(content, hyperparameters, attributes);
  nb::object vectors = co_await await_py(std::move(call));

  // Fusion runs after the provider span has closed and has its own error handling. Failures of the
  // provider call were dealt with in `_invoke_with_span` and do not pass through the translator
  // again here.
  nb::object failure;
  try {
    nb::object fusing = nb::getattr(self, n.fuse_vectors)(vectors, blueprint);
    vectors = co_await await_py(std::move(fusing));
  } catch (nb::python_error& e) {
    // Cancellation and other errors outside `Exception` leave untranslated.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    nb::object translated = nb::getattr(self, n.translator)(failure);
    if (translated.ptr() != failure.ptr())
      PyException_SetCause(translated.ptr(), failure.inc_ref().ptr());
    raise_instance(translated);
  }
  if (is_list) co_return vectors;
  co_return vectors[0];
}

Task<nb::object> abstract_invoke(nb::object, nb::object, nb::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  // Never reached, but a `co_return` in the body makes this a coroutine, so the error arrives when
  // the task is awaited, as with a real implementation.
  co_return nb::none();
}

Task<void> release_resources(nb::object self) {
  auto release = invoker::release_next(nb::borrow(base_invoker_class()), std::move(self));
  co_await std::move(release);
}

}  // namespace

// The names bound here must match those in `Names`. `invoke` finds its steps by attribute lookup,
// so a name changed in one place only shows up as an `AttributeError` during a call, not when the
// class is built.
void add_pipeline_members(rt::py::ClassBuilder& b) {
  b.method("invoke", rt::coro::async_fn(b.qualname("invoke"), &invoke), nb::arg("self"),
           nb::arg("content").none(), nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("trace_attributes").none() = nb::none(),
           // A list of texts or of attachments is a list of contents: named apart, as a list
           // of one kind is not a list of the union to a checker (a tuple is one item).
           nb::sig("def invoke(self, content: EMContent | list[EMContent] | list[str] | "
                   "list[Attachment], hyperparameters: Mapping[str, Any] | None = None, "
                   "trace_attributes: Mapping[str, Any] | None = None) -> Vector | list[Vector]"),
           "Embeds one item into a vector, or a list of items into a list of vectors.");
  b.method("_invoke_with_span",
           rt::coro::async_fn(b.qualname("_invoke_with_span"), &invoke_with_span),
           nb::arg("self"), nb::arg("content"), nb::arg("hyperparameters"),
           nb::arg("trace_attributes").none());
  b.method("_build_invoke_span", &build_invoke_span, nb::arg("self"),
           nb::arg("trace_attributes").none());
  b.method("_get_otel_provider_name", &invoker::otel_provider_name, nb::arg("self"),
           "The OpenTelemetry GenAI provider name of the model's provider.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &abstract_invoke),
           nb::arg("self"), nb::arg("content"), nb::arg("hyperparameters"),
           "Embeds the formatted items with the provider: one vector per item, in order.");
  b.mark_abstract("_invoke");
  b.method("release_resources",
           rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Releases the resources the invoker holds.");
  b.method("_fuse_vectors", rt::coro::async_fn(b.qualname("_fuse_vectors"), &fuse_vectors),
           nb::arg("self"), nb::arg("vectors"), nb::arg("blueprint"),
           "One vector per input item: each mixed-modality item's vectors fused into one.");
}

}  // namespace inference::em_invoker
