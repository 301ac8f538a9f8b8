// Random (version 4) UUIDs in their canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace rt::base {

// 36 characters: lower-case hexadecimal in 8-4-4-4-12 groups joined by hyphens, with the
// RFC 4122 version (4) and variant (10xx) bits set. The bits come from the kernel's
// random source on every call, so ids stay unique across forked processes too.
std::string uuid4();

// The text form of the 16 bytes `bytes` with the version and variant bits set.
std::string uuid4_text(std::array<std::uint8_t, 16> bytes);

}  // namespace rt::base
