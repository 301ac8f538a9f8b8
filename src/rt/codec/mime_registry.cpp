#include "rt/codec/mime_registry.h"

#include <string>
#include <unordered_map>

#include "rt/py/object.h"

namespace rt::codec {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// The first extension listed for a type is its preferred one, as `mimetypes` orders them.
Table build() {
  Table table;
  nb::object mimetypes = py::import("mimetypes");
  nb::object defaults;
  if (nb::hasattr(mimetypes, "_types_map_default")) {
    defaults = mimetypes.attr("_types_map_default");
  } else {
    // Without the private default table, a fresh registry built with no files.
    defaults = mimetypes.attr("MimeTypes")(nb::arg("filenames") = nb::tuple())
                   .attr("types_map")[nb::int_(1)];
  }
  for (auto [ext, type] : nb::borrow<nb::dict>(defaults)) {
    std::string key = nb::cast<std::string>(nb::str(type).attr("lower")());
    table.try_emplace(key, nb::cast<std::string>(ext));
  }
  return table;
}

}  // namespace

std::optional<std::string> preferred_extension(std::string_view mime_type) {
  static const Table* table = new Table(build());
  std::string key(mime_type);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace rt::codec
