// ravu_inference.realtime_session.input_streamer.linux_camera_input_streamer: pictures
// from a Linux camera. The device is opened, read and closed, and frames are encoded as
// JPEG, in worker threads; the device's frame rate paces the stream.
#include <optional>

#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Runs a loop of read, encode and queue, with the blocking calls handed to worker threads so that
// the event loop stays free. A failed read, an ended stream and an empty picture all feed one
// count of consecutive failures, which pauses the loop and finally ends it. The open device sits
// in `_container` and its decoder in `_frame_iterator`; worker threads and `close` share both. For
// that reason `close` interrupts the device and waits for the running call before releasing
// anything.
constexpr const char* kModule =
    "ravu_inference.realtime_session.input_streamer.linux_camera_input_streamer";
constexpr const char* kEngine = "ravu_inference._camera";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal cls;
  // Starting values for the failure limit and the pause in seconds; the init function replaces
  // both from `InputImageConfig`.
  long max_errors = 30;
  double backoff = 0.1;
};

Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

void streamer_init(nb::handle self, nb::object device_path, nb::object fps) {
  rt::py::lookup("ravu_inference.utils.validate_os")("linux", nb::str(class_name(self).c_str()));
  nb::setattr(self, "device_path", device_path);
  nb::setattr(self, "fps", fps);
  nb::setattr(self, "_container", nb::none());
  nb::setattr(self, "_frame_iterator", nb::none());
}

Task<void> setup_container(nb::object self) {
  nb::object camera = engine(kEngine);
  std::optional<nb::python_error> error;
  nb::object container;
  try {
    // The frame rate is passed as text, so 30 becomes "30".
    container = co_await tracked(
        self, in_executor(camera.attr("Device"), self.attr("device_path"), nb::str(rt::py::str(self.attr("fps")).c_str())));
  } catch (nb::python_error& e) {
    // Cancellation is not an Exception subclass and passes through unwrapped.
    if (!e.matches(PyExc_Exception)) throw;
    error.emplace(std::move(e));
  }
  if (error)
    rt::py::raise_from(PyExc_RuntimeError,
                       "Failed to start Linux camera. Please ensure camera device exists and is "
                       "accessible.",
                       rt::py::error_value(*error));
  // Set only once the device is open; after a failed open it stays None and `release_device` has
  // nothing to close.
  nb::setattr(self, "_container", container);
}

// In a worker thread.
nb::object read_next_frame(nb::handle self) {
  // This local reference keeps the iterator alive for the whole read, even if the attribute is
  // replaced meanwhile.
  nb::object frames = self.attr("_frame_iterator");
  if (frames.is_none()) return nb::none();
  // A null result means either the end or an error, and only the error indicator tells them apart.
  PyObject* frame = PyIter_Next(frames.ptr());
  if (frame) return nb::steal(frame);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // An ordinary read error is dropped and reported as None, which `stream_input` counts as one
    // failure. Errors outside Exception were raised above and are not retried.
    PyErr_Clear();
    return nb::none();
  }
  // The device's stream ended: the next read starts a new decoder.
  nb::object container = self.attr("_container");
  // The new iterator is not read in this call. None is returned instead, so a stream that keeps
  // ending also runs into the failure limit rather than restarting without pause.
  if (!container.is_none()) nb::setattr(self, "_frame_iterator", container.attr("frames")());
  return nb::none();
}

// In a worker thread.
nb::object encode_frame_to_jpeg(nb::object frame) {
  try {
    return frame.attr("to_jpeg")();
  } catch (nb::python_error& e) {
    // Only ordinary errors are wrapped. Unlike a failed read, a failed encoding is not counted or
    // retried: the RuntimeError ends `stream_input`.
    if (!e.matches(PyExc_Exception)) throw;
    nb::object cause = rt::py::error_value(e);
    rt::py::raise_from(PyExc_RuntimeError, "Failed to encode frame to JPEG bytes.", cause);
  }
}

Task<nb::object> handle_read_failure(nb::object, nb::object consecutive_errors) {
  nb::object count = consecutive_errors + nb::int_(1);
  // The count includes the present failure. With a limit of 30 and a pause of 0.1 s, failures 1 to
  // 29 each pause, about 2.9 s in total, and the 30th raises without a pause.
  if (nb::cast<long>(count) >= refs().max_errors) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Linux camera stream failed: exceeded max consecutive read errors.");
    throw nb::python_error();
  }
  co_await pause(refs().backoff);
  co_return count;
}

Task<void> stream_input(nb::object self) {
  // Checked before the device is opened, so an uninitialized streamer never takes hold of the
  // camera.
  self.attr("_validate_initialization")();
  co_await rt::coro::await_py(self.attr("_setup_container")());
  nb::setattr(self, "_frame_iterator", self.attr("_container").attr("frames")());
  nb::object queue = self.attr("input_queue");
  nb::object errors = nb::int_(0);
  for (;;) {
    // Runs at the top of each round, after failures too, so a camera that yields no frames cannot
    // keep a terminated run going until the limit.
    co_await rt::coro::await_py(self.attr("_check_termination")());
    nb::object frame = co_await tracked(self, in_executor(self.attr("_read_next_frame")));
    // None covers both a failed read and the end of the stream; the two are treated alike.
    if (frame.is_none()) {
      errors = co_await rt::coro::await_py(self.attr("_handle_read_failure")(errors));
      continue;
    }
    nb::object jpeg =
        co_await tracked(self, in_executor(self.attr("_encode_frame_to_jpeg"), frame));
    // An empty encoding counts as a failure, so no event without picture data is queued.
    if (nb::len(jpeg) == 0) {
      errors = co_await rt::coro::await_py(self.attr("_handle_read_failure")(errors));
      continue;
    }
    // Reset only after a frame has been both read and encoded, so the limit applies to failures in
    // a row: 29 failures, one good frame and 29 more do not reach a limit of 30.
    errors = nb::int_(0);
    co_await rt::coro::await_py(
        queue.attr("put")(make_event("input_image", jpeg, mime_metadata("image/jpeg"))));
  }
}

Task<void> release_device(nb::object self) {
  // None when the device was never opened or has already been released. The local reference is
  // used throughout, so the three steps act on the same device across the awaits.
  nb::object container = self.attr("_container");
  // A read or an encoding still in a worker thread ends before the device goes.
  if (!container.is_none()) container.attr("interrupt")();
  // Follows the interrupt, so that a read blocked on the device can end; closing comes last, when
  // no worker is using the device.
  co_await wait_in_flight(self);
  if (!container.is_none()) co_await rt::coro::await_py(in_executor(container.attr("close")));
}

Task<void> reset_and_close(nb::object self, std::optional<nb::python_error> error) {
  // Both attributes are cleared even when the release failed, so a second `close` does not touch
  // the same device again.
  nb::setattr(self, "_container", nb::none());
  nb::setattr(self, "_frame_iterator", nb::none());
  co_await rt::coro::await_py(rt::py::super(*refs().cls, self).attr("close")());
  // Thrown last, so the base has already dropped the state and queue when the caller sees the
  // failed release.
  if (error) throw std::move(*error);
}

Task<void> close(nb::object self) {
  // Carries a failed release out of the catch handler, where `co_await` is not allowed, so the
  // reset below still runs.
  std::optional<nb::python_error> error;
  try {
    co_await release_device(self);
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  co_await reset_and_close(self, std::move(error));
}

}  // namespace

void init_linux_camera_input_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object image = nb::module_::import_("ravu_inference.realtime_session.constants.image")
                         .attr("InputImageConfig");
  // Read once at module set-up, as are the default device path and frame rate below; later changes
  // to the configuration have no effect here.
  r.max_errors = nb::cast<long>(image.attr("MAX_CONSECUTIVE_READ_ERRORS"));
  r.backoff = nb::cast<double>(image.attr("RETRY_BACKOFF_SECONDS"));

  rt::py::ClassBuilder b("LinuxCameraInputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                     "BaseInputStreamer"));
  b.doc("[BETA] An input streamer that sends JPEG pictures of a Linux (Video4Linux2) camera.");
  b.attr("_additional_message", nb::str("Camera streaming is active."));
  b.attr("_call_in_flight", nb::none());
  b.method("__init__", &streamer_init, nb::arg("self"),
           nb::arg("device_path").none() = image.attr("DEVICE_PATH"),
           nb::arg("fps").none() = image.attr("FPS"));
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Opens the device and queues each frame as JPEG until it fails or ends.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Interrupts a read in flight, waits for it and releases the device.");
  b.method("_setup_container", rt::coro::async_fn(b.qualname("_setup_container"), &setup_container),
           nb::arg("self"), "Opens the device in a worker thread.");
  b.method("_read_next_frame", &read_next_frame, nb::arg("self"),
           "Blocking: the next frame, or None after a failed read or the end of the stream.");
  // Static because encoding needs only the frame; `stream_input` still calls it through the
  // instance, so a subclass can replace it.
  b.staticmethod("_encode_frame_to_jpeg", &encode_frame_to_jpeg, nb::arg("frame").none(),
                 "Blocking: the frame as JPEG bytes.");
  b.method("_handle_read_failure",
           rt::coro::async_fn(b.qualname("_handle_read_failure"), &handle_read_failure),
           nb::arg("self"), nb::arg("consecutive_errors").none(),
           "Counts one failure: raises at the limit, else pauses and returns the new count.");
  rt::py::method_types(b, "__init__", {{"device_path", "str"}, {"fps", "int"}});
  rt::py::method_types(b, "_encode_frame_to_jpeg", {{"return", "bytes"}});
  rt::py::method_types(b, "_handle_read_failure",
                          {{"consecutive_errors", "int"}, {"return", "int"}});
  // `reset_and_close` needs this class to reach the base's `close`, so it is stored before the
  // class is published in the module.
  r.cls = b.build();
  m.attr("LinuxCameraInputStreamer") = *r.cls;
  rt::py::set_all(m, {"LinuxCameraInputStreamer"});
}

}  // namespace inference::realtime_session
