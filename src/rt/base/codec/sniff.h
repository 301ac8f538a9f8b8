// File kinds told from their leading bytes (magic numbers).
#pragma once

#include <optional>
#include <string_view>

namespace rt::base::codec {

struct FileKind {
  std::string_view extension;  // without a dot
  std::string_view mime_type;
};

// The kind whose signature `data` starts with, or nothing for bytes no entry knows.
std::optional<FileKind> sniff_kind(std::string_view data);

}  // namespace rt::base::codec
