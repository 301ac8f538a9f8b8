#include "rt/http/idle_probe.h"

#include <utility>

namespace rt::http {
namespace {

// The probe's connection is refused before a socket opens: curl fails it at once.
curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

// A connection is past its age once it has idled more than idle_timeout whole seconds.
double IdleProbe::due_in() const {
  auto due = idle_since_ + std::chrono::seconds(idle_timeout + 1);
  return std::chrono::duration<double>(due - Clock::now()).count();
}

void IdleProbe::start(CURLM* multi, EasyPool& pool) {
  easy_ = pool.take();
  if (!easy_) return;
  curl_easy_setopt(easy_, CURLOPT_URL, "http://127.0.0.1:9/");
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, idle_timeout);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, refuse_socket);
  if (curl_multi_add_handle(multi, easy_) != CURLM_OK) pool.give(std::exchange(easy_, nullptr));
}

void IdleProbe::end(CURLM* multi, EasyPool& pool) {
  curl_multi_remove_handle(multi, easy_);
  pool.give(std::exchange(easy_, nullptr));
}

void IdleProbe::cleanup() {
  if (easy_) curl_easy_cleanup(std::exchange(easy_, nullptr));
}

}  // namespace rt::http
