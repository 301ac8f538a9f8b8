// Refusals by our own client: a peer's data over one of the client's bounds (a line, an
// event, a body, a frame, a message), a protocol rule the client enforces, or a resource
// of the process the client ran out of (file descriptors). The raw exception, whatever
// its class, carries what the error classification reads, so that such a failure is
// never taken for the provider's.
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

// Marks `error` as the process out of a resource the client needs: its `client_refusal`
// is `text` (what could not be done, and what ran out), its `limit` None and its
// `exhausted` True.
void mark_exhaustion(nb::handle error, std::string_view text);

// The first of `error` and its causes (`__cause__`, a few deep) that is marked so, or an
// invalid object: a client's wrapper error may keep the transport's refusal as its cause.
nb::object find_refusal(nb::handle error);

// Whether `error`, one of its causes or an error inside its exception groups (a few deep)
// is marked as one of the client's own bounds passed or resources exhausted: asking again
// meets the same limit, so no retry loop tries it again. A protocol breach is not.
bool meets_own_limit(nb::handle error);

}  // namespace rt::py
