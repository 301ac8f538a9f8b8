/*
 * Tries the signature table first and asks libmagic only when that finds nothing.
 */
#include "rt/codec/mime_sniff.h"

#include "rt/base/codec/sniff.h"
#include "rt/codec/libmagic.h"
#include "rt/codec/mime_registry.h"
#include "rt/py/object.h"
#include "rt/py/unlocked.h"

namespace rt::codec {

Sniffed sniff_mime(std::string_view data) {
  if (auto kind = base::codec::sniff_kind(data))
    return {std::string(kind->mime_type), std::string(kind->extension)};
  std::string mime;
  {
    // The scope ends before preferred_extension, which needs the interpreter lock again.
    rt::py::WithoutGil release;
    mime = libmagic_mime_type(data);
  }
  // Drops the registry's leading dot: ".txt" becomes "txt".
  if (auto ext = preferred_extension(mime)) return {mime, ext->substr(1)};
  size_t slash = mime.find('/');
  std::string subtype = slash == std::string::npos ? std::string() : mime.substr(slash + 1);
  subtype = subtype.substr(0, subtype.find('/'));
  return {mime, subtype};
}

}  // namespace rt::codec
