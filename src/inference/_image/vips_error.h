// libvips' error text, for the engines that call libvips.
#pragma once

#include <vips/vips.h>

#include <string>

namespace image_engine {

// libvips' error text for the failure just seen on this thread, on one line (and clears it).
inline std::string vips_message() {
  char* text = vips_error_buffer_copy();
  std::string out = text ? text : "";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace image_engine
