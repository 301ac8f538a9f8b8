// The keyboard streamer's line reader: reads a descriptor (standard input) on the
// caller's loop, with no thread and no prompt library.
//
// A read watches the descriptor with the loop's add_reader only while it waits, and
// reads once per readiness, so it never blocks. The descriptor is never switched to
// O_NONBLOCK, which would leak into the shell's terminal: the terminal keeps its own
// line mode (erase and kill keys, echo). A file or the null device, which epoll refuses
// to watch, is read directly.
#pragma once

#include "rt/py/object.h"

namespace inference::realtime_session {

// Binds `_ConsoleReader(fd)` in `m`: `read()` is a coroutine returning one line without
// its "\n" or "\r\n" (UTF-8, invalid bytes replaced), raising EOFError at end of input
// and RuntimeError when another read is pending; `cancel()` cancels a pending read.
void bind_console_reader(nb::module_& m);

}  // namespace inference::realtime_session
