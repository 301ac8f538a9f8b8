// The MIME-type registry: preferred file extension of a MIME type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rt::codec {

// The preferred extension of `mime_type` with its leading dot (".txt" for text/plain),
// or nothing for a type the registry does not list. The table is the host's built-in
// one (Python's `mimetypes` defaults), never the machine's files, so the answer is the
// same on every machine. Case is ignored. Call with the interpreter lock held.
std::optional<std::string> preferred_extension(std::string_view mime_type);

}  // namespace rt::codec
