#include "rt/base/lines.h"

namespace rt::base {
namespace {

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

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
