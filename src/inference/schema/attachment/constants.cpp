// ravu_inference.schema.attachment.constants: constants shared by the attachment classes.
#include "inference/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::schema::attachment {

// Fills the module at once instead of handing a builder to defer_module as the attachment classes
// do. Other code reaches these values by dotted name, for example GET_REQUEST_HEADERS in the URL
// attachment builder, so a renamed constant still compiles and fails at lookup.
void init_constants() {
  constexpr const char* kModule = "ravu_inference.schema.attachment.constants";
  nb::module_ m = rt::py::define_module(kModule, "Constants of the attachment classes.");
  m.attr("DATA_URL_SEPARATOR") = ";base64,";
  m.attr("HEX_REPR_LENGTH") = 10;
  // url_attachment.cpp holds the same text in its own kDefaultMimeType; change both together.
  m.attr("DEFAULT_MIME_TYPE") = "application/octet-stream";
  m.attr("CONTENT_TYPE_PARAM_SEPARATOR") = ";";
  nb::dict headers;
  // Asks for the first byte only, so a server that honours ranges doesn't send the whole file to
  // the GET probe.
  headers["Range"] = "bytes=0-0";
  m.attr("GET_REQUEST_HEADERS") = headers;
  rt::py::module_types(m, {{"GET_REQUEST_HEADERS", "dict[str, str]"}});

  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Field names that the attachment validators read and fill.",
      {{"METADATA", "metadata"}, {"URL", "url"}, {"MIME_TYPE", "mime_type"},
       {"EXTENSION", "extension"}});

  rt::py::ClassBuilder http("HTTPConfig", kModule);
  http.doc("HTTP request constants.");
  http.attr("HEADER_CONTENT_TYPE", nb::str("Content-Type"))
      .attr("METHOD_HEAD", nb::str("HEAD"))
      .attr("METHOD_GET", nb::str("GET"))
      .attr("TIMEOUT", nb::int_(5));
  m.attr("HTTPConfig") = http.build();
}

}  // namespace inference::schema::attachment
