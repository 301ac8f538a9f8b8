// Transfers that may share an HTTP/2 connection wait, per origin, while the connection
// of the one before them is still being made. libcurl 7.88 makes a transfer wait
// (CURLOPT_PIPEWAIT) only for an origin's first connection: once that one is full, every
// transfer of a burst took a connection of its own while the next one was in its TLS
// handshake, so 200 calls to a server of 100 streams a connection opened 101 of them.
// Handed to curl one at a time while a connection is being made, each waits for the one
// before it to be given a connection (new or reused), so a burst opens about one
// connection per server limit. An origin that answers in HTTP/1.1, where a request
// needs a connection of its own, stops waiting.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/http/transfer.h"

namespace rt::http {

class ConnectionWait {
 public:
  // Whether `t` waits before it is handed to curl (it is kept then); otherwise it is
  // the transfer of its origin whose connection is awaited.
  bool hold(const std::shared_ptr<Transfer>& t);
  // `t` is ended: it waits no more, and the transfer after it may go.
  void forget(Transfer& t);
  // Whether a transfer is kept.
  bool any() const { return kept_ > 0; }
  // The kept transfers that may go now: those after a transfer that has its connection.
  // Each is the awaited one of its origin from then on.
  std::vector<std::shared_ptr<Transfer>> ready();

 private:
  struct Origin {
    Transfer* awaited = nullptr;  // handed to curl, its connection not yet known
    std::deque<std::shared_ptr<Transfer>> kept;
    bool serial = false;  // answered in HTTP/1.1: none of its transfers wait
  };
  bool waits(const Origin& o) const { return o.awaited && !o.awaited->connected; }

  std::unordered_map<std::string, Origin> origins_;
  size_t kept_ = 0;
};

}  // namespace rt::http
