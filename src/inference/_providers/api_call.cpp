/*
 * Turns the Python arguments of an API method into the parts of a `Call`. `bind_call` checks them
 * against a `CallShape`, takes out the request options, then the path parameters, and hands on
 * what is left as the fields. `place_fields` afterwards writes those fields as a JSON body, query
 * parameters or form parts.
 */
#include "inference/_providers/api_call.h"

#include "inference/_providers/client_args.h"
#include "rt/json/dumps.h"

namespace inference::providers {
namespace {

constexpr const char* kCallOptions[] = {"extra_headers", "extra_query", "extra_body", "timeout"};

}  // namespace

rt::py::Parameters method_parameters(std::string_view qualname) {
  rt::py::Parameters p;
  p.qualname = qualname;
  p.unexpected = unexpected_keyword;
  return p;
}

BoundCall bind_call(const CallShape& shape, nb::handle args, nb::handle kwargs) {
  // A copy, because binding takes entries out of it and the caller's dict must stay as it was.
  nb::dict fields = kwargs.is_valid() ? nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr())) : nb::dict();
  if (!fields.is_valid()) throw nb::python_error();
  Names keyword_params = shape.params.subspan(shape.positional);
  const Names keywords[] = {keyword_params, shape.fields, shape.more, Names(kCallOptions)};
  const Names required[] = {keyword_params, shape.required};
  rt::py::Parameters p = method_parameters(shape.qualname);
  p.positional = shape.params.first(shape.positional);
  p.required_positional = shape.positional;
  p.keyword_only = keywords;
  p.required = required;
  p.missing = shape.missing;
  p.any_keyword = shape.any_keyword;
  std::vector<nb::object> given = rt::py::bind(p, args, fields);

  BoundCall out;
  out.options = take_call_options(fields);
  out.path = shape.path;
  for (size_t i = 0; i < shape.params.size(); ++i) {
    const char* name = shape.params[i];
    nb::object value = i < shape.positional ? given[i] : take(fields, name);
    if (shape.text_params) rt::py::text_argument(value, name);
    std::string placeholder = std::string("{") + name + "}";
    // The path must hold a placeholder for the parameter, or `replace` throws. "files/{id}" with
    // "a b" gives "files/a%20b". Escaping also turns braces into %7B and %7D, so a filled-in value
    // cannot pass for a later placeholder.
    out.path.replace(out.path.find(placeholder), placeholder.size(), path_segment(value, name));
  }
  out.fields = std::move(fields);
  return out;
}

void place_fields(Body body, nb::handle fields, nb::handle extra_body, Call& call) {
  switch (body) {
    case Body::None:
      break;
    case Body::Json:
      call.json = request_body(fields, extra_body);
      break;
    case Body::Query:
      for (auto [k, v] : nb::borrow<nb::dict>(fields))
        if (!v.is_none()) call.query.emplace_back(nb::cast<std::string>(k), query_value(v));
      break;
    case Body::Multipart:
      for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
        std::string key = nb::cast<std::string>(k);
        if (key == "file") {
          call.files.push_back(file_part(v, "file"));
        } else if (key == "files") {
          for (nb::handle f : v) call.files.push_back(file_part(f, "files[]"));
        } else if (PyUnicode_Check(v.ptr())) {
          call.form.emplace_back(key, nb::cast<std::string>(v));
        } else if (!v.is_none()) {
          // Values that are neither texts nor None go out as JSON text: True as true, a dict as an
          // object.
          call.form.emplace_back(key, rt::json::dumps(v));
        }
      }
      break;
  }
}

}  // namespace inference::providers
