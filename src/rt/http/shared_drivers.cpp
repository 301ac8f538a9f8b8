// The one loop driver per event loop that shared clients use (LoopDriver::shared), and
// their release at exit. The table is the process's and loops run on threads of their
// own, so it is never walked across a call into Python.
#include "rt/http/loop_driver.h"

#include "rt/coro/loop.h"
#include "rt/coro/loop_exit.h"
#include "rt/py/exit.h"

#include <algorithm>
#include <utility>

namespace rt::http {

using rt::coro::loop_closed;

namespace {

// The drivers shared clients use, one per loop. Never destroyed: drivers hold Python
// objects, which must not outlive the interpreter.
std::vector<std::shared_ptr<LoopDriver>>& shared_drivers() {
  static auto* drivers = new std::vector<std::shared_ptr<LoopDriver>>();
  return *drivers;
}

// A parent's drivers, in a child of fork(): forgotten, never closed (each of them does
// nothing once inherited). Let go of once the table is done with, as that runs Python.
void forget_inherited() {
  std::vector<std::shared_ptr<LoopDriver>> gone;
  std::erase_if(shared_drivers(), [&](const std::shared_ptr<LoopDriver>& d) {
    if (!d->left_by_fork()) return false;
    gone.push_back(d);
    return true;
  });
}

}  // namespace

void LoopDriver::release_at_exit() {
  // A loop not running at exit runs no more: its driver lets go of the transfers its
  // tasks wait on and of the loop, so the interpreter's last collection frees them all.
  // Asking runs Python, which may let another thread at the list: it is copied first.
  forget_inherited();
  std::vector<std::shared_ptr<LoopDriver>> idle(shared_drivers());
  std::erase_if(idle, [](const std::shared_ptr<LoopDriver>& d) { return !rt::coro::left_at_exit(d->loop_); });
  std::erase_if(shared_drivers(), [&](const std::shared_ptr<LoopDriver>& d) {
    return std::find(idle.begin(), idle.end(), d) != idle.end();
  });
  for (auto& d : idle) {
    d->close(false);
    // Clients still hold the driver, and the cyclic GC cannot see what it holds: the loop
    // (and its bound methods) go now, so the loop and what it holds can be freed. A client
    // used again finds the driver's loop gone and moves on, as from a closed loop.
    d->loop_ = nb::none();
    d->call_later_ = nb::none();
    d->call_soon_ = nb::none();
  }
}

// The list is the process's, and loops run on threads of their own: asking whether a
// loop is closed, closing a driver and making one all run Python, during which another
// thread may take the GIL and change the list. So the list is only looked at or changed
// between such calls, never walked across one.
std::shared_ptr<LoopDriver> LoopDriver::shared(nb::handle loop) {
  static bool releasing = false;  // set under the GIL
  if (!std::exchange(releasing, true)) rt::py::on_exit(&LoopDriver::release_at_exit);
  forget_inherited();
  auto* drivers = &shared_drivers();
  auto of_loop = [&]() -> std::shared_ptr<LoopDriver> {
    for (const auto& d : *drivers)
      if (d->loop_.is(loop) && d->multi_) return d;
    return nullptr;
  };
  if (auto d = of_loop()) return d;
  // Those of loops closed meanwhile are taken off the list, then closed by the thread
  // that took them off.
  std::vector<std::shared_ptr<LoopDriver>> stale, gone;
  for (const std::shared_ptr<LoopDriver>& d : std::vector(*drivers))
    if (!d->multi_ || loop_closed(d->loop_)) stale.push_back(d);
  std::erase_if(*drivers, [&](const std::shared_ptr<LoopDriver>& d) {
    if (std::find(stale.begin(), stale.end(), d) == stale.end()) return false;
    gone.push_back(d);
    return true;
  });
  for (const auto& d : gone) d->close();
  std::shared_ptr<LoopDriver> made = create(loop);
  if (auto d = of_loop()) {  // made meanwhile, by Python code run above on this thread
    made->close();
    return d;
  }
  drivers->push_back(made);
  return made;
}
}  // namespace rt::http
