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
  // Without ensure_ascii, a lone surrogate is written as \udxxx, so the text stays valid
  // UTF-8; with `keep_surrogates` it is written in its three-byte form instead, for a
  // text decoded with "surrogatepass" into what json.dumps(ensure_ascii=False) gives.
  bool keep_surrogates = false;
};

// Raises (nb::python_error) as json does: TypeError for a value or key of a kind JSON
// cannot hold, ValueError for a container that contains itself, RecursionError for
// nesting deeper than the interpreter allows. Lone surrogates are written as \udxxx
// (see `keep_surrogates`).
std::string dumps(nb::handle value, const DumpOptions& options = {});

}  // namespace rt::json
