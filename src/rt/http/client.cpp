#include "rt/http/loop_driver.h"
#include "rt/coro/loop.h"
#include "rt/py/unlocked.h"

namespace rt::http {

void apply_defaults(Request& r, const Options& o) {
  if (!o.base_url.empty() && r.url.find("://") == std::string::npos) {
    std::string_view path = r.url;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string joined = o.base_url;
    if (joined.back() != '/') joined += '/';
    r.url = joined.append(path);
  }
  if (o.headers.empty()) return;
  Pairs headers = o.headers;
  for (auto& own : r.headers) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, own.first); });
  }
  headers.insert(headers.end(), std::make_move_iterator(r.headers.begin()),
                 std::make_move_iterator(r.headers.end()));
  r.headers = std::move(headers);
}

namespace {

// The trust store is read from the environment once per client, as httpx reads it.
Options with_trust(Options o) {
  if (o.verify) o.trust = rt::base::trust_store(o.ca_file);
  return o;
}

}  // namespace

AsyncClient::AsyncClient(Options options, bool shared)
    : options_(with_trust(std::move(options))), shared_(shared) {}
AsyncClient::~AsyncClient() { close(); }

nb::object AsyncClient::send(Request request) {
  static constinit rt::py::Once get_running_loop{
      [] { return rt::py::lookup("asyncio.get_running_loop"); }};
  return send(std::move(request), get_running_loop());
}

nb::object AsyncClient::send(Request request, nb::handle loop) {
  // Connections belong to one loop; a client whose loop is gone may move on. Asking a
  // loop and making or closing a driver run Python, during which a call of another
  // thread (on its own loop) may take the GIL and attach the client first, or close it:
  // what was seen is looked at again after each, so that the client has one loop at a
  // time, calls from the others are refused, and so is every call once it is closed.
  auto attach = [&]() -> std::shared_ptr<LoopDriver> {
    for (;;) {
      check_open(closed_);
      std::shared_ptr<LoopDriver> current = driver_;
      if (current && current->left_by_fork()) {
        // A parent's, across fork(): the child's calls start afresh on the child's loop.
        driver_ = nullptr;
        continue;
      }
      if (current && current->loop().is(loop)) return current;
      if (current) {
        if (!rt::coro::loop_closed(current->loop()))
          throw std::runtime_error("This client is in use on another event loop");
        if (driver_ != current) continue;
        driver_ = nullptr;
        if (!shared_) current->close();
        continue;
      }
      std::shared_ptr<LoopDriver> made = shared_ ? LoopDriver::shared(loop) : LoopDriver::create(loop);
      if (driver_ || closed_) {  // attached or closed meanwhile
        if (!shared_) made->close();
        continue;
      }
      driver_ = made;
      return made;
    }
  };
  // Nothing below runs Python: the client stays as attach() left it.
  std::shared_ptr<LoopDriver> driver = attach();
  apply_defaults(request, options_);
  auto t = std::make_shared<Transfer>();
  t->setup(request, options_, driver->share(), driver->easy_pool());
  if (shared_) {
    std::erase_if(sent_, [](const std::weak_ptr<Transfer>& w) {
      auto t = w.lock();
      return !t || !t->active;
    });
    sent_.push_back(t);
  }
  return driver->add(std::move(t));
}

void AsyncClient::close() noexcept {
  closed_ = true;
  std::shared_ptr<LoopDriver> driver = std::exchange(driver_, nullptr);
  if (!driver) return;
  if (!shared_) return driver->close();
  for (auto& w : std::exchange(sent_, {})) {
    auto t = w.lock();
    if (!t || !t->active || t->driver != driver.get()) continue;
    if (t->result == CURLE_OK) t->close_by_client();
    try {
      driver->stop(*t);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("closing an HTTP client");
    } catch (...) {
    }
  }
}

void AsyncClient::clear() noexcept {
  closed_ = true;
  std::shared_ptr<LoopDriver> driver = std::exchange(driver_, nullptr);
  sent_.clear();  // a shared driver's transfers run on; their futures are the loop's
  if (driver && !shared_) driver->close(false);
}

int AsyncClient::traverse(visitproc visit, void* arg) const {
  // A shared driver belongs to no client: reporting it from each would count its
  // objects more than once.
  return driver_ && !shared_ ? driver_->traverse(visit, arg) : 0;
}

Client::Client(Options options)
    : options_(with_trust(std::move(options))), easy_pool_(std::make_unique<EasyPool>()) {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::bad_alloc();
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() { close(); }

void Client::close() {
  // Waits for a transfer of another thread to end.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock()) {
    rt::py::WithoutGil release;
    lock.lock();
  }
  closed_ = true;
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  easy_pool_->clear();
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
  multi_ = share_ = nullptr;
}

nb::object Client::send(Request request) {
  check_open(closed_);
  request.stream = false;
  apply_defaults(request, options_);
  auto t = std::make_shared<Transfer>();
  t->setup(request, options_, nullptr, easy_pool_.get());
  PoolSettings pool = pool_settings();
  curl_easy_setopt(t->easy, CURLOPT_MAXAGE_CONN, pool.idle_timeout);
  bool interrupted = false;
  CURLcode result = CURLE_OK;
  CURLMcode added = CURLM_BAD_HANDLE;
  bool was_closed = false;  // by another thread meanwhile
  {
    // curl's callbacks touch only `t`; the interpreter runs on meanwhile.
    rt::py::WithoutGil release;
    std::lock_guard lock(mutex_);
    auto* multi = static_cast<CURLM*>(multi_);
    was_closed = !multi;
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, pool.max_idle);
      curl_easy_setopt(t->easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
      added = curl_multi_add_handle(multi, t->easy);
    }
    for (; added == CURLM_OK;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      if (!running) break;
      if (t->read_timeout > 0 && t->idle_left(Clock::now()) <= 0) {
        t->time_out();
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
      nb::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        break;
      }
    }
    int left = 0;
    CURLMsg* msg;
    while (added == CURLM_OK && (msg = curl_multi_info_read(multi, &left)))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy) result = msg->data.result;
    if (added == CURLM_OK) curl_multi_remove_handle(multi, t->easy);
  }
  check_open(was_closed);
  if (added != CURLM_OK) throw std::runtime_error(curl_multi_strerror(added));
  t->finished = true;
  t->content_ready = true;
  t->result = t->error == ErrorKind::Transport ? result : CURLE_OK;
  t->collect_info();
  t->release(easy_pool_.get());
  if (interrupted) throw nb::python_error();
  if (t->failed()) {
    rt::py::raise_instance(t->make_error());
  }
  return nb::cast(Response(std::move(t)), nb::rv_policy::move);
}

}  // namespace rt::http
