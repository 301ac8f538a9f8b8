// A transfer's read timeout: the longest wait for its next bytes. curl bounds a whole
// transfer and its connecting, not the time between two reads, so a loop timer per
// transfer checks, when it fires, whether data moved meanwhile: it is armed again for
// the time left, or the transfer fails. One callable of the driver serves every timer:
// it is called with the transfer's id and looks for it among the transfers in flight,
// so a timer that outlives its transfer finds nothing.
#pragma once

#include <cstdint>

#include "rt/http/transfer.h"

namespace rt::http {

// The id the check of `t` is called with, and the transfer it names.
inline uintptr_t read_timeout_id(Transfer& t) { return reinterpret_cast<uintptr_t>(&t); }
inline Transfer* read_timeout_transfer(uintptr_t id) { return reinterpret_cast<Transfer*>(id); }

// Arms (or re-arms) the check of `t` through `call_later`, to call `check` with its id
// once its read timeout would expire. False when it has expired: its failure is recorded
// and the caller stops it.
bool arm_read_timeout(Transfer& t, nb::handle call_later, nb::handle check);

// Cancels the check of a finished transfer. Never throws: a failure is reported.
void cancel_read_timeout(Transfer& t) noexcept;

}  // namespace rt::http
