// ravu_core.utils.similarity: cosine similarity of embedding vectors.
#include <cmath>
#include <string>
#include <vector>

#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core::utils {
namespace {

// Computes cosine similarities between one reference vector and a series of candidates. Each
// Python sequence is first copied into doubles by to_vector, which raises on anything that is not
// a sequence of numbers; cosine then works on plain C++ data and returns one float per candidate,
// in input order. An error in any candidate ends the whole call, so no partial list is returned.
std::vector<double> to_vector(nb::handle values) {
  std::vector<double> out;
  nb::object seq = nb::steal(PySequence_Fast(values.ptr(), "a vector must be a sequence of numbers"));
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double v = PyFloat_AsDouble(items[i]);
    // -1.0 is also a valid value, so only a pending Python error tells a failed conversion apart.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    out.push_back(v);
  }
  return out;
}

// The cosine similarity of `vector` with each of `vectors`, in order. A zero vector has
// similarity 0 with everything.
nb::list cosine(nb::handle vector, nb::handle vectors) {
  std::vector<double> ref = to_vector(vector);
  double ref_norm = 0;
  for (double v : ref) ref_norm += v * v;
  // The reference norm is the same for every candidate, so it is computed once, before the loop.
  ref_norm = std::sqrt(ref_norm);
  nb::list out;
  size_t index = 0;
  for (nb::handle candidate : vectors) {
    std::vector<double> other = to_vector(candidate);
    // Must come before the loop below, which indexes other by the size of ref.
    if (other.size() != ref.size())
      rt::py::raise_value_error("Vector " + std::to_string(index) + " has " +
                                std::to_string(other.size()) + " dimensions; expected " +
                                std::to_string(ref.size()) + ".");
    double dot = 0, norm = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      dot += ref[i] * other[i];
      norm += other[i] * other[i];
    }
    double denom = ref_norm * std::sqrt(norm);
    // The zero test avoids 0/0, which would give NaN. For [3, 4] and [4, 3], dot is 24 and denom
    // is 5 * 5, giving 0.96.
    out.append(nb::float_(denom == 0 ? 0.0 : dot / denom));
    ++index;
  }
  return out;
}

}  // namespace

void init_similarity() {
  nb::module_ m = rt::py::define_module("ravu_core.utils.similarity", "Vector similarity.");
  m.def("cosine", &cosine, nb::arg("vector"), nb::arg("vectors"),
        nb::sig("def cosine(vector: Sequence[float], vectors: Iterable[Sequence[float]]) "
                "-> list[float]"),
        "The cosine similarity of `vector` with each of `vectors`, in order.");
  rt::py::set_all(m, {"cosine"});
}

}  // namespace core::utils
