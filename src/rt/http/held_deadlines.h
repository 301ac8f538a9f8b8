// The connect and whole timeouts of transfers that have no connection yet, counted from
// when the call was made. curl keeps no clock for a transfer it holds back: one that may
// share an HTTP/2 connection waits while a connection being made to its origin tells
// whether it multiplexes, however long that takes, so a call held behind another whose
// handshake hangs would outlive its own limits. One loop timer serves them all, armed for
// the earliest deadline; a transfer that has its connection by then is left to curl's
// clocks. A transfer is noted as it is handed to curl and forgotten as it ends, so only
// transfers in flight are kept.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "rt/http/transfer.h"

namespace rt::http {

class HeldDeadlines {
 public:
  // Notes the deadline of `t`, if it has a connect or whole timeout.
  void add(Transfer& t);
  void remove(Transfer& t);
  // The transfers past their deadline at `now` that never had a connection, their
  // failure recorded (the caller stops them); the others past it are forgotten.
  std::vector<Transfer*> expired(Clock::time_point now);
  // Whether the timer is to be armed (again): a deadline is kept that no armed timer
  // serves in time.
  bool wants_timer() const {
    return !deadlines_.empty() && (!timer.is_valid() || deadlines_.begin()->first < timer_when);
  }
  Clock::time_point earliest() const { return deadlines_.begin()->first; }

  nb::object timer;  // the loop timer, when armed
  Clock::time_point timer_when;

 private:
  std::set<std::pair<Clock::time_point, Transfer*>> deadlines_;
};

}  // namespace rt::http
