// Whether a gRPC connection's peer is there: with calls in flight and nothing received
// for the keepalive time a PING asks, and no answer in time closes the connection; and
// the close of a connection that idles.
#include <cstdio>

#include "rt/grpc/connection.h"
#include "rt/http/client.h"

namespace rt::grpc::h2 {

// Arms the keepalive timer for `when`, unless it is armed for then or sooner.
void Connection::arm_keepalive(Clock::time_point when) {
  if (keepalive_timer_.is_valid() && keepalive_armed_ <= when) return;
  if (keepalive_timer_.is_valid()) std::exchange(keepalive_timer_, nb::object()).attr("cancel")();
  keepalive_timer_ = later(std::max(0.0, std::chrono::duration<double>(when - Clock::now()).count()), on_keepalive_);
  keepalive_armed_ = when;
}

// With calls in flight, the next PING falls due a keepalive time after the last frame.
void Connection::watch_peer() {
  if (state_ != State::Ready || by_serial_.empty()) return;
  if (ping_due_) return arm_keepalive(*ping_due_);
  if (t_.keepalive_time > 0) arm_keepalive(last_read_ + duration_of(t_.keepalive_time));
}

// Asks the peer for an answer, unless a question is open already.
void Connection::ping() {
  if (state_ != State::Ready || ping_due_) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  ping_due_ = Clock::now() + duration_of(t_.keepalive_timeout);
  arm_keepalive(*ping_due_);
}

void Connection::on_keepalive() {
  keepalive_timer_.reset();
  if (state_ != State::Ready) return;
  auto keep = shared_from_this();
  Clock::time_point now = Clock::now();
  if (ping_due_ && *ping_due_ <= now) {
    // The peer is gone, or the path to it: nothing it could still send is waited for.
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", t_.keepalive_timeout);
    close_with(Code::Unavailable, std::string("keepalive watchdog timeout: ") + where() +
                                      " did not answer a ping within " + limit + " s");
  } else if (!ping_due_ && t_.keepalive_time > 0 && !by_serial_.empty() &&
             last_read_ + duration_of(t_.keepalive_time) <= now) {
    ping();
  } else {
    watch_peer();
  }
  pump(true);
}

void Connection::on_idle() {
  idle_timer_.reset();
  if (state_ == State::Closed || !by_serial_.empty()) return;
  auto keep = shared_from_this();
  double idle = std::chrono::duration<double>(Clock::now() - idle_since_).count();
  double limit = static_cast<double>(rt::http::pool_settings().idle_timeout);
  if (idle + 0.001 < limit) {
    idle_timer_ = later(limit - idle, on_idle_);
    return;
  }
  if (session_ && state_ == State::Ready) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    flush();
  }
  close_with(Code::Unavailable, "The connection was idle");
  pump(true);
}

}  // namespace rt::grpc::h2
