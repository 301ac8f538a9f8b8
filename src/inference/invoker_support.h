// What the invoker bases (language model, embedding model) share: their configuration
// builders, identity properties, the client span around a model call and the hand-over
// of resource release to the next class of an invoker's chain.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "rt/coro/task.h"
#include "rt/py/class_builder.h"

namespace inference::invoker {

// isinstance with errors propagated; the test for any mapping.
bool is_instance(nb::handle obj, nb::handle cls);
using rt::py::is_mapping;

// A new list holding the items of `items` (nb::list(obj) would share a list it is given).
nb::list new_list(nb::handle items);

// The name of the concrete class of `self`.
nb::str class_name(nb::handle self);

// The companion's retry runner.
nb::handle companion_retry();

// The retry record of an invoker's `retry_config` argument: none gives one with only the
// invoker time limit, a record stays the same object, anything else is validated (the
// invoker time limit filling a `timeout` the mapping leaves out).
nb::object build_retry_config(nb::object retry_config);
// `retry`, or a copy with the invoker time limit when the caller left `timeout` unset: only
// an explicit `timeout=None` means no limit.
nb::object with_default_timeout(nb::object retry);
// A copy of `retry` whose error translators are its own followed by `translator` (when
// valid), with the invoker time limit where the caller left `timeout` unset; the given
// record is left as it was.
nb::object retry_with_translator(nb::handle retry, nb::handle translator);
// None, the same ContentPolicy, or the record validated from any other value.
nb::object build_content_policy(nb::object content_policy);
// The ClientConfig record of a constructor's `client_config` argument (none and an empty
// mapping give the default record); an invoker that does not manage its client warns
// through `logger` that the argument is ignored.
nb::object client_config_of(nb::handle self, nb::handle logger, nb::object client_config);

// Warns, once per key, that each of `keys` found in the caller's `model_kwargs` has no
// effect: the invoker sets that client option from `retry_config`.
void warn_overridden_client_options(nb::handle self, nb::handle model_kwargs,
                                    std::initializer_list<std::string_view> keys);

// Rebuilds a class namespace with the keys of `head` (the class tables) first, then the
// members in `order`, then whatever else was added.
void order_namespace(nb::dict& ns, std::span<const std::string_view> head,
                     std::span<const std::string_view> order);

// The read-only properties model_id, model_provider and model_name over `_model_id`.
void add_identity_properties(rt::py::ClassBuilder& b);
// The `_logger` property: the companion's logger named after the concrete class, made on
// first use and kept in `_logger_instance` (a class table the base declares as None).
void add_logger_property(rt::py::ClassBuilder& b);

// Seconds on the monotonic clock, for call durations.
double monotonic();

// Writes `text()` at info level on `logger` (an invoker's logger, kept by its invoker:
// rt::py::Logger would hold it for the process), building it only when the level is on.
template <class Text>
void log_info(nb::handle logger, Text&& text) {
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(20))) return;
  std::string line = text();
  logger.attr("info")(nb::str(line.data(), line.size()));
}

// "Invoking '<model id log form>'" at info level.
void log_invoking(nb::handle logger, nb::handle model_id);

// The `_get_otel_provider_name` member: the provider's OpenTelemetry name.
nb::object otel_provider_name(nb::handle self);

// The context of the client span "<operation> <model name>" ("<operation>" for an empty
// name) carrying `attributes` and, for a named model, the request model.
nb::object model_span(nb::handle self, std::string_view operation, nb::dict attributes);

// type(error) and error.__traceback__ (None when absent).
nb::object exc_type(nb::handle error);
nb::object traceback_of(nb::handle error);
// Leaves the context `scope` as `with` does, with `failure` (an exception instance) or
// with none when it is not valid.
void exit_scope(nb::handle scope, nb::handle failure);

// Awaits `release_resources` of the next class after `base` in the chain of `self`, when
// there is one.
rt::coro::Task<void> release_next(nb::object base, nb::object self);

}  // namespace inference::invoker
