#include "inference/realtime_session/input_streamer/console_reader.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "rt/coro/loop.h"
#include "rt/coro/task.h"

namespace inference::realtime_session {
namespace {

using rt::coro::Task;

// What the reader and the loop's callback share. The callback holds it weakly: the loop
// may call it after the reader is gone.
struct Core : std::enable_shared_from_this<Core> {
  int fd;
  std::string buffer;  // bytes read and not returned yet
  bool eof = false;
  int error = 0;       // errno of a failed read
  nb::object loop;     // the loop watching fd, while a read waits
  nb::object future;   // the pending read's wake-up

  explicit Core(int fd_) : fd(fd_) {}

  bool has_line() const { return buffer.find('\n') != std::string::npos; }
  bool settled() const { return has_line() || eof || error; }

  // One read(2): after readiness it returns what is there without blocking.
  void read_once() {
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0)
      buffer.append(chunk, static_cast<size_t>(n));
    else if (n == 0)
      eof = true;
    else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      error = errno;
  }

  void on_ready() {
    read_once();
    if (!settled()) return;
    unwatch();
    if (future.is_valid() && !nb::cast<bool>(future.attr("done")()))
      future.attr("set_result")(nb::none());
  }

  // Starts watching fd; false when the loop's selector refuses it (regular files and
  // the null device under epoll), which are then read directly.
  bool watch(nb::handle running_loop) {
    std::weak_ptr<Core> weak = weak_from_this();
    nb::object callback = nb::cpp_function([weak]() {
      if (auto core = weak.lock()) core->on_ready();
    });
    try {
      running_loop.attr("add_reader")(fd, callback);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_PermissionError)) return false;
      throw;
    }
    loop = nb::borrow(running_loop);
    return true;
  }

  // Never throws: it runs on cancellation too, and when the loop is already closed.
  void unwatch() noexcept {
    if (!loop.is_valid()) return;
    nb::object l = std::move(loop);
    PyObject* r = PyObject_CallMethod(l.ptr(), "remove_reader", "i", fd);
    if (!r) PyErr_WriteUnraisable(l.ptr());
    Py_XDECREF(r);
  }

  // The next complete line, or the rest of the input at its end.
  std::optional<nb::object> take() {
    size_t end = buffer.find('\n');
    if (end == std::string::npos && !(eof && !buffer.empty())) return std::nullopt;
    size_t used = end == std::string::npos ? buffer.size() : end + 1;
    size_t size = end == std::string::npos ? buffer.size() : end;
    if (size > 0 && buffer[size - 1] == '\r') --size;
    PyObject* text = PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(size), "replace");
    if (!text) throw nb::python_error();
    buffer.erase(0, used);
    return nb::steal(text);
  }
};

// Ends the wait of one read on every way out: stops watching, forgets the future.
struct PendingRead {
  std::shared_ptr<Core> core;
  ~PendingRead() {
    core->unwatch();
    core->future = nb::object();
  }
};

Task<nb::object> read_line(std::shared_ptr<Core> core) {
  if (core->future.is_valid()) {
    PyErr_SetString(PyExc_RuntimeError, "another read of the console is pending");
    throw nb::python_error();
  }
  for (;;) {
    if (auto line = core->take()) co_return std::move(*line);
    if (core->error) {
      errno = std::exchange(core->error, 0);
      PyErr_SetFromErrno(PyExc_OSError);
      throw nb::python_error();
    }
    if (core->eof) {
      PyErr_SetNone(PyExc_EOFError);
      throw nb::python_error();
    }
    nb::object loop = rt::coro::running_loop();
    core->future = loop.attr("create_future")();
    PendingRead pending{core};
    if (core->watch(loop)) {
      co_await rt::coro::await_py(core->future);
    } else {
      while (!core->settled()) core->read_once();
    }
  }
}

struct ConsoleReader {
  std::shared_ptr<Core> core;
  explicit ConsoleReader(int fd) : core(std::make_shared<Core>(fd)) {}
};

}  // namespace

void bind_console_reader(nb::module_& m) {
  static bool bound = false;
  if (bound) {
    m.attr("_ConsoleReader") = nb::type<ConsoleReader>();
    return;
  }
  bound = true;
  nb::class_<ConsoleReader>(m, "_ConsoleReader",
                            "Reads lines from a descriptor on the running loop, without a thread.")
      .def(nb::init<int>(), nb::arg("fd") = 0)
      .def(
          "read",
          [](ConsoleReader& r) { return rt::coro::to_python(read_line(r.core), "_ConsoleReader.read"); },
          "One line without its line end; EOFError at the end of input.")
      .def(
          "cancel",
          [](ConsoleReader& r) {
            nb::object future = r.core->future;
            if (future.is_valid() && !nb::cast<bool>(future.attr("done")())) future.attr("cancel")();
          },
          "Cancels the read that is pending, if any.");
}

}  // namespace inference::realtime_session
