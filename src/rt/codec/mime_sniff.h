// The MIME type and extension of a file told from its content alone.
#pragma once

#include <string>
#include <string_view>

namespace rt::codec {

struct Sniffed {
  std::string mime_type;
  std::string extension;  // without a dot
};

// The signature table first; otherwise libmagic's MIME type, with the registry's
// preferred extension or, when it lists none, the MIME subtype. Call with the
// interpreter lock held (libmagic runs without it); `data` must stay valid.
Sniffed sniff_mime(std::string_view data);

}  // namespace rt::codec
