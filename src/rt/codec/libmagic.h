// MIME types from libmagic, for content the signature table does not know.
#pragma once

#include <string>
#include <string_view>

namespace rt::codec {

// libmagic's MIME type (its MIME mode, without parameters) of `data`. Safe to call from
// any thread; the interpreter lock need not be held.
std::string libmagic_mime_type(std::string_view data);

}  // namespace rt::codec
