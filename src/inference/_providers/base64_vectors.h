// Embedding vectors sent as base64 text, decoded into Python numbers in one pass.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace inference::providers {

// The packed element types of base64 vectors (little-endian).
enum class VectorType { Float32, Int8, UInt8 };

// The list of numbers (floats for Float32, ints otherwise) of a base64 text; a
// ValueError for text that is not base64 or not a whole number of elements.
nb::object decode_base64_vector(std::string_view text, VectorType type = VectorType::Float32);

// The same for a Python text.
nb::object decode_base64_vector(nb::handle text, VectorType type = VectorType::Float32);

}  // namespace inference::providers
