// Media sniffing: any bytes give a known kind or none, reading no byte past the data;
// pieces of the bytes are sniffed alike.
#include "fuzz.h"
#include "rt/base/codec/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  // Exactly the bytes given, in a buffer of their own, so ASan sees any read past them.
  std::string copy(in.body);
  auto kind = rt::base::codec::sniff_kind(copy);
  if (kind) {
    FUZZ_CHECK(!kind->extension.empty() && kind->extension.find('.') == std::string_view::npos);
    FUZZ_CHECK(kind->mime_type.find('/') != std::string_view::npos);
  }
  for (std::string_view prefix : in.chunks) {
    (void)rt::base::codec::sniff_kind(std::string(prefix));
  }
  fuzz::Dump d;
  d.field("body", in.body).field("extension", kind ? kind->extension : "").field("mime", kind ? kind->mime_type : "");
  return 0;
}
