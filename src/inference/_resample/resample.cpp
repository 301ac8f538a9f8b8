// ravu_inference._resample: the one resampler of the realtime sessions, over libsoxr.
// Audio goes in and out as 16-bit little-endian PCM bytes; conversions run with the GIL
// released.
#include "rt/py/exit.h"
#include "rt/py/nanobind.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "inference/_resample/resampler.h"
#include "rt/py/unlocked.h"

namespace nb = nanobind;

namespace {

// Sets the Python error first and then throws, because nb::python_error takes over the error that
// is already pending.
[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

// Gives a finite rate above zero or raises: TypeError for the wrong kind of value, ValueError for
// one out of range. A bool is refused by name because Python's bool is a subclass of int, so True
// would otherwise pass as 1 Hz.
double rate_of(nb::handle value, const char* what) {
  if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
    PyErr_Format(PyExc_TypeError, "%s must be a number, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  double rate = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a possible value and the error mark of PyFloat_AsDouble, so only a pending error
  // settles it. An int too large for a double leaves here as OverflowError; a plain -1.0 goes on
  // to the range check.
  if (rate == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // Written as !(rate > 0) so that NaN, for which every ordering comparison is false, is refused
  // too.
  if (!(rate > 0) || !std::isfinite(rate)) raise_value_error(std::string(what) + " must be a positive number of Hz.");
  return rate;
}

// The samples of `data` (any bytes-like object), copied so the GIL can be released.
std::vector<int16_t> samples_of(nb::handle data, unsigned channels) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  size_t size = static_cast<size_t>(view.len);
  // An odd last byte is left out by the division here and refused by the size check below.
  std::vector<int16_t> samples(size / 2);
  if (!samples.empty()) std::memcpy(samples.data(), view.buf, samples.size() * 2);
  // The view is given back before the size check, so that a refusal does not leave the caller's
  // object locked by an open buffer.
  PyBuffer_Release(&view);
  // A frame is 2 * channels bytes: with 2 channels, 6 bytes leave 6 % 4 = 2 and are refused, while
  // 8 bytes make two frames. Empty data passes.
  if (size % (2 * channels))
    raise_value_error("PCM data of " + std::to_string(size) + " bytes is not a whole number of " +
                      std::to_string(channels) + "-channel 16-bit frames.");
  return samples;
}

nb::bytes to_bytes(const std::vector<int16_t>& samples) {
  return nb::bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// Conversion failures are bad input: ValueError.
template <typename F>
std::vector<int16_t> unlocked(F&& work) {
  return rt::py::unlocked(std::forward<F>(work), [](const std::exception&) { return PyExc_ValueError; });
}

class PyResampler {
 public:
  PyResampler(nb::handle in_rate, nb::handle out_rate, unsigned channels)
      : r_(make(rate_of(in_rate, "in_rate"), rate_of(out_rate, "out_rate"), channels)) {}

  // Reading the input and building the result touch Python objects and so stay outside `unlocked`;
  // only the conversion between them runs without the GIL, on the private copy.
  nb::bytes process(nb::handle data) {
    std::vector<int16_t> in = samples_of(data, r_.channels());
    return to_bytes(unlocked([&] { return r_.process(in); }));
  }
  nb::bytes flush() { return to_bytes(unlocked([&] { return r_.flush(); })); }
  double in_rate() const { return r_.in_rate(); }
  double out_rate() const { return r_.out_rate(); }
  unsigned channels() const { return r_.channels(); }

 private:
  // Resampler can be neither copied nor moved, so this has to return a fresh temporary, which
  // C++17 builds directly in r_. Naming it in a local variable first would not compile.
  static resample::Resampler make(double in_rate, double out_rate, unsigned channels) {
    // Checked here because the constructor's own ResampleError would not pass through the
    // ValueError mapping of `unlocked`.
    if (channels == 0) raise_value_error("channels must be at least 1.");
    return resample::Resampler(in_rate, out_rate, channels);
  }
  resample::Resampler r_;
};

nb::bytes resample_once(nb::handle data, nb::handle in_rate, nb::handle out_rate) {
  double from = rate_of(in_rate, "in_rate"), to = rate_of(out_rate, "out_rate");
  // One channel, so the data need only be an even number of bytes.
  std::vector<int16_t> in = samples_of(data, 1);
  return to_bytes(unlocked([&] { return resample::resample_once(in, from, to); }));
}

}  // namespace

NB_MODULE(_resample, m) {
  rt::py::register_exit_hook();
  m.doc() = "Sample-rate conversion of 16-bit PCM audio with libsoxr.";
  nb::class_<PyResampler>(m, "Resampler",
                          "A streaming converter of 16-bit PCM between two rates; it keeps its "
                          "state across chunks.")
      .def(nb::init<nb::handle, nb::handle, unsigned>(), nb::arg("in_rate"), nb::arg("out_rate"),
           nb::arg("channels") = 1)
      .def("process", &PyResampler::process, nb::arg("data"),
           "The converted PCM of one chunk that is ready; the filter's delay is held back.")
      .def("flush", &PyResampler::flush,
           "The PCM still held back, at the end of a stream or before the rate changes; the "
           "converter then starts a new stream.")
      .def_prop_ro("in_rate", &PyResampler::in_rate)
      .def_prop_ro("out_rate", &PyResampler::out_rate)
      .def_prop_ro("channels", &PyResampler::channels);
  m.def("resample", &resample_once, nb::arg("data"), nb::arg("in_rate"), nb::arg("out_rate"),
        "One mono clip converted on its own, through float samples, clipped to 16 bits.");
}
