// What a package does about the end of the interpreter.
#pragma once

namespace rt::py {

// Registers the package's exit hook; call it once in a package's initialisation.
//
// A thread still running Python code at exit (a daemon, or one not started by threading)
// is abandoned by the interpreter. Python 3.11 to 3.13 end such a thread with
// pthread_exit once it next waits for the GIL, and that unwinds its C++ frames
// (destructors releasing Python objects without the GIL, while the interpreter is being
// torn down: a crash). So an abandoned thread that runs an asyncio loop is parked first:
// a callback of its loop releases the GIL and blocks for good (what Python 3.14 does with
// such threads), so it never waits for the GIL inside C++ frames. The hook waits for
// that a short, bounded while.
//
// nanobind reports every instance of its types still alive once the interpreter has
// gone, as a reference leak; what an abandoned thread's frames hold (a stream in
// flight, its client) lives on legitimately, so the report is left out then only.
// Without such a thread, the released tables (`on_exit`) leave nothing of ours alive.
void register_exit_hook();

// Registers `release`, run by the package's exit hook when no other thread is left: a
// process-wide table of the runtime lets go there of what it holds for loops that no one
// runs again, while the interpreter can still free it (the cyclic GC cannot see what C++
// holds). Registering runs no Python.
void on_exit(void (*release)());

}  // namespace rt::py
