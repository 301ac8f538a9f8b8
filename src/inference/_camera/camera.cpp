// ravu_inference._camera: the Linux camera engine. The device is opened, read and closed
// with the GIL released (the streamer calls these from worker threads); frames are
// encoded as JPEG with libvips.
#include "rt/py/exit.h"
#include "rt/py/nanobind.h"
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

extern "C" {
#include <libavutil/log.h>
}

#include <vips/vips.h>

#include <memory>
#include <optional>
#include <string>

#include "inference/_camera/device.h"
#include "rt/py/unlocked.h"

namespace nb = nanobind;

namespace {

// Module start-up stores the new reference here and keeps it, so error_type can use it during
// later calls.
PyObject* camera_error = nullptr;

// The cast works on a pointer, so another exception type gives null instead of throwing:
// std::bad_alloc, for example, becomes RuntimeError, while a CameraError keeps its own Python
// type.
PyObject* error_type(const std::exception& e) {
  return dynamic_cast<const camera::CameraError*>(&e) ? camera_error : PyExc_RuntimeError;
}

// The work runs without the GIL, so it must not touch Python objects: callers copy Python data
// before it and build Python results after it.
template <typename F>
auto unlocked(F&& work) {
  return rt::py::unlocked(std::forward<F>(work), &error_type);
}

class Frame {
 public:
  explicit Frame(std::unique_ptr<camera::Frame> f) : f_(std::move(f)) {}
  static Frame from_bytes(nb::bytes data, int width, int height, const std::string& format) {
    // Copied while the GIL is still held; the lambda then reads only this string.
    std::string pixels(data.c_str(), data.size());
    return Frame(unlocked([&] { return camera::Frame::from_bytes(pixels, width, height, format); }));
  }
  int width() const { return f_->width(); }
  int height() const { return f_->height(); }
  std::string format() const { return f_->format(); }
  // The JPEG crosses over in a std::string because a bytes object may be created only with the GIL
  // held.
  nb::bytes to_jpeg() const {
    std::string out = unlocked([&] { return f_->to_jpeg(); });
    return nb::bytes(out.data(), out.size());
  }

 private:
  std::unique_ptr<camera::Frame> f_;
};

// The frames of one decoder over the device; a new `frames()` ends the old sequence.
class Frames {
 public:
  // Restarting raises the device's generation, and the number kept here ties this sequence to its
  // decoder. The first sequence holds 1; a second one raises the device to 2, so the first one's
  // next read yields null and its iteration stops.
  explicit Frames(std::shared_ptr<camera::Device> d) : d_(std::move(d)) {
    generation_ = unlocked([&] {
      d_->restart();
      return d_->generation();
    });
  }
  Frame next() {
    std::unique_ptr<camera::Frame> f = unlocked([&] { return d_->read(generation_); });
    // Null covers an ended stream, a replaced decoder, an interrupt and a closed device alike;
    // failures arrive as exceptions from the read instead.
    if (!f) throw nb::stop_iteration();
    return Frame(std::move(f));
  }

 private:
  std::shared_ptr<camera::Device> d_;
  unsigned generation_ = 0;
};

class Device {
 public:
  Device(const std::string& path, const std::string& framerate)
      : d_(unlocked([&] { return std::make_shared<camera::Device>(path, framerate); })) {}
  Frames frames() { return Frames(d_); }
  // Keeps the GIL because it only sets an atomic flag and does not wait for the device's mutex.
  void interrupt() { d_->interrupt(); }
  void close() {
    // This reference holds the device through the wait for a read in flight. It is declared before
    // the GIL is released, so it is dropped only after the GIL is held again.
    std::shared_ptr<camera::Device> d = d_;
    rt::py::WithoutGil released;
    d->close();
  }

 private:
  std::shared_ptr<camera::Device> d_;  // shared with the frame sequences
};

}  // namespace

NB_MODULE(_camera, m) {
  rt::py::register_exit_hook();
  m.doc() = "The Linux camera engine: Video4Linux2 capture and JPEG encoding.";
  // This level applies to FFmpeg in the whole process; errors are reported through exceptions
  // instead.
  av_log_set_level(AV_LOG_QUIET);
  if (VIPS_INIT("ravu_inference")) {
    PyErr_SetString(PyExc_ImportError, "libvips could not start.");
    throw nb::python_error();
  }
  // Being a subclass of OSError, it is also caught by callers that handle OSError.
  camera_error = PyErr_NewExceptionWithDoc("ravu_inference._camera.CameraError",
                                           "The camera or a frame failed.", PyExc_OSError, nullptr);
  if (!camera_error) throw nb::python_error();
  m.attr("CameraError") = nb::handle(camera_error);

  nb::class_<Frame>(m, "Frame", "One decoded camera frame, holding its own pixels.")
      .def_static("from_bytes", &Frame::from_bytes, nb::arg("data"), nb::arg("width"),
                  nb::arg("height"), nb::arg("format"),
                  "A frame of raw pixels in an FFmpeg pixel format (\"yuyv422\", \"nv12\"), or "
                  "a picture decoded by the codec of that name (\"mjpeg\").")
      .def_prop_ro("width", &Frame::width)
      .def_prop_ro("height", &Frame::height)
      .def_prop_ro("format", &Frame::format, "The FFmpeg pixel format.")
      .def("to_jpeg", &Frame::to_jpeg, "The whole frame as JPEG at libvips' defaults.");
  nb::class_<Frames>(m, "Frames", "The frames of one decoder over the device.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &Frames::next, "The next frame; waits for the device.");
  nb::class_<Device>(m, "Device", "A Video4Linux2 device opened with one option, framerate.")
      .def(nb::init<const std::string&, const std::string&>(), nb::arg("path"), nb::arg("framerate"))
      .def("frames", &Device::frames,
           "A new decoder over the first video stream.")
      .def("interrupt", &Device::interrupt, "Makes a waiting read return.")
      .def("close", &Device::close, "Releases the device once a read in flight has ended.");
}
