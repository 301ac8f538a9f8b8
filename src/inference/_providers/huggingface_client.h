// The Hugging Face inference client's results as our invokers read them.
#pragma once

#include <vector>

#include "rt/py/object.h"

namespace inference::providers {

// A feature-extraction result: float32 values as nested lists, and their shape.
struct FeatureExtraction {
  nb::object values;
  std::vector<Py_ssize_t> shape;
};

// The result of our client, or nullptr for any other value.
const FeatureExtraction* feature_extraction_result(nb::handle reply);

}  // namespace inference::providers
