// The Bedrock client of ravu_inference._providers.bedrock, as C++ callers reach it:
// the invoker sends Converse requests it wrote itself and reads the reply document or
// the event stream in place, without Python replies in between.
#pragma once

#include <memory>
#include <string>

#include "rt/coro/task.h"
#include "rt/json/document.h"

namespace inference::providers::bedrock {

namespace nb = nanobind;

// True when `client` is an asynchronous Bedrock runtime client of ours.
bool is_runtime_client(nb::handle client);

// Converse with the keyword arguments `fields` (modelId, messages, ...), checked as the
// Python call checks them; the reply document.
rt::coro::Task<std::shared_ptr<const rt::json::Document>> converse(nb::object client, nb::object fields);

// ConverseStream likewise; our event stream of the reply (see event_stream.h), whose
// events are named by their event type and carry their payload as data.
rt::coro::Task<nb::object> converse_stream(nb::object client, nb::object fields);

// InvokeModel with the keyword arguments `fields` (modelId, body, ...); the reply body
// parsed as JSON.
rt::coro::Task<std::shared_ptr<const rt::json::Document>> invoke_model(nb::object client, nb::object fields);

// Bounds every later request of the Bedrock client `client` (asynchronous or blocking) to
// `seconds` in all, connecting and reading included.
void limit_time(nb::handle client, double seconds);

}  // namespace inference::providers::bedrock
