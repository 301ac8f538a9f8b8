// Internals shared by the translation units of ravu_inference.lm_invoker.lm_invoker.
//
// BaseLMInvoker is an ordinary Python class; its members are C++ functions that reach
// the invoker through attribute lookup on `self` (hooks a subclass may replace) and on
// `type(self)` (class tables), so Python subclasses and provider classes both work.
#pragma once

#include <string_view>

#include "inference/client_management/support.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker {

constexpr const char* kModule = "ravu_inference.lm_invoker.lm_invoker";

using client_management::interned;
using client_management::member;
using client_management::raise_instance;
using client_management::truthy;

// Members of BaseLMInvoker, added by the unit that implements them.
void add_construction_members(rt::py::ClassBuilder& b);
void add_input_members(rt::py::ClassBuilder& b);
void add_format_members(rt::py::ClassBuilder& b);
void add_pipeline_members(rt::py::ClassBuilder& b);
void add_service_members(rt::py::ClassBuilder& b);

// The class, once built.
nb::handle base_invoker_class();

// isinstance / issubclass with errors propagated.
bool is_instance(nb::handle obj, nb::handle cls);
// True for a class deriving from pydantic's BaseModel (the record base).
bool is_record_class(nb::handle obj);
using rt::py::is_mapping;

// A new list holding the items of `items` (nb::list(obj) would share a list it is given).
nb::list new_list(nb::handle items);

// The name of the concrete class of `self`.
nb::str class_name(nb::handle self);

// The invoker's logger (the `_logger` property).
nb::object invoker_logger(nb::handle self);

// The companion's retry runner.
nb::handle companion_retry();

// What every invoker base shares with this one.
// The `_logger` property (the companion's logger named after the concrete class, made on
// first use) and the identity properties `model_id`, `model_provider`, `model_name`.
void add_identity_members(rt::py::ClassBuilder& b);
nb::object logger_property(nb::handle self);
// None gives a RetryConfig with INVOKER_DEFAULT_TIMEOUT, a RetryConfig is kept, a mapping
// is validated.
nb::object build_retry_config(nb::object retry_config);
// A copy of `retry` whose error translators end with one of this invoker's own for
// `provider`; the caller's record is left untouched.
nb::object with_own_translator(nb::handle self, nb::handle retry, nb::handle provider);
// opentelemetry's SpanKind.CLIENT, or None when opentelemetry is missing.
nb::handle client_kind();
// Seconds on the monotonic clock.
double monotonic();
// Leaves the context `scope` (its `__exit__`), with `failure` when it is valid.
void exit_scope(nb::handle scope, nb::handle failure);

}  // namespace inference::lm_invoker
