/*
 * Turns base64 text into a Python list with one number per packed element, 4 bytes wide for
 * Float32 and 1 for the integer types. The overload for Python text borrows its UTF-8 buffer and
 * passes it to the other, which checks the length before it builds the list.
 */
#include "inference/_providers/base64_vectors.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "rt/base/codec/base64.h"

namespace inference::providers {

nb::object decode_base64_vector(std::string_view text, VectorType type) {
  rt::base::codec::Base64Error error;
  std::optional<std::string> bytes = rt::base::codec::base64_decode(text, error);
  if (!bytes) rt::py::raise_value_error(error.message);
  size_t width = type == VectorType::Float32 ? 4 : 1;
  if (bytes->size() % width) rt::py::raise_value_error("bytes length not a multiple of item size");
  Py_ssize_t n = static_cast<Py_ssize_t>(bytes->size() / width);
  // The slots start empty, and PyList_SET_ITEM below takes over each item's reference.
  nb::list out = nb::steal<nb::list>(PyList_New(n));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes->data());
  for (Py_ssize_t i = 0; i < n; ++i, p += width) {
    PyObject* item = nullptr;
    if (type == VectorType::Float32) {
      // Copied because p may be unaligned; the bytes 00 00 80 3F give 0x3F800000, which is 1.0.
      uint32_t raw;
      std::memcpy(&raw, p, 4);
      if constexpr (std::endian::native == std::endian::big) raw = __builtin_bswap32(raw);
      float value;
      std::memcpy(&value, &raw, 4);
      item = PyFloat_FromDouble(value);
    } else {
      // Byte 0xFF becomes -1 as Int8 and 255 as UInt8.
      item = PyLong_FromLong(type == VectorType::Int8 ? static_cast<long>(static_cast<int8_t>(*p)) : *p);
    }
    if (!item) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), i, item);
  }
  return out;
}

nb::object decode_base64_vector(nb::handle text, VectorType type) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw nb::python_error();
  return decode_base64_vector(std::string_view(utf8, static_cast<size_t>(size)), type);
}

}  // namespace inference::providers
