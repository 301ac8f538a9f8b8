#include "rt/py/exit.h"

#include "rt/py/object.h"

namespace rt::py {

void report_leaks_at_exit_unless_threads_are_abandoned() {
  // Exit hooks run once the threads that exit waits for have ended: another thread with
  // a Python frame still (a daemon, or one not started by threading) is abandoned.
  nb::object hook = nb::cpp_function([] {
    nb::dict frames = nb::borrow<nb::dict>(import("sys").attr("_current_frames")());
    nb::int_ me(PyThread_get_thread_ident());
    if (nb::len(frames) > (frames.contains(me) ? 1u : 0u)) nb::set_leak_warnings(false);
  });
  import("atexit").attr("register")(hook);
}

}  // namespace rt::py
