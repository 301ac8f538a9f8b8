// The most the transport takes from a peer into memory. A bound reached ends the
// transfer with ResponseTooLargeError, never an allocation of whatever was sent.
#pragma once

#include <cstddef>

namespace rt::http {

constexpr size_t kMaxLine = size_t{16} << 20;   // one line of an event stream or JSON Lines body
constexpr size_t kMaxEvent = size_t{16} << 20;  // the data of one server-sent event
constexpr size_t kMaxBody = size_t{256} << 20;  // a whole body read into memory
// Room kept after a whole body, so that the JSON parser reads it in place (simdjson's
// SIMDJSON_PADDING).
constexpr size_t kBodyPadding = 64;

}  // namespace rt::http
