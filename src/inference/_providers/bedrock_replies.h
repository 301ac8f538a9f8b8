// The replies of our Bedrock client (ravu_inference._providers.bedrock) as botocore
// gives them to Python callers: read-only mappings with their ResponseMetadata, blobs
// as bytes, InvokeModel's body as a StreamingBody, ConverseStream's events as a stream.
#pragma once

#include <nanobind/nanobind.h>

namespace inference::providers::bedrock {

namespace nb = nanobind;

// Binds StreamingBody in the client's module `m`.
void define_replies(nb::module_& m);

// The JSON reply of our transport's `response`; with `timestamps`, its createdAt and
// updatedAt as datetimes.
nb::object json_reply(nb::handle response, bool timestamps);
// An InvokeModel reply, whose body's `read()` is awaitable unless `blocking`.
nb::object invoke_reply(nb::handle response, bool blocking);
// A ConverseStream reply: its "stream" of events.
nb::object stream_reply(nb::object response);

}  // namespace inference::providers::bedrock
