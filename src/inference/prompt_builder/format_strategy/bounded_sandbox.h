// The sandboxed Jinja environment the format strategy builds: the engine's sandbox, with
// bounds on what one render may spend, since templates come from catalogs and sheets.
#pragma once

#include "rt/py/object.h"

namespace inference::prompt_builder::format_strategy {

// A subclass of jinja2.sandbox.SandboxedEnvironment, made on first use. A bound reached
// raises the engine's SecurityError naming it: the rendered output (1 MiB), the loop
// iterations of one render (100,000), the size of a text or list built by padding,
// repetition, replacement, joining or concatenation (1 Mi characters or items), and the
// size of an integer built by * or ** (16,384 bits).
nb::handle bounded_sandbox();

}  // namespace inference::prompt_builder::format_strategy
