// One call of a provider's API as its client library declares it: the path parameters
// (by position or by name), the keyword-only fields and the request options, bound from
// a Python call with the interpreter's words for any that does not fit, and where each
// goes (the path, the query, a JSON body or a multipart form).
#pragma once

#include <string>
#include <string_view>

#include "inference/_providers/api_client.h"
#include "rt/py/bind.h"

namespace inference::providers {

using rt::py::Names;
using rt::py::names;

// Where a call's fields go.
enum class Body { None, Json, Query, Multipart };

struct CallShape {
  std::string_view qualname;  // "AsyncFiles.retrieve"
  std::string_view path;      // "{name}" stands for the path parameter `name`
  Names params = {};          // path parameters, each required
  size_t positional = 0;      // how many of them a call may give by position
  Names fields = {};          // keyword-only
  Names required = {};        // fields without a default
  Names more = {};            // keyword-only names a family takes beside these (headers)
  bool text_params = false;   // path parameters must be texts
  bool any_keyword = false;   // takes other keywords too, as body fields
  // Raises, in place of the interpreter's TypeError, for a required field left out.
  void (*missing)(std::string_view qualname, std::string_view name) = nullptr;
};

struct BoundCall {
  std::string path;    // its parameters filled in, each escaped as one segment
  nb::dict fields;     // the other keyword arguments, in the caller's order
  CallOptions options;
};

// Binds a call of `shape` to `args` and `kwargs` (left as they are); a keyword the call
// does not take raises the family's unexpected-argument TypeError.
BoundCall bind_call(const CallShape& shape, nb::handle args, nb::handle kwargs);

// The parameters of a client method: `unexpected_keyword` refuses what it does not take.
rt::py::Parameters method_parameters(std::string_view qualname);

// Puts `fields` into `call` where `body` says: a JSON body (with `extra_body` merged over
// it), query parameters, or a multipart form (files under "file", lists of files under
// "files"; None values left out).
void place_fields(Body body, nb::handle fields, nb::handle extra_body, Call& call);

}  // namespace inference::providers
