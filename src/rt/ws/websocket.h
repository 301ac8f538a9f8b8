// The one way realtime sessions open a websocket: the `websockets` package's asyncio
// client with our settings (TLS verified against the trust store every transport reads,
// proxies from the environment, size limit, pings, open and close time limits) and a
// logger that masks secret headers.
#pragma once

#include <string_view>

#include "rt/py/nanobind.h"

namespace rt::ws {

namespace nb = nanobind;

// Largest message accepted, in bytes; seconds between pings and to wait for a pong; to
// open; to close.
inline constexpr long kMaxMessage = 16L << 20;
inline constexpr double kPingInterval = 20.0, kPingTimeout = 20.0, kOpenTimeout = 10.0,
                        kCloseTimeout = 5.0;

// Defines the Python module `dotted` with `connect(url, headers=None, *, max_size=...)`:
// an asynchronous context yielding websockets' connection, closed on every way out;
// `max_size` (default kMaxMessage) bounds one received message.
nb::module_ define_module(std::string_view dotted);

// Marks `error` as the client's own refusal (rt/py/refusal.h) when our side closed its
// connection with 1009, a received message being over `max_size`: websockets'
// ConnectionClosedError, alone or inside exception groups. Whether it marked one.
bool mark_oversized(nb::handle error, long max_size = kMaxMessage);

}  // namespace rt::ws
