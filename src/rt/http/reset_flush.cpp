/*
 * Tells connections apart by peer address and ports: `close_after` takes these ends before a
 * transfer stops, and `send_pending` uses them afterwards to find another transfer on the same
 * connection.
 */
#include "rt/http/reset_flush.h"

namespace rt::http {
namespace {

Endpoints endpoints(CURL* easy) {
  Endpoints e;
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) e.peer_ip = ip;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &e.peer_port);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &e.local_port);
  return e;
}

}  // namespace

Endpoints close_after(Transfer& t) {
  Endpoints connection = endpoints(t.easy);
  curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
  return connection;
}

void send_pending(const Endpoints& connection,
                  const std::unordered_map<Transfer*, std::shared_ptr<Transfer>>& in_flight) {
  if (connection.local_port <= 0) return;  // it never connected
  for (const auto& [p, other] : in_flight) {
    // A transfer already paused is passed over, as the CONT below would undo its back-pressure.
    if (other->paused || !other->headers_done || endpoints(other->easy) != connection) continue;
    curl_easy_pause(other->easy, CURLPAUSE_RECV);
    curl_easy_pause(other->easy, CURLPAUSE_CONT);
    return;
  }
}

}  // namespace rt::http
