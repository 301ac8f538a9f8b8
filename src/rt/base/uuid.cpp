/*
 * Fills 16 bytes from getrandom, fixes the version and variant bits, and writes them as hyphenated
 * hex.
 */
#include "rt/base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace rt::base {

std::string uuid4_text(std::array<std::uint8_t, 16> b) {
  // Only the high four bits are replaced: 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string uuid4() {
  std::array<std::uint8_t, 16> bytes;
  std::size_t filled = 0;
  // A read may be short or interrupted by a signal, so the loop goes on after the bytes already
  // filled.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return uuid4_text(bytes);
}

}  // namespace rt::base
