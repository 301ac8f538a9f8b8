// ravu_inference.em_invoker.vector_fuser.average_vector_fuser: the component-wise mean,
// optionally weighted.
#include <cmath>
#include <string>

#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/vector_fuser/fuser.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vector_fuser {
namespace {

using rt::coro::Task;

// Computes a component-wise mean of vectors, plain or weighted, and exposes it to Python as a
// fuser class. The constructor stores the weights unchecked, because their count can only be
// compared with the vectors once these arrive. Each fuse call first validates the matrix, then
// reads the weights from the instance, so a later reassignment takes effect. Both paths build
// column sums and a total, and the division happens once at the end. The base fuser class must be
// built before this class is registered.
void init(nb::handle self, nb::object weights) { self.attr("weights") = weights; }

// The weights as doubles, one per vector, finite and not summing to zero.
std::vector<double> read_weights(nb::handle weights, size_t vectors) {
  // A list or tuple is used as it is and another iterable is copied into a list; the message
  // serves only for a non-iterable.
  nb::object items = nb::steal(PySequence_Fast(weights.ptr(), "The weights must be a list."));
  if (!items.is_valid()) throw nb::python_error();
  size_t count = static_cast<size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
  if (count != vectors)
    rt::py::raise_value_error("Number of weights (" + std::to_string(count) +
                              ") must match number of vectors (" + std::to_string(vectors) +
                              ").");
  std::vector<double> result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // This reference is borrowed, so `items` must outlive the loop.
    PyObject* weight = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!is_number(weight))
      rt::py::raise_type_error("Weight contains non-numeric element: " +
                               rt::py::repr(weight) + ".");
    double value = number_at(weight);
    if (!std::isfinite(value)) rt::py::raise_value_error("Weights must be finite.");
    result.push_back(value);
  }
  return result;
}

Task<nb::object> fuse(nb::object self, nb::object vectors) {
  Matrix m = read_matrix(vectors);
  nb::object weights = self.attr("weights");
  std::vector<double> sums(m.dimension, 0.0);
  double total = 0;
  // Without weights, [1, 2] and [3, 6] give sums [4, 8] and total 2, hence [2.0, 4.0].
  if (weights.is_none()) {
    for (size_t i = 0; i < m.rows.size(); ++i)
      for (Py_ssize_t j = 0; j < m.dimension; ++j) sums[j] += number_at(m.at(i, j));
    total = static_cast<double>(m.rows.size());
  } else {
    std::vector<double> w = read_weights(weights, m.rows.size());
    for (double x : w) total += x;
    // Negative weights are accepted, so [1, -1] passes the element checks and still has to be
    // stopped here, before the division.
    if (total == 0) rt::py::raise_value_error("The weights must not sum to zero.");
    // With weights [1, 3] the same vectors give sums [10, 20] and total 4, hence [2.5, 5.0].
    for (size_t i = 0; i < m.rows.size(); ++i)
      for (Py_ssize_t j = 0; j < m.dimension; ++j) sums[j] += w[i] * number_at(m.at(i, j));
  }
  co_return float_list(sums, total);
}

}  // namespace

void init_average_vector_fuser() {
  constexpr const char* kModule = "ravu_inference.em_invoker.vector_fuser.average_vector_fuser";
  nb::module_ m = rt::py::define_module(kModule, "Defines the average vector fuser.");
  rt::py::ClassBuilder b("AverageVectorFuser", kModule);
  b.doc(
      "Fuses vectors into their component-wise mean.\n\n"
      "With weights, the mean is weighted and normalised by the sum of the weights.\n\n"
      "Attributes:\n"
      "    weights (list[float] | None): One weight per vector, or None for the plain "
      "mean.");
  b.base(base_fuser_class());
  b.method("__init__", &init, nb::arg("self"), nb::arg("weights").none() = nb::none(),
           "Keeps the weights as given.");
  b.method("_fuse", rt::coro::async_fn(b.qualname("_fuse"), &fuse), nb::arg("self"),
           nb::arg("vectors").none(), "The component-wise (weighted) mean, in floats.");
  rt::py::method_types(b, "__init__", {{"weights", "list[float] | None"}});
  rt::py::method_types(b, "_fuse", {{"vectors", "list[Vector]"}, {"return", "Vector"}});
  rt::py::attribute_types(b, {{"weights", "list[float] | None"}});
  m.attr("AverageVectorFuser") = b.build();
  rt::py::set_all(m, {"AverageVectorFuser"});
}

}  // namespace inference::em_invoker::vector_fuser
