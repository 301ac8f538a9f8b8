/*
 * Deadlines are kept sorted by time, so expired() takes them from the front and stops at the first
 * still ahead. Each transfer's held_until mirrors its entry, and remove() needs it to rebuild the
 * key.
 */
#include "rt/http/held_deadlines.h"

#include <algorithm>
#include <chrono>

namespace rt::http {

void HeldDeadlines::add(Transfer& t) {
  // With both limits set the smaller counts; with 10 and 0, max picks the 10, and two zeros mean
  // no deadline.
  double limit = t.connect_limit > 0 && t.whole_limit > 0 ? std::min(t.connect_limit, t.whole_limit)
                                                          : std::max(t.connect_limit, t.whole_limit);
  if (limit <= 0) return;
  t.held_until = t.made + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  deadlines_.emplace(*t.held_until, &t);
}

void HeldDeadlines::remove(Transfer& t) {
  if (!t.held_until) return;
  deadlines_.erase({*t.held_until, &t});
  t.held_until.reset();
}

std::vector<Transfer*> HeldDeadlines::expired(Clock::time_point now) {
  std::vector<Transfer*> out;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Transfer* t = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    t->held_until.reset();
    if (t->sent) continue;  // it had a connection: curl's clocks run
    t->held_out(now);
    out.push_back(t);
  }
  return out;
}

}  // namespace rt::http
