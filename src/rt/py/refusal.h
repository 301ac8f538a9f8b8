// Refusals by our own client: a peer's data over one of the client's bounds (a line, an
// event, a body, a frame, a message) or a protocol rule the client enforces. The raw
// exception, whatever its class, carries what the error classification reads, so that
// such a failure is never taken for the provider's.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

// Marks `error`: its `client_refusal` is `text` (one sentence: what was refused and the
// bound with its size, as rt::base::limit_text words it), its `limit` the bound in bytes,
// or None when the refusal is of a protocol rule.
void mark_refusal(nb::handle error, std::string_view text, std::optional<size_t> limit);

// The first of `error` and its causes (`__cause__`, a few deep) that is marked so, or an
// invalid object: a client's wrapper error may keep the transport's refusal as its cause.
nb::object find_refusal(nb::handle error);

}  // namespace rt::py
