// What the input and output transformer configurations share: a transformer is named
// by its type, by a mapping holding the type under "type" with named options, or by a
// configuration record, and is built from a table of type -> class. The vector fusers
// are named and built the same way.
#pragma once

#include <string>
#include <utility>

#include "rt/py/object.h"

namespace inference {

struct TransformerFamily {
  const char* what;           // "input transformer", ...: the family in its messages
  rt::py::Immortal record;    // the configuration record class
  rt::py::Immortal types;     // the type enumeration
  rt::py::Immortal type_map;  // dict: type member -> transformer class
  const char* module = nullptr;  // the deferred module whose build makes `record`, if any
};

// The companion logger named after the class of `transformer`, as every transformer
// keeps it in `_logger`.
nb::object class_logger(nb::handle transformer);

// A copy of the mapping `config` without its "type" entry, and that entry; ValueError
// "Missing the 'type' key in the <what> configuration." when there is none.
std::pair<nb::object, nb::dict> take_type(const TransformerFamily& family, nb::handle config);

// The record of `config` (a record, a type name or a mapping), made through `cls`.
nb::object config_from(const TransformerFamily& family, nb::handle cls, nb::handle config);

// A new transformer of `type` built with the named options `kwargs` (a mapping or
// nothing); ValueError "Invalid <what> type: ..." for a type not in the map.
nb::object build_transformer(const TransformerFamily& family, nb::handle type,
                             nb::handle kwargs);

// The class that the family's map gives for `type`, or an invalid handle.
nb::handle transformer_class(const TransformerFamily& family, nb::handle type);

// "'x'" for a type given as text (an enumeration member shows its value), else repr.
std::string type_text(nb::handle type);

// "Invalid <what> type: <type>. Valid options: {<types>}".
[[noreturn]] void raise_invalid_type(const TransformerFamily& family, nb::handle type);

}  // namespace inference
