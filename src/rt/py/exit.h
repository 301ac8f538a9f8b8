// What a package does about the end of the interpreter.
#pragma once

namespace rt::py {

// nanobind reports every instance of its types still alive once the interpreter has
// gone, as a reference leak. A thread still running Python code at exit is abandoned
// with its frames, so what they hold (a stream in flight, its client) lives on
// legitimately and the report could not tell it from a leak: registers an exit hook
// that leaves the report out in that case only. Call it once in a package's
// initialisation.
void report_leaks_at_exit_unless_threads_are_abandoned();

}  // namespace rt::py
