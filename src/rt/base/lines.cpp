/*
 * Words the refusals of oversized data and builds JSON Lines decoding on LineSplitter, copying
 * each line that is not blank into a record of its own.
 */
#include "rt/base/lines.h"

namespace rt::base {
namespace {

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string limit_text(std::string_view what, size_t limit) {
  // The largest unit that divides the limit evenly is used, so the number is exact: 2048 gives "2
  // KiB", 1536 gives "1536 bytes".
  std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                     : limit % (1 << 10) == 0 ? std::to_string(limit >> 10) + " KiB"
                                              : std::to_string(limit) + " bytes";
  return std::string(what) + " passed the client's limit of " + size;
}

void LineSplitter::too_long() {
  std::string().swap(partial_);  // the stream ends here: its memory goes now
  throw TooLarge("A line of the streamed reply", max_line_);
}

void JsonLinesDecoder::feed(std::string_view chunk, std::vector<std::string>& out) {
  lines_.feed(chunk, [&](std::string_view line) {
    if (!blank(line)) out.emplace_back(line);
  });
}

void JsonLinesDecoder::finish(std::vector<std::string>& out) {
  lines_.finish([&](std::string_view line) {
    if (!blank(line)) out.emplace_back(line);
  });
}

}  // namespace rt::base
