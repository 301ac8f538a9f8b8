/*
 * Turns the constructor arguments of model invokers into retry, content-policy and client records,
 * and supplies the identity, logging, tracing and release steps that invokers share. The default
 * time limit is put into a retry record only where `timeout` was left unset, which is read from
 * the record's set of given fields. A model call's span is created by model_span and left through
 * exit_scope, which hands over either the failure or three Nones. State is kept on the Python
 * invoker (`_model_id`, `_logger_instance`), while objects looked up by dotted name sit in
 * function-local Once slots.
 */
#include "inference/invoker_support.h"

#include <chrono>
#include <string>

#include "inference/client_management/support.h"
#include "inference/exceptions/exceptions.h"
#include "inference/schema/values.h"
#include "rt/py/annotate.h"

namespace inference::invoker {

using client_management::member;
using client_management::truthy;
using rt::py::Immortal;

bool is_instance(nb::handle obj, nb::handle cls) { return schema::is_instance(obj, cls); }

nb::list new_list(nb::handle items) {
  // Accepts any iterable. The call returns a new reference, so it is stolen below; borrowing it
  // would leak the list.
  PyObject* list = PySequence_List(items.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

nb::str class_name(nb::handle self) {
  // Py_TYPE gives the actual class of the object even where `__class__` is overridden.
  return nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))
                                 .attr("__name__"));
}

nb::handle companion_retry() {
  static constinit rt::py::Once retry{[] { return rt::py::lookup("ravu_core.retry.retry"); }};
  return retry.get();
}

// --- configuration -----------------------------------------------------------------

namespace {

nb::handle default_timeout() {
  static constinit rt::py::Once timeout{
      [] { return rt::py::lookup("ravu_inference.constants.INVOKER_DEFAULT_TIMEOUT"); }};
  return timeout.get();
}

// Whether the caller gave the record's `timeout` (None included) rather than leaving it.
bool timeout_given(nb::handle retry) {
  nb::object fields = nb::getattr(retry, "model_fields_set", nb::none());
  if (fields.is_none()) return true;  // not a pydantic record: taken as it is
  // The result is 1, 0 or -1, and -1 means a Python error is pending, which has to be thrown and
  // not read as an answer.
  int given = PySequence_Contains(fields.ptr(), nb::str("timeout").ptr());
  if (given < 0) throw nb::python_error();
  return given == 1;
}

}  // namespace

// With {"timeout"} among the given fields the same object comes back, even if its value is None;
// with no fields given a copy holding the default comes back.
nb::object with_default_timeout(nb::object retry) {
  if (timeout_given(retry)) return retry;
  nb::dict update;
  update["timeout"] = default_timeout();
  // pydantic's `model_copy` does not validate `update`, so the default must already have the type
  // the field expects.
  return retry.attr("model_copy")(nb::arg("update") = update);
}

nb::object build_retry_config(nb::object retry_config) {
  static constinit rt::py::Once config{[] { return rt::py::lookup("ravu_core.RetryConfig"); }};
  if (retry_config.is_none()) return config(nb::arg("timeout") = default_timeout());
  // Returned as it is even when its `timeout` was left unset. A constructor that needs the limit
  // filled in has to call with_default_timeout on the result.
  if (is_instance(retry_config, config.get())) return retry_config;
  return with_default_timeout(config.attr("model_validate")(retry_config));
}

nb::object retry_with_translator(nb::handle retry, nb::handle translator) {
  // The copy keeps the caller's record untouched, so one record can serve many invokers.
  nb::list translators = new_list(retry.attr("error_translators"));
  if (translator.is_valid()) translators.append(translator);
  nb::dict update;
  update["error_translators"] = translators;
  // Joins the same update, so one copy carries both changes.
  if (!timeout_given(retry)) update["timeout"] = default_timeout();
  return retry.attr("model_copy")(nb::arg("update") = update);
}

nb::object build_content_policy(nb::object content_policy) {
  if (content_policy.is_none()) return content_policy;
  static constinit rt::py::Once policy{
      [] { return rt::py::lookup("ravu_inference.schema.ContentPolicy"); }};
  if (is_instance(content_policy, policy.get())) return content_policy;
  return policy.attr("model_validate")(content_policy);
}

nb::object client_config_of(nb::handle self, nb::handle logger, nb::object client_config) {
  static constinit rt::py::Once mixin{
      [] { return rt::py::lookup("ravu_inference.client_management.PersistentClientMixin"); }};
  // The mismatch only warns. The value is still validated below, so a malformed `client_config`
  // raises even for an invoker that ignores it.
  if (!client_config.is_none() && !is_instance(self, mixin.get()))
    logger.attr("warning")("client_config is not supported by %r. Ignoring client_config.",
                           class_name(self));
  static constinit rt::py::Once record{
      [] { return rt::py::lookup("ravu_inference.schema.ClientConfig"); }};
  return record.attr("model_validate")(
      client_config.is_none() || !truthy(client_config) ? nb::object(nb::dict()) : client_config);
}

void warn_overridden_client_options(nb::handle self, nb::handle model_kwargs,
                                    std::initializer_list<std::string_view> keys) {
  // Looks only into a dict or a subclass of it; None and other kinds of mapping return without a
  // warning.
  if (model_kwargs.is_none() || !PyDict_Check(model_kwargs.ptr())) return;
  for (std::string_view key : keys) {
    nb::str name(key.data(), key.size());
    int found = PyDict_Contains(model_kwargs.ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    if (!found) continue;
    std::string text = "`model_kwargs` key '" + std::string(key) +
                       "' has no effect: the invoker sets the client's " + std::string(key) +
                       " from `retry_config`. Set it in `retry_config` instead.";
    // `_logger` is read only once a key has been found, so a logger is not created just for this
    // check.
    nb::getattr(self, "_logger").attr("warning")(nb::str(text.data(), text.size()));
  }
}

void order_namespace(nb::dict& ns, std::span<const std::string_view> head,
                     std::span<const std::string_view> order) {
  // With head [a], order [c, b] and a namespace of b, x, a, c, the result is a, c, b, x. A name
  // that the namespace lacks is skipped.
  nb::dict ordered;
  for (auto names : {head, order})
    for (std::string_view name : names) {
      nb::str key(name.data(), name.size());
      if (ns.contains(key)) ordered[key] = ns[key];
    }
  for (auto [key, value] : ns)
    if (!ordered.contains(key)) ordered[key] = value;
  // The caller's own dict is refilled in place. It has to be emptied first, because updating an
  // existing key would leave it at its old position.
  ns.clear();
  ns.update(ordered);
}

// --- identity ------------------------------------------------------------------------

namespace {

nb::object model_id_property(nb::handle self) {
  return self.attr("_model_id").attr("to_string")();
}

nb::object model_provider_property(nb::handle self) {
  nb::object provider = self.attr("_model_id").attr("provider");
  // An enum provider is reported by its `value`; one without such a member is converted to text
  // directly.
  nb::object value = member(provider, "value");
  return nb::str(value.is_valid() ? value : provider);
}

nb::object model_name_property(nb::handle self) { return self.attr("_model_id").attr("name"); }

nb::object logger_property(nb::handle self) {
  static constinit rt::py::Once slot{[] {
    return client_management::interned("_logger_instance");
  }};
  // There is no default here, so the class must already have the attribute; None stands for not
  // made yet.
  nb::object logger = nb::getattr(self, slot);
  if (!logger.is_none()) return logger;
  static constinit rt::py::Once manager{[] { return rt::py::lookup("ravu_core.LoggerManager"); }};
  logger = manager().attr("get_logger")(class_name(self));
  // Written on the instance, so the None on the class stays and each invoker gets its own entry.
  nb::setattr(self, slot, logger);
  return logger;
}

nb::handle client_kind() {
  static constinit rt::py::Once kind{[] {
    // A Python error in the lookup, such as a missing opentelemetry package, becomes None, and
    // model_span then leaves out `kind`.
    try {
      return nb::object(rt::py::lookup("opentelemetry.trace.SpanKind").attr("CLIENT"));
    } catch (nb::python_error&) {
      return nb::object(nb::none());
    }
  }};
  return kind.get();
}

}  // namespace

void add_identity_properties(rt::py::ClassBuilder& b) {
  b.property("model_id", &model_id_property, "The model id in text form.");
  b.property("model_provider", &model_provider_property, "The provider of the model.");
  b.property("model_name", &model_name_property, "The name of the model.");
  rt::py::property_types(b,
                         {{"model_id", "str"}, {"model_provider", "str"}, {"model_name", "str"}});
}

void add_logger_property(rt::py::ClassBuilder& b) {
  b.property("_logger", &logger_property, "The invoker's logger, created on first use.");
}

double monotonic() {
  using namespace std::chrono;
  // The epoch of steady_clock is unspecified, so only differences mean something: readings of 12.5
  // and 14.0 are 1.5 seconds apart.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void log_invoking(nb::handle logger, nb::handle model_id) {
  // The text is built inside the lambda so that `to_log_string` is not called when info level is
  // off.
  log_info(logger, [&] {
    return "Invoking " + rt::py::quoted(rt::py::str(model_id.attr("to_log_string")()));
  });
}

// --- the span of a model call --------------------------------------------------------

nb::object otel_provider_name(nb::handle self) {
  static constinit rt::py::Once mapping{
      [] { return rt::py::lookup("ravu_inference.schema.OTEL_PROVIDER_MAPPING"); }};
  nb::object provider = self.attr("model_provider");
  // The provider is also the fallback value, so one without an entry in the mapping keeps its own
  // name.
  return mapping.attr("get")(provider, provider);
}

nb::object model_span(nb::handle self, std::string_view operation, nb::dict attributes) {
  nb::object model_name = self.attr("model_name");
  bool named = !model_name.is_none() && truthy(model_name);
  // Writes into the caller's dict, since nb::dict is a reference to it. For operation "chat" and
  // model "m1" the span is named "chat m1"; with an empty or None name it is "chat" and this key
  // is left out.
  if (named) attributes["gen_ai.request.model"] = model_name;
  std::string span_name(operation);
  if (named) {
    span_name += ' ';
    span_name += rt::py::str(model_name);
  }
  static constinit rt::py::Once get_tracer{
      [] { return rt::py::lookup("ravu_inference.observability.get_tracer"); }};
  nb::object tracer = get_tracer();
  nb::str name(span_name.data(), span_name.size());
  if (client_kind().is_none())
    return tracer.attr("start_as_current_span")(name, nb::arg("attributes") = attributes);
  return tracer.attr("start_as_current_span")(name, nb::arg("kind") = client_kind(),
                                              nb::arg("attributes") = attributes);
}

nb::object exc_type(nb::handle error) {
  return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
}

nb::object traceback_of(nb::handle error) {
  // Returns a new reference, or null without a pending error when the exception has no traceback,
  // so null simply becomes None.
  PyObject* tb = PyException_GetTraceback(error.ptr());
  return tb ? nb::steal(tb) : nb::none();
}

// The value returned by `__exit__` is not passed on; the caller still holds `failure` and decides
// what happens to it.
void exit_scope(nb::handle scope, nb::handle failure) {
  static constinit rt::py::Once exit{[] {
    return client_management::interned("__exit__");
  }};
  // The span records the failure's text: the clean message, not the caller's str().
  exceptions::CleanText clean;
  if (failure.is_valid())
    nb::getattr(scope, exit)(exc_type(failure), failure, traceback_of(failure));
  else
    nb::getattr(scope, exit)(nb::none(), nb::none(), nb::none());
}

// --- release -------------------------------------------------------------------------

rt::coro::Task<void> release_next(nb::object base, nb::object self) {
  // The search starts after `base` in the method resolution order of `self`, so each class of the
  // chain can hand over to the next. A chain without a further `release_resources` ends here
  // quietly.
  nb::object next = member(rt::py::super(base, self), "release_resources");
  if (!next.is_valid()) co_return;
  nb::object pending = next();
  co_await rt::coro::await_py(std::move(pending));
}

}  // namespace inference::invoker
