#include "rt/py/exit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "rt/py/object.h"
#include "rt/py/unlocked.h"

namespace rt::py {

namespace {

// How long exit waits for the loops of abandoned threads to reach their parking
// callback: a loop that is busy for longer is left as it is.
constexpr auto kParkWait = std::chrono::seconds(1);

struct Parking {
  std::mutex mutex;
  std::condition_variable parked;
  size_t count = 0;
};

[[noreturn]] void block_forever() {
  for (;;) pause();
}

// The asyncio loops that threads other than this one are running, found through their
// frames (BaseEventLoop.run_forever's `self`); loops whose run is not Python code
// (uvloop) are not found.
std::vector<nb::object> loops_of(nb::dict frames, nb::handle me) {
  std::vector<nb::object> loops;
  nb::handle asyncio = PyDict_GetItemString(PySys_GetObject("modules"), "asyncio");
  if (!asyncio) return loops;
  nb::object run_forever = asyncio.attr("base_events").attr("BaseEventLoop")
                               .attr("run_forever").attr("__code__");
  for (auto [ident, top] : frames) {
    if (ident.equal(me)) continue;
    for (nb::object f = nb::borrow(top); !f.is_none(); f = f.attr("f_back")) {
      if (f.attr("f_code").is(run_forever)) {
        nb::object self = f.attr("f_locals").attr("get")("self");
        if (!self.is_none()) loops.push_back(std::move(self));
        break;
      }
    }
  }
  return loops;
}

// Parks the abandoned threads' loops once per process, whichever package's hook comes
// first: the interpreter's own dictionary remembers it.
void park_abandoned_loops(nb::dict frames, nb::handle me) {
  nb::handle state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state || PyDict_GetItemString(state.ptr(), "rt.exit.parked")) return;
  PyDict_SetItemString(state.ptr(), "rt.exit.parked", Py_True);

  std::vector<nb::object> loops = loops_of(std::move(frames), me);
  if (loops.empty()) return;
  // Leaked on purpose: a parked thread that arrives after the wait still counts in it.
  auto* parking = new Parking;
  nb::object park = nb::cpp_function([parking] {
    {
      std::lock_guard lock(parking->mutex);
      ++parking->count;
    }
    parking->parked.notify_all();
    PyEval_SaveThread();
    block_forever();
  });
  size_t posted = 0;
  for (nb::object& loop : loops) {
    try {
      if (!nb::bool_(loop.attr("is_closed")())) {
        loop.attr("call_soon_threadsafe")(park);
        ++posted;
      }
    } catch (nb::python_error&) {
      // A loop closed or closing meanwhile has nothing left to run.
    }
  }
  WithoutGil released;
  std::unique_lock lock(parking->mutex);
  parking->parked.wait_for(lock, kParkWait, [&] { return parking->count >= posted; });
}

std::vector<void (*)()>& releases() {
  static auto* r = new std::vector<void (*)()>();
  return *r;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

}  // namespace

WithoutGil::~WithoutGil() {
  if (!main_ && interpreter_finalizing()) block_forever();
  PyEval_RestoreThread(state_);
}

void on_exit(void (*release)()) {
  auto& r = releases();
  if (std::find(r.begin(), r.end(), release) == r.end()) r.push_back(release);
}

void register_exit_hook() {
  // Exit hooks run once the threads that exit waits for have ended: another thread with
  // a Python frame still is abandoned.
  nb::object hook = nb::cpp_function([] {
    bool alone = true;
    try {
      nb::dict frames = nb::borrow<nb::dict>(import("sys").attr("_current_frames")());
      nb::int_ me(PyThread_get_thread_ident());
      if (nb::len(frames) > (frames.contains(me) ? 1u : 0u)) {
        alone = false;
        nb::set_leak_warnings(false);
        park_abandoned_loops(std::move(frames), me);
      }
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("at exit, parking the loops of abandoned threads");
      alone = false;
    }
    // With no other thread left, no loop runs again: what the loops hold (a script that
    // ends with its loop never closed, streams pending on it) is let go while the
    // interpreter can still free it. Otherwise an abandoned thread may still use it.
    if (alone)
      for (auto release : releases()) release();
  });
  import("atexit").attr("register")(hook);
}

}  // namespace rt::py
