// Internals shared by the translation units of ravu_inference.lm_invoker.lm_invoker.
//
// BaseLMInvoker is an ordinary Python class; its members are C++ functions that reach
// the invoker through attribute lookup on `self` (hooks a subclass may replace) and on
// `type(self)` (class tables), so Python subclasses and provider classes both work.
#pragma once

#include <string_view>

#include "inference/client_management/support.h"
#include "inference/invoker_support.h"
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

using invoker::class_name;
using invoker::companion_retry;
using invoker::is_instance;
using invoker::is_mapping;
using invoker::new_list;

// True for a class deriving from pydantic's BaseModel (the record base).
bool is_record_class(nb::handle obj);

// A response schema as sent under strict structured output: a record class's JSON
// schema, or a copy of the caller's mapping, with every object level (nested objects,
// array items, alternatives, definitions) closed by the invoker's
// `_handle_json_schema_optional_field`.
nb::object strict_response_schema(nb::handle self, nb::handle response_schema);

// The invoker's logger (the `_logger` property).
nb::object invoker_logger(nb::handle self);

// A cached property of the class `owner` that builds the operation namespace at
// `dotted` (a class taking the invoker) on first access.
nb::object namespace_property(const char* name, const char* dotted, const char* doc,
                              const char* owner = "BaseLMInvoker");

}  // namespace inference::lm_invoker
