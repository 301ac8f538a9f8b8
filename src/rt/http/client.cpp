#include "rt/http/loop_driver.h"

namespace rt::http {

AsyncClient::AsyncClient(Options options) : options_(std::move(options)) {}
AsyncClient::~AsyncClient() { close(); }

nb::object AsyncClient::send(Request request) {
  if (closed_) throw std::runtime_error("Cannot send a request: the client is closed");
  static rt::py::Immortal get_running_loop = rt::py::lookup("asyncio.get_running_loop");
  nb::object loop = get_running_loop();
  if (driver_ && !driver_->loop().is(loop)) {
    // Connections belong to one loop; a client whose loop is gone may move on.
    if (!nb::cast<bool>(driver_->loop().attr("is_closed")()))
      throw std::runtime_error("This client is in use on another event loop");
    driver_.reset();
  }
  if (!driver_) driver_ = std::make_unique<LoopDriver>(loop);
  auto t = std::make_shared<Transfer>();
  t->setup(request, options_, driver_->share());
  return driver_->add(std::move(t));
}

void AsyncClient::close() {
  closed_ = true;
  driver_.reset();
}

Client::Client(Options options) : options_(std::move(options)) {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::bad_alloc();
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() { close(); }

void Client::close() {
  closed_ = true;
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
  multi_ = share_ = nullptr;
}

nb::object Client::send(Request request) {
  if (closed_) throw std::runtime_error("Cannot send a request: the client is closed");
  auto* multi = static_cast<CURLM*>(multi_);
  request.stream = false;
  auto t = std::make_shared<Transfer>();
  t->setup(request, options_, static_cast<CURLSH*>(share_));
  if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK)
    throw std::runtime_error(curl_multi_strerror(rc));
  bool interrupted = false;
  CURLcode result = CURLE_OK;
  {
    // curl's callbacks touch only `t`; the interpreter runs on meanwhile.
    nb::gil_scoped_release release;
    for (;;) {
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
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy) result = msg->data.result;
  }
  curl_multi_remove_handle(multi, t->easy);
  t->finished = true;
  t->content_ready = true;
  t->result = t->error == ErrorKind::Transport ? result : CURLE_OK;
  t->collect_info();
  t->release();
  if (interrupted) throw nb::python_error();
  if (t->failed()) {
    nb::object error = t->make_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
  }
  return nb::cast(Response(std::move(t)), nb::rv_policy::move);
}

}  // namespace rt::http
