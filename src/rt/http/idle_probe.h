// Closing connections that idle past their age. curl closes such a connection only when
// a transfer looks for one, so while connections are open a loop timer has it look now
// and then: a probe transfer that never connects (its socket is refused) is enough.
// With transfers in flight they look themselves, but a long stream may hold the loop
// without any new one.
#pragma once

#include "rt/http/transfer.h"

namespace rt::http {

class IdleProbe {
 public:
  IdleProbe() = default;
  IdleProbe(const IdleProbe&) = delete;
  IdleProbe& operator=(const IdleProbe&) = delete;

  bool running() const { return easy_ != nullptr; }
  bool is(CURL* easy) const { return easy_ && easy == easy_; }
  // Neither armed nor running: the timer is armed once connections are open.
  bool idle() const { return !easy_ && !timer.is_valid(); }
  // Notes that the last transfer in flight ended.
  void all_ended() { idle_since_ = Clock::now(); }
  // Seconds until a connection idle since the last transfer ended is past its age.
  double due_in() const;

  // Adds the probe to `multi` (curl is on the stack meanwhile), with a handle of `pool`.
  void start(CURLM* multi, EasyPool& pool);
  // Takes back the probe curl has finished.
  void end(CURLM* multi, EasyPool& pool);
  // At close, once `multi` is cleaned up: the probe's handle goes.
  void cleanup();

  long idle_timeout = 30;  // whole seconds a connection may idle, as the last transfer started
  nb::object timer;        // the loop timer that starts the probe, when armed

 private:
  CURL* easy_ = nullptr;
  Clock::time_point idle_since_;  // when the last transfer in flight ended
};

}  // namespace rt::http
