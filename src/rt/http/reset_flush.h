// Telling the server at once that a stopped answer is not read any more, or it goes on
// generating it. curl (8.14 as 7.88) leaves an HTTP/2 stream's reset in its connection's
// buffer until the connection next carries traffic: a connection no other transfer uses is closed
// instead, and one that others use is made to send it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "rt/http/transfer.h"

namespace rt::http {

// The two ends of a transfer's connection, which tell it from other connections (curl
// gives a transfer's socket only once it is done).
struct Endpoints {
  std::string peer_ip;
  long peer_port = 0, local_port = 0;
  bool operator==(const Endpoints&) const = default;
};

// Before `t` is stopped: has its connection closed once no transfer uses it, and returns
// the connection's ends.
Endpoints close_after(Transfer& t);

// After a transfer of `connection` was stopped: has curl send what waits in that
// connection's buffer, by resuming a transfer of `in_flight` on it (pausing first, so
// that resuming changes something). curl is on the stack meanwhile.
void send_pending(const Endpoints& connection,
                  const std::unordered_map<Transfer*, std::shared_ptr<Transfer>>& in_flight);

}  // namespace rt::http
