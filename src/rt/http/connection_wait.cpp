/*
 * Per origin, hold() lets one transfer through as the awaited one and queues those behind it until
 * ready() releases them. The awaited transfer is a raw pointer that later calls dereference, so
 * forget() must run before it is destroyed.
 */
#include "rt/http/connection_wait.h"

#include <algorithm>

namespace rt::http {

bool ConnectionWait::hold(const std::shared_ptr<Transfer>& t) {
  if (!t->may_multiplex) return false;
  Origin& o = origins_[t->origin];
  if (o.serial) return false;
  if (waits(o)) {
    o.kept.push_back(t);
    ++kept_;
    return true;
  }
  o.awaited = t.get();
  return false;
}

void ConnectionWait::forget(Transfer& t) {
  if (!t.may_multiplex) return;
  auto it = origins_.find(t.origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  if (o.awaited == &t) o.awaited = nullptr;
  auto kept = std::find_if(o.kept.begin(), o.kept.end(), [&](const auto& k) { return k.get() == &t; });
  if (kept != o.kept.end()) {
    o.kept.erase(kept);
    --kept_;
  }
  // A serial origin keeps its entry, so its later transfers still skip the wait.
  if (!o.awaited && o.kept.empty() && !o.serial) origins_.erase(it);
}

std::vector<std::shared_ptr<Transfer>> ConnectionWait::ready() {
  std::vector<std::shared_ptr<Transfer>> go;
  for (auto& [origin, o] : origins_) {
    if (o.kept.empty() || waits(o)) continue;
    // A transfer that went out in HTTP/1.1 tells that the origin's requests cannot share.
    if (o.awaited && !o.awaited->multiplexed) o.serial = true;
    // With three kept, a multiplexed origin releases one per call, which becomes the awaited one;
    // a serial origin releases all three at once.
    do {
      go.push_back(std::move(o.kept.front()));
      o.kept.pop_front();
      --kept_;
      o.awaited = o.serial ? nullptr : go.back().get();
    } while (o.serial && !o.kept.empty());
  }
  return go;
}

}  // namespace rt::http
