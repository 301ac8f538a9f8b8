// JSON text from Python values, written exactly as the host's `json.dumps` writes it
// for the chosen options (no indentation, no key sorting).
#pragma once

#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace rt::json {

struct DumpOptions {
  // What to write for NaN and the infinities: json's bare tokens (allow_nan=True),
  // null, or refuse with json's ValueError (allow_nan=False).
  enum class NonFinite { Tokens, Null, Refuse };

  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool ensure_ascii = true;
  NonFinite non_finite = NonFinite::Tokens;
  // Writes a value of a kind JSON has no form for (as json.dumps' `default` would):
  // appends its JSON and returns true, or returns false for the usual TypeError.
  bool (*other)(nb::handle value, std::string& out, const DumpOptions& options) = nullptr;
};

// Raises (nb::python_error) as json does: TypeError for a value or key of a kind JSON
// cannot hold, ValueError for a container that contains itself, RecursionError for
// nesting deeper than the interpreter allows, UnicodeEncodeError for lone surrogates.
std::string dumps(nb::handle value, const DumpOptions& options = {});

}  // namespace rt::json
