// The retry delay a provider gives with an error reply, read from the raw error of any
// provider client: the "retry-after-ms" and "Retry-After" headers (seconds or an HTTP
// date) and Google's RetryInfo detail ("retryDelay": "34.4s").
#pragma once

#include <optional>

#include "rt/py/object.h"

namespace inference::exceptions {

// Seconds to wait before the next attempt, or nothing when the error names no delay.
std::optional<double> retry_delay(nb::handle raw_error);

// The wait the headers of a reply ask for, in `unit`: "retry-after-ms", else "Retry-After"
// (seconds or an HTTP date), names matched without regard to case. `headers` is a plain
// mapping or a headers object with `get`; nothing when no header gives a usable wait.
enum class DelayUnit { Seconds, Milliseconds };
std::optional<double> header_delay(nb::handle headers, DelayUnit unit = DelayUnit::Seconds);

}  // namespace inference::exceptions
